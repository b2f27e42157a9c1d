// A stand-in for curl that records how it was started and then writes its output file by a script, so
// that tests can drive the launcher's watch on the growing file step by step.
//
// Everything lives in the folder named by FAKE_CURL_DIR:
//   args    written at start: every argument, each followed by a NUL byte
//   pid     written at start: the process id
//   script  read at start, one command a line:
//     size N       make the output file exactly N bytes long (created when missing)
//     copy PATH    replace the output file's content by PATH's
//     sync N       wait until the last line of "seen" is N (the test's size callback appends each value)
//     hang         wait until killed
//     exit N       end with exit code N
//   seen    appended to by the test, read here
// Without a script the program exits 0 at once.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string last_line(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n')
        --end;
    std::size_t begin = text.rfind('\n', end == 0 ? 0 : end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(begin, end - begin);
}

void set_size(const std::string& output, long long size) {
    // Opened without truncation and then cut, so that a watcher never sees an empty file in between.
    FILE* file = std::fopen(output.c_str(), "ab");
    if (file)
        std::fclose(file);
    if (::truncate(output.c_str(), size) != 0) {
        std::perror("truncate");
        std::exit(97);
    }
}

} // namespace

int main(int argc, char** argv) {
    const char* dir_env = std::getenv("FAKE_CURL_DIR");
    if (!dir_env)
        return 96;
    const std::string dir = dir_env;

    std::string output;
    {
        std::ofstream args(dir + "/args", std::ios::binary);
        for (int i = 1; i < argc; ++i) {
            args << argv[i] << '\0';
            if (std::string(argv[i]) == "--output" && i + 1 < argc)
                output = argv[i + 1];
        }
        std::ofstream(dir + "/pid") << ::getpid();
    }

    std::istringstream script(read_all(dir + "/script"));
    std::string command;
    while (script >> command) {
        if (command == "size") {
            long long size = 0;
            script >> size;
            set_size(output, size);
        } else if (command == "copy") {
            std::string source;
            script >> source;
            std::ofstream(output, std::ios::binary | std::ios::trunc) << read_all(source);
        } else if (command == "sync") {
            std::string wanted;
            script >> wanted;
            // A safety limit only: a test that never answers fails instead of hanging the suite.
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (last_line(read_all(dir + "/seen")) != wanted) {
                if (std::chrono::steady_clock::now() > give_up)
                    return 98;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else if (command == "hang") {
            for (;;)
                ::pause();
        } else if (command == "exit") {
            int code = 0;
            script >> code;
            return code;
        } else {
            return 95;
        }
    }
    return 0;
}
