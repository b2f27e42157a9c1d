# The launcher program, and with ULVENARD_TEST_DRIVER its test build beside it: the same launcher with a
# driver that runs page script from standard input. The entry points live in program/, which the library
# glob of this folder does not take.
add_executable(ulvenard-launcher ${CMAKE_CURRENT_SOURCE_DIR}/program/launcher_main.cpp)
target_link_libraries(ulvenard-launcher PRIVATE ulvenard_main)

if(ULVENARD_TEST_DRIVER)
    add_executable(ulvenard-launcher-test
        ${CMAKE_CURRENT_SOURCE_DIR}/program/test_main.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/program/page_driver.cpp)
    target_include_directories(ulvenard-launcher-test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(ulvenard-launcher-test PRIVATE ulvenard_main)
endif()
