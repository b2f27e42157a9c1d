# The program icon, compiled in as PNG bytes so the window never reads it from disk.
set(icon_source ${PROJECT_SOURCE_DIR}/icons/icon.png)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${icon_source})
file(READ ${icon_source} icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n    " icon_bytes "${icon_bytes}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/window_icon_data.cpp CONTENT
"// Written at configure time from icons/icon.png.
#include \"config/app_config.hpp\"

namespace ulvenard::config {
namespace {

const unsigned char ICON[] = {
    ${icon_bytes}
};

} // namespace

const std::span<const unsigned char> WINDOW_ICON_PNG{ICON, sizeof ICON};

} // namespace ulvenard::config
")
target_sources(ulvenard_config PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/window_icon_data.cpp)
