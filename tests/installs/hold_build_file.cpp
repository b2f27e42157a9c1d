// A program that keeps one file in use the way another program on the player's machine may: "open" holds
// it open, "map" maps it into memory and closes it. It says "ready" on its standard output once it does,
// then waits until it is killed.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const std::string_view how = argv[1];
    const int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    if (how == "map") {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || status.st_size == 0)
            return 1;
        if (::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
            return 1;
        ::close(fd);
    } else if (how != "open") {
        return 2;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    for (;;)
        ::pause();
}
