# Writes the C++ table of the release notes: cmake -DOUTPUT=file.cpp -DFOLDER=notes -DVERSIONS=a,b,c -P this.
# Every byte goes in as an escape, so no note text can end a literal early or change a line end.

function(escaped_literal text_hex out)
    string(LENGTH "${text_hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${text_hex}")
    set(${out} "std::string_view(\"${escaped}\", ${size})" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" versions "${VERSIONS}")
set(entries "")
foreach(version ${versions})
    file(READ ${FOLDER}/${version}.md note_hex HEX)
    string(HEX "${version}" version_hex)
    string(TOLOWER "${version_hex}" version_hex)
    escaped_literal("${version_hex}" version_literal)
    escaped_literal("${note_hex}" note_literal)
    string(APPEND entries "    ReleaseNote{${version_literal},\n                ${note_literal}},\n")
endforeach()

if(entries STREQUAL "")
    set(table "constinit const std::span<const ReleaseNote> RELEASE_NOTES{};\n")
else()
    string(CONCAT table "namespace {\nconstexpr ReleaseNote TABLE[] = {\n${entries}};\n} // namespace\n\n"
           "constinit const std::span<const ReleaseNote> RELEASE_NOTES{TABLE};\n")
endif()

string(CONCAT source
    "// Written from ui/notes/ when the launcher is built; change the note files, not this.\n"
    "#include \"config/patch_notes.hpp\"\n\n"
    "namespace ulvenard::config {\n\n"
    "${table}"
    "\n} // namespace ulvenard::config\n")
file(WRITE ${OUTPUT}.new "${source}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
