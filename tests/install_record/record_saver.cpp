// Saves the two records of saver_libraries.hpp in turn, for ever, into the record path it is given. It
// writes one byte to its standard output after the first save, so the test knows a record exists, and
// then waits to be killed.

#include "saver_libraries.hpp"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace ulvenard::install;
    if (argc != 2) {
        std::fputs("usage: install_record_saver RECORD\n", stderr);
        return 2;
    }
    const std::filesystem::path record = argv[1];
    const Library libraries[] = {kill_test::small_library(), kill_test::large_library()};
    for (unsigned long round = 0;; ++round) {
        if (auto saved = save_library(record, libraries[round % 2]); !saved) {
            std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
            return 1;
        }
        if (round == 0 && ::write(STDOUT_FILENO, "s", 1) != 1)
            return 1;
    }
}
