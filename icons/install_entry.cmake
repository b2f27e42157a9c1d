# Run by `cmake --install`: writes the application entry with the launcher's path under the prefix of this
# install. ULVENARD_ENTRY_TEMPLATE names the entry's template.
set(ULVENARD_INSTALLED_LAUNCHER "${CMAKE_INSTALL_PREFIX}/bin/ulvenard-launcher")
# Inside the entry's quotes these would need escapes of their own; no ordinary prefix holds them.
string(REGEX MATCH "[\"`$\\\\]" awkward "${ULVENARD_INSTALLED_LAUNCHER}")
if(awkward)
    message(FATAL_ERROR "The install prefix must not hold a quote, backslash, backquote or dollar sign: ${CMAKE_INSTALL_PREFIX}")
endif()
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/com.ulvenard.launcher.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${ULVENARD_ENTRY_TEMPLATE}" "${entry}" @ONLY)
