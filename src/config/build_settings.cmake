# The maker's service settings. They are build settings with the product's defaults, so that a test build
# can point the launcher at loopback stand-ins; the program never reads them from its environment.
set(ULVENARD_DOWNLOADS_HOST "downloads.ulvenard.com" CACHE STRING
    "Host of the download service: official release catalog and launcher updates")
set(ULVENARD_UPDATE_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUM4MTUyRTJDQkY2OTlBMApSV1NnbWZiTDRsS0JYTkpkUTBnSTVndVpLVjNRdC85cHRYdXN0Z2d0QTEwdG1rYjV5ekt0c0R6cAo="
    CACHE STRING "Base64 of the minisign public key text that launcher updates are signed with; empty turns the self-update off")
set(ULVENARD_FRIENDS_SERVICE_BASE "https://friends.kinloft-services.ulvenard-game.com" CACHE STRING
    "Origin of the friends service: https, no path, no trailing slash")

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/build_settings.hpp.in
    ${CMAKE_CURRENT_BINARY_DIR}/generated/config/build_settings.hpp @ONLY)
target_include_directories(ulvenard_config PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/generated)
