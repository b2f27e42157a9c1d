// Writes the page tests' launcher statuses into the folder given as the one argument:
//   status_fixtures tests/page/fixtures
#include "status_fixtures.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    // Exactly one folder is taken; any other count prints the usage and exits with 2, kept apart
    // from the write failure's 1.
    if (argc != 2) {
        std::cerr << "usage: status_fixtures <folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    for (const auto& fixture : ulvenard::status_fixtures::page_fixtures()) {
        const std::filesystem::path path = folder / (fixture.name + ".json");
        // Binary mode writes the text byte for byte, and trunc replaces a fixture left from an
        // earlier run.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << ulvenard::status_fixtures::fixture_text(fixture.status);
        out.close();
        // Checked after close, so a failure while flushing the buffered text also counts; the
        // folder is never created, so a missing one fails here.
        if (!out) {
            std::cerr << "could not write " << path << "\n";
            return 1;
        }
        std::cout << path.string() << "\n";
    }
    return 0;
}
