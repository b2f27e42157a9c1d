# Run by `cmake --install` after the programs are in place: links bin/ulvenard-launcher to the launcher in
# its own folder and writes the application entry naming that link under the prefix of this install.
# ULVENARD_PROGRAM_FOLDER is the launcher's folder relative to the prefix; ULVENARD_ENTRY_TEMPLATE names the
# entry's template.
set(ULVENARD_INSTALLED_LAUNCHER "${CMAKE_INSTALL_PREFIX}/bin/ulvenard-launcher")
# Inside the entry's quotes these would need escapes of their own; no ordinary prefix holds them.
string(REGEX MATCH "[\"`$\\\\]" awkward "${ULVENARD_INSTALLED_LAUNCHER}")
if(awkward)
    message(FATAL_ERROR "The install prefix must not hold a quote, backslash, backquote or dollar sign: ${CMAKE_INSTALL_PREFIX}")
endif()

# Relative, so the prefix can be moved or staged under DESTDIR and the link still finds the launcher.
set(link "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/ulvenard-launcher")
message(STATUS "Installing: ${link}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
# An install of the earlier layout left the program itself here; a link replaces it.
file(REMOVE "${link}")
file(CREATE_LINK "../${ULVENARD_PROGRAM_FOLDER}/ulvenard-launcher" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")

set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/com.ulvenard.launcher.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${ULVENARD_ENTRY_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
