// The launcher's test build: the launcher with the page driver (program/page_driver.hpp).

#include "program/page_driver.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    ulvenard::Result<ulvenard::main::RunHooks> hooks = ulvenard::main::page_driver_hooks(argc, argv);
    if (!hooks) {
        std::fprintf(stderr, "%s\n", hooks.error().c_str());
        return 2;
    }
    return ulvenard::main::run_app(*hooks);
}
