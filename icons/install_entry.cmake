# Run by `cmake --install` after the programs are in place: takes out of bin/ what an install of the earlier
# layout put there, links bin/ulvenard-launcher to the launcher in its own folder and writes the application
# entry naming that link by its absolute path under the prefix of this install. The link is relative and
# keeps working when the prefix is moved; the entry does not, and names the old prefix until the launcher
# is installed into the new one. ULVENARD_PROGRAM_FOLDER is the launcher's folder relative to the prefix;
# ULVENARD_ENTRY_TEMPLATE names the entry's template.
set(ULVENARD_INSTALLED_LAUNCHER "${CMAKE_INSTALL_PREFIX}/bin/ulvenard-launcher")
# Inside the entry's quotes these would need escapes of their own; no ordinary prefix holds them.
string(REGEX MATCH "[\"`$\\\\]" awkward "${ULVENARD_INSTALLED_LAUNCHER}")
if(awkward)
    message(FATAL_ERROR "The install prefix must not hold a quote, backslash, backquote or dollar sign: ${CMAKE_INSTALL_PREFIX}")
endif()

set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
# The earlier layout put the sign-in helper and its SDK library in bin/ beside the launcher, on every
# user's PATH. Exactly those two names go; nothing else of bin/ is the launcher's.
foreach(earlier ulvenard-friends-auth libulvenard_online_services.so)
    if(EXISTS "${bin}/${earlier}" OR IS_SYMLINK "${bin}/${earlier}")
        message(STATUS "Removing: ${bin}/${earlier}")
        file(REMOVE "${bin}/${earlier}")
    endif()
endforeach()

# Relative, so the prefix can be moved or staged under DESTDIR and the link still finds the launcher.
set(link "${bin}/ulvenard-launcher")
message(STATUS "Installing: ${link}")
file(MAKE_DIRECTORY "${bin}")
# An install of the earlier layout left the program itself here; a link replaces it.
file(REMOVE "${link}")
file(CREATE_LINK "../${ULVENARD_PROGRAM_FOLDER}/ulvenard-launcher" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")

set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/com.ulvenard.launcher.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${ULVENARD_ENTRY_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
