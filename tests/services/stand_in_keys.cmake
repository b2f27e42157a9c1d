# The stand-in services' keys: a certificate authority for their HTTPS, the Ed25519 key the release catalog
# is signed with and the minisign key of launcher updates. They are made once per user, with the openssl
# and minisign tools, in a private folder of the user's state folder (never in the repository),
# and kept there, so a rebuilt launcher still trusts the services and what they signed. A build that must
# not share them (the end-to-end journey's) names a folder of its own in ULVENARD_STAND_IN_KEYS.
#
# Included by the top-level CMakeLists.txt when ULVENARD_STAND_IN_SERVICES is on: it sets the build
# settings that name them. Run as a script (cmake -DFOLDER=... -P stand_in_keys.cmake) it only makes the
# keys in FOLDER, which is how tests get a folder of their own.
#
# The folder holds authority.pem and authority-key.pem, release-key.pem, update.pub and update.key, and
# public.json with the two public keys in the form the build settings take them:
#   {"release_key": "<64 hexadecimal digits>", "update_pubkey": "<base64 of update.pub>"}

function(ulvenard_run_tool)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT code EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "Making the stand-in keys failed: ${command}\n${output}")
    endif()
endfunction()

function(ulvenard_make_stand_in_keys folder)
    file(MAKE_DIRECTORY "${folder}")
    file(CHMOD "${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    # Two configures at once must not make two sets, one half-overwriting the other.
    file(LOCK "${folder}/.lock" GUARD FUNCTION TIMEOUT 120)
    if(EXISTS "${folder}/public.json")
        return()
    endif()
    find_program(ULVENARD_OPENSSL_TOOL openssl REQUIRED)
    find_program(ULVENARD_MINISIGN_TOOL minisign REQUIRED)
    find_program(ULVENARD_BASE64_TOOL base64 REQUIRED)
    set(made "${folder}/making")
    file(REMOVE_RECURSE "${made}")
    file(MAKE_DIRECTORY "${made}")

    ulvenard_run_tool(${ULVENARD_OPENSSL_TOOL} req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
        -keyout "${made}/authority-key.pem" -out "${made}/authority.pem" -days 3650 -sha256
        -subj "/CN=Ulvenard stand-in services authority"
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
    ulvenard_run_tool(${ULVENARD_OPENSSL_TOOL} genpkey -algorithm ed25519 -out "${made}/release-key.pem")
    ulvenard_run_tool(${ULVENARD_OPENSSL_TOOL} pkey -in "${made}/release-key.pem" -pubout -outform DER
        -out "${made}/release-key.der")
    ulvenard_run_tool(${ULVENARD_MINISIGN_TOOL} -G -W -p "${made}/update.pub" -s "${made}/update.key")

    # The DER public key ends with the 32 bytes of the key itself.
    file(READ "${made}/release-key.der" der HEX)
    string(LENGTH "${der}" der_length)
    math(EXPR key_start "${der_length} - 64")
    string(SUBSTRING "${der}" ${key_start} 64 release_key)
    execute_process(COMMAND ${ULVENARD_BASE64_TOOL} -w 0 "${made}/update.pub"
        OUTPUT_VARIABLE update_pubkey RESULT_VARIABLE code)
    if(NOT code EQUAL 0)
        message(FATAL_ERROR "Making the stand-in keys failed: base64 of update.pub")
    endif()
    file(WRITE "${made}/public.json"
        "{\"release_key\": \"${release_key}\", \"update_pubkey\": \"${update_pubkey}\"}\n")
    file(REMOVE "${made}/release-key.der")

    foreach(name authority.pem authority-key.pem release-key.pem update.pub update.key public.json)
        file(RENAME "${made}/${name}" "${folder}/${name}")
    endforeach()
    file(REMOVE_RECURSE "${made}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
    if(NOT FOLDER)
        message(FATAL_ERROR "Give the folder: cmake -DFOLDER=<folder> -P stand_in_keys.cmake")
    endif()
    ulvenard_make_stand_in_keys("${FOLDER}")
    return()
endif()

if(NOT "$ENV{XDG_STATE_HOME}" STREQUAL "")
    set(ulvenard_state_home "$ENV{XDG_STATE_HOME}")
else()
    set(ulvenard_state_home "$ENV{HOME}/.local/state")
endif()
set(ULVENARD_STAND_IN_KEYS "${ulvenard_state_home}/ulvenard-stand-in-services" CACHE PATH
    "Folder of the stand-in services' keys and certificate authority, made there once")
ulvenard_make_stand_in_keys("${ULVENARD_STAND_IN_KEYS}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ULVENARD_STAND_IN_KEYS}/public.json")
file(READ "${ULVENARD_STAND_IN_KEYS}/public.json" ulvenard_stand_in_public)
string(JSON ulvenard_stand_in_release_key GET "${ulvenard_stand_in_public}" release_key)
string(JSON ulvenard_stand_in_update_pubkey GET "${ulvenard_stand_in_public}" update_pubkey)

# These follow the folder; the service origins and the sign-in settings are the preset's.
set(ULVENARD_RELEASE_KEY "${ulvenard_stand_in_release_key}" CACHE STRING "" FORCE)
set(ULVENARD_UPDATE_PUBKEY "${ulvenard_stand_in_update_pubkey}" CACHE STRING "" FORCE)
# The keys' folder is private to the user who configured the build, so the launcher trusts a copy of the
# authority's certificate in the build folder, which is public anyway: every account that can run the build
# then reaches the services, rather than being told to check its connection.
configure_file("${ULVENARD_STAND_IN_KEYS}/authority.pem" "${CMAKE_BINARY_DIR}/stand-in-authority.pem" COPYONLY)
file(CHMOD "${CMAKE_BINARY_DIR}/stand-in-authority.pem" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(ULVENARD_CA_FILE "${CMAKE_BINARY_DIR}/stand-in-authority.pem" CACHE FILEPATH "" FORCE)
