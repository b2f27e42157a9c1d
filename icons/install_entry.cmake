# Run by `cmake --install` after the programs are in place: takes out of bin/ what an install of the earlier
# layout put there, links bin/ulvenard-launcher to the launcher in its own folder and writes the application
# entry naming that link by its absolute path under the prefix of this install. The link is relative and
# keeps working when the prefix is moved; the entry does not, and names the old prefix until the launcher
# is installed into the new one. ULVENARD_PROGRAM_FOLDER is the launcher's folder relative to the prefix;
# ULVENARD_ENTRY_TEMPLATE names the entry's template.
# The entry's Exec names the launcher in double quotes, escaped as the desktop entry rules ask: inside the
# quotes a quote, backquote, dollar sign or backslash takes a backslash; the value as a whole is a string,
# whose own rule doubles every backslash; and a percent sign is doubled, or a prefix such as "100%c" would
# be read as a field code and the entry would start nothing. GLib looks the program up before it turns
# "%%" back into "%", and finds no such file, so a launcher path holding "%" is handed to env as its
# argument, where the escape is undone before anything runs; env takes an argument holding "=" for a
# variable to set, so a path with both goes to sh. A line break cannot be written in the value.
set(installed_launcher "${CMAKE_INSTALL_PREFIX}/bin/ulvenard-launcher")
if(installed_launcher MATCHES "[\n\r]")
    message(FATAL_ERROR "The install prefix must not hold a line break: ${CMAKE_INSTALL_PREFIX}")
endif()
string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" quoted "${installed_launcher}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(ULVENARD_INSTALLED_EXEC "\"${quoted}\"")
if(installed_launcher MATCHES "%" AND installed_launcher MATCHES "=")
    # sh -c "exec \"$0\"", its backslashes doubled as the string's rule asks.
    set(through_sh [[sh -c "exec \\"\\$0\\"" ]])
    set(ULVENARD_INSTALLED_EXEC "${through_sh}${ULVENARD_INSTALLED_EXEC}")
elseif(installed_launcher MATCHES "%")
    set(ULVENARD_INSTALLED_EXEC "env ${ULVENARD_INSTALLED_EXEC}")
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
