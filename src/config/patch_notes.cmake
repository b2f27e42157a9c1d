# The built-in release notes: one markdown file per release under ui/notes/, compiled byte for byte into
# the table `RELEASE_NOTES`. They are not page files and are never served. This list is the table's order,
# oldest release first; the command sorts them itself.
set(ULVENARD_RELEASE_NOTES
    0.1.0-alpha
    0.1.1-alpha
    0.2.0-alpha
    0.2.1-alpha
    0.2.2-alpha
    0.2.3-alpha
    0.3.0-alpha
    0.3.1-alpha
    0.4.0-alpha
    0.4.1-alpha
    0.4.2-alpha
    0.5.0-alpha
    0.5.1-alpha
    0.6.0-alpha
    0.6.1-alpha
    0.7.0-alpha
    0.7.1-alpha
    0.7.2-alpha
    0.7.3-alpha
    0.8.0-alpha)

set(ULVENARD_NOTES_FOLDER ${PROJECT_SOURCE_DIR}/ui/notes)
set(note_files "")
foreach(version ${ULVENARD_RELEASE_NOTES})
    set(note ${ULVENARD_NOTES_FOLDER}/${version}.md)
    if(NOT EXISTS ${note})
        message(FATAL_ERROR "The release note ${note} is missing")
    endif()
    list(APPEND note_files ${note})
endforeach()

# Commas, because a list passed through a custom command's arguments would be split at its semicolons.
list(JOIN ULVENARD_RELEASE_NOTES "," note_versions)
set(note_table ${CMAKE_CURRENT_BINARY_DIR}/generated/release_notes.cpp)
add_custom_command(
    OUTPUT ${note_table}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${note_table} -DFOLDER=${ULVENARD_NOTES_FOLDER}
            -DVERSIONS=${note_versions} -P ${CMAKE_CURRENT_SOURCE_DIR}/release_notes_table.cmake
    DEPENDS ${note_files} ${CMAKE_CURRENT_SOURCE_DIR}/release_notes_table.cmake
    COMMENT "Compiling the release notes into the launcher"
    VERBATIM)
target_sources(ulvenard_config PRIVATE ${note_table})
target_link_libraries(ulvenard_config PUBLIC nlohmann_json::nlohmann_json)

# The table test compares the compiled texts with the files they came from.
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/patch_notes_test.cpp APPEND
    PROPERTY COMPILE_DEFINITIONS ULVENARD_NOTES_FOLDER="${ULVENARD_NOTES_FOLDER}")
