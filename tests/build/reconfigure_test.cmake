# Configures the project in SCRATCH (no tests, no build), then again with other settings, and checks what
# the generated settings headers say after each configure:
#   a new ULVENARD_DOWNLOADS_HOST moves the update endpoint's host and the release catalog's origin;
#   a release origin set explicitly stays through later moves of the host.

function(configure_with)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${SCRATCH} -G ${GENERATOR}
                            -DULVENARD_BUILD_TESTS=OFF -DULVENARD_TEST_DRIVER=OFF ${ARGN}
                    RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT code EQUAL 0)
        message(FATAL_ERROR "configure with ${ARGN} failed:\n${output}")
    endif()
endfunction()

function(expect_settings host origin)
    file(READ ${SCRATCH}/src/config/generated/config/build_settings.hpp build_settings)
    file(READ ${SCRATCH}/src/official/generated/official/release_settings.hpp release_settings)
    string(FIND "${build_settings}" "DOWNLOADS_HOST = R\"ulvenard(${host})ulvenard\"" host_at)
    string(FIND "${release_settings}" "RELEASE_ORIGIN = R\"ulvenard(${origin})ulvenard\"" origin_at)
    if(host_at EQUAL -1 OR origin_at EQUAL -1)
        message(FATAL_ERROR "expected the host ${host} and the origin ${origin}; the headers say:\n"
                            "${build_settings}\n${release_settings}")
    endif()
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
configure_with()
expect_settings("downloads.ulvenard.com" "https://downloads.ulvenard.com/")
configure_with(-DULVENARD_DOWNLOADS_HOST=127.0.0.1:47310)
expect_settings("127.0.0.1:47310" "https://127.0.0.1:47310/")
configure_with(-DULVENARD_DOWNLOADS_HOST=mirror.example)
expect_settings("mirror.example" "https://mirror.example/")
configure_with(-DULVENARD_RELEASE_ORIGIN=https://catalogs.example/)
expect_settings("mirror.example" "https://catalogs.example/")
configure_with(-DULVENARD_DOWNLOADS_HOST=downloads.ulvenard.com)
expect_settings("downloads.ulvenard.com" "https://catalogs.example/")
file(REMOVE_RECURSE ${SCRATCH})
