/*
 * Runs the descriptor helpers on real pipes: a reader thread sees input arrive in separate pieces,
 * a small buffer shows when the end is and is not reported, an invalid descriptor produces a read
 * error, and a pipe without a reader refuses a write.
 */
#include "helper_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>

namespace ulvenard::friends_auth {
namespace {

// Owns both ends of one pipe; closing an end early sets it to -1, so the destructor closes only
// what is still open.
class TestPipe {
public:
    TestPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        m_read = fds[0];
        m_write = fds[1];
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    ~TestPipe() {
        close_read();
        close_write();
    }
    int read_end() const { return m_read; }
    int write_end() const { return m_write; }
    void close_read() {
        if (m_read >= 0)
            ::close(std::exchange(m_read, -1));
    }
    void close_write() {
        if (m_write >= 0)
            ::close(std::exchange(m_write, -1));
    }
    void write(std::string_view bytes) { ASSERT_TRUE(write_all(m_write, std::span<const char>(bytes))); }
    // Waits until the reader has taken everything written so far, so the next write arrives as a piece
    // of its own.
    void wait_until_drained() const {
        // Spins while FIONREAD on the write end reports queued bytes; if ioctl itself fails, the
        // wait ends at once.
        int queued = 1;
        while (::ioctl(m_write, FIONREAD, &queued) == 0 && queued > 0)
            std::this_thread::yield();
    }

private:
    int m_read = -1;
    int m_write = -1;
};

TEST(ReadUntilEnd, GathersPiecesUntilTheEnd) {
    TestPipe pipe;
    std::array<char, 64> buffer{};
    InputRead read;
    std::thread reader([&] { read = read_until_end(pipe.read_end(), buffer); });
    pipe.write("first\nsecond");
    // Draining first makes the reader's read return only the first piece, so read_until_end has to
    // loop to gather the rest.
    pipe.wait_until_drained();
    pipe.write("\nthird");
    pipe.close_write();
    reader.join();
    EXPECT_TRUE(read.reached_end);
    EXPECT_EQ(std::string(buffer.data(), read.bytes), "first\nsecond\nthird");
}

TEST(ReadUntilEnd, StopsWhenTheBufferIsFull) {
    struct Case {
        std::size_t written;
        bool reached_end;
    };
    // With a buffer of 10: at 9 bytes a further read returns 0 and the end is seen; at 10 or 11
    // the buffer fills first, no end is reported, and 11 is cut to 10.
    for (const Case& c : {Case{9, true}, Case{10, false}, Case{11, false}}) {
        SCOPED_TRACE(c.written);
        TestPipe pipe;
        pipe.write(std::string(c.written, 'x'));
        pipe.close_write();
        std::array<char, 10> buffer{};
        InputRead read = read_until_end(pipe.read_end(), buffer);
        EXPECT_EQ(read.bytes, std::min<std::size_t>(c.written, buffer.size()));
        EXPECT_EQ(read.reached_end, c.reached_end);
    }
}

TEST(ReadUntilEnd, ReadErrorDoesNotCountAsTheEnd) {
    std::array<char, 10> buffer{};
    // Reading descriptor -1 fails with EBADF rather than EINTR, so the first read returns with
    // nothing gathered.
    InputRead read = read_until_end(-1, buffer);
    EXPECT_EQ(read.bytes, 0u);
    EXPECT_FALSE(read.reached_end);
}

TEST(WriteAll, WritesMoreThanAPipeHoldsAndFailsOnAClosedReader) {
    TestPipe pipe;
    std::string big(1 << 20, 'z');
    std::string received;
    std::thread reader([&] {
        std::array<char, 4096> chunk;
        for (;;) {
            ssize_t got = ::read(pipe.read_end(), chunk.data(), chunk.size());
            if (got <= 0)
                break;
            received.append(chunk.data(), static_cast<std::size_t>(got));
        }
    });
    // 1 MiB exceeds a pipe's default capacity, so the write blocks on the reader thread and can
    // return short, which the retry loop covers.
    EXPECT_TRUE(write_all(pipe.write_end(), big));
    pipe.close_write();
    reader.join();
    EXPECT_EQ(received.size(), big.size());

    TestPipe closed;
    closed.close_read();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    EXPECT_FALSE(write_all(closed.write_end(), std::string_view("token")));
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(Wipe, ZeroesEveryByte) {
    std::array<char, 32> secret;
    secret.fill('s');
    wipe(secret);
    for (char byte : secret)
        EXPECT_EQ(byte, '\0');
}

} // namespace
} // namespace ulvenard::friends_auth
