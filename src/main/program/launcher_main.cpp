// The launcher program. It reads no command-line arguments.

#include "main/run_app.hpp"

int main() {
    return ulvenard::main::run_app();
}
