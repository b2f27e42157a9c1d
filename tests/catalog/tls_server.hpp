#pragma once
// A loopback HTTPS server for tests and benchmarks: a certificate for 127.0.0.1 made on the spot with
// OpenSSL, and a cpp-httplib server on a free port, listening on its own thread until dropped.

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace ulvenard::testing {

struct TestCertificate {
    std::filesystem::path certificate; // PEM; also what curl is told to trust
    std::filesystem::path key;         // PEM
};

// A self-signed P-256 certificate valid for the address 127.0.0.1, written into `folder`.
TestCertificate make_test_certificate(const std::filesystem::path& folder);

class TestHttpsServer {
public:
    explicit TestHttpsServer(const TestCertificate& certificate);
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    // Add routes before start().
    httplib::SSLServer& server() { return m_server; }
    // Binds a free port on 127.0.0.1 and serves until the drop; returns once the server accepts.
    void start();

    int port() const { return m_port; }
    // "https://127.0.0.1:<port>/"
    std::string origin() const;

private:
    httplib::SSLServer m_server;
    std::thread m_thread;
    std::atomic<bool> m_listen_ended{false};
    int m_port = 0;
};

} // namespace ulvenard::testing
