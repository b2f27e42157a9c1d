# The page files built into the launcher. Every served path is listed here one by one, so a missing file
# fails the build instead of shipping a page with a hole in it; nothing else under ui/ is served.
set(ULVENARD_PAGE_FOLDER ${PROJECT_SOURCE_DIR}/ui)
set(ULVENARD_PAGE_PATHS
    /index.html
    /launcher.js
    /friends.js
    /launcher.css
    /friends.css
    /ulvenard-logo.png
    /earth.png
    /moon.png
    /mars.png
    /note-icons/heart.png
    /note-icons/cave.png
    /note-icons/inventory.png
    /note-icons/pickaxe.png
    /note-icons/chest.png
    /note-icons/sapling.png
    /note-icons/sun.png
    /note-icons/butterfly.png
    /note-icons/home.png
    /note-icons/winter.png
    /note-icons/wheat.png
    /note-icons/daisy.png
    /note-icons/rocket.png
    /note-icons/multiplayer.svg
    /note-icons/chat.svg
    /note-icons/map.png
    /note-icons/stairs.png
    /friends-icons/grass.png
    /friends-icons/stone.png
    /friends-icons/gold.png
    /friends-icons/sun.png
    /friends-icons/chat.png
    /friends-icons/chat-unread.png)

# The policy the page is served with. The bridge is a script-message channel with no network origin, so the
# last connect source names a host that can never resolve; the bridge itself is a user script and needs no
# script hash.
set(ULVENARD_CONTENT_SECURITY_POLICY
    "default-src 'self'; img-src 'self' data:; style-src 'self'; connect-src ipc: http://ipc.invalid")

function(ulvenard_page_content_type path out)
    get_filename_component(extension ${path} LAST_EXT)
    if(extension STREQUAL ".html")
        set(type "text/html")
    elseif(extension STREQUAL ".js")
        # Module scripts fail the strict MIME check under any other type.
        set(type "text/javascript")
    elseif(extension STREQUAL ".css")
        set(type "text/css")
    elseif(extension STREQUAL ".png")
        set(type "image/png")
    elseif(extension STREQUAL ".svg")
        set(type "image/svg+xml")
    else()
        message(FATAL_ERROR "No content type for the page file ${path}")
    endif()
    set(${out} ${type} PARENT_SCOPE)
endfunction()

function(ulvenard_json_text value out)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

set(page_generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(page_sources "")
set(pack_arguments "")
# Built as one string: the policy holds semicolons, which a CMake list would split on.
set(manifest_body "")
foreach(path ${ULVENARD_PAGE_PATHS})
    set(source ${ULVENARD_PAGE_FOLDER}${path})
    ulvenard_page_content_type(${path} type)
    list(APPEND page_sources ${source})
    list(APPEND pack_arguments ${path} ${type} ${source})
    ulvenard_json_text("${path}" json_path)
    ulvenard_json_text("${source}" json_source)
    ulvenard_json_text("${type}" json_type)
    set(headers "{}")
    if(path STREQUAL "/index.html")
        ulvenard_json_text("${ULVENARD_CONTENT_SECURITY_POLICY}" json_policy)
        set(headers "{\"Content-Security-Policy\":${json_policy}}")
    endif()
    if(NOT manifest_body STREQUAL "")
        string(APPEND manifest_body ",\n  ")
    endif()
    string(APPEND manifest_body
        "{\"path\":${json_path},\"source\":${json_source},\"type\":${json_type},\"headers\":${headers}}")
endforeach()

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/page_policy.hpp.in ${page_generated}/config/page_policy.hpp @ONLY)

# The packer compresses every file with Brotli at build time; identical files share one stream.
add_executable(ulvenard_pack_page_files ${CMAKE_CURRENT_SOURCE_DIR}/tools/pack_page_files.cpp)
target_link_libraries(ulvenard_pack_page_files PRIVATE PkgConfig::BROTLI)
set_target_properties(ulvenard_pack_page_files PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

add_custom_command(
    OUTPUT ${page_generated}/page_files_data.cpp
    COMMAND ulvenard_pack_page_files ${page_generated}/page_files_data.cpp ${pack_arguments}
    DEPENDS ulvenard_pack_page_files ${page_sources}
    COMMENT "Compressing the page files"
    VERBATIM)
target_sources(ulvenard_config PRIVATE ${page_generated}/page_files_data.cpp)
target_include_directories(ulvenard_config PUBLIC ${page_generated})
target_link_libraries(ulvenard_config PRIVATE PkgConfig::BROTLI)

# The page tests serve the same files, types and headers from their own server: they read this manifest.
file(CONFIGURE OUTPUT ${page_generated}/page_files.json.in CONTENT "{\"files\":[\n  ${manifest_body}\n]}\n")
add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/page_files.json
    COMMAND ${CMAKE_COMMAND} -E copy ${page_generated}/page_files.json.in ${CMAKE_BINARY_DIR}/page_files.json
    DEPENDS ${page_generated}/page_files.json.in ${page_sources}
    VERBATIM)
add_custom_target(ulvenard_page_manifest ALL DEPENDS ${CMAKE_BINARY_DIR}/page_files.json)
