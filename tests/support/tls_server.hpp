#pragma once
// Loopback HTTPS for tests, benchmarks and the stand-in services: a test certificate authority, server
// certificates for 127.0.0.1 that it signs, made with OpenSSL, and a cpp-httplib server on a free port (or a
// chosen one), listening on its own thread until dropped.

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace ulvenard::testing {

// A certificate authority's two PEM files. Its certificate is what a client is told to trust.
struct TestAuthority {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

struct TestCertificate {
    std::filesystem::path certificate; // PEM of the server certificate
    std::filesystem::path key;         // PEM
    std::filesystem::path authority;   // PEM of the authority that signed it: what curl is told to trust
};

// A P-256 authority with a self-signed certificate valid for `days`, written into `folder` as
// authority.pem and authority-key.pem.
TestAuthority make_test_authority(const std::filesystem::path& folder, int days = 7);

// A P-256 server certificate for the address 127.0.0.1 signed by `authority`, written into `folder` as
// certificate.pem and key.pem. Throws when the authority's files cannot be read.
TestCertificate issue_test_certificate(const TestAuthority& authority, const std::filesystem::path& folder);

// A fresh authority and one server certificate from it, both in `folder`.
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
    // Binds `port` on 127.0.0.1 instead; false when it is taken.
    bool start_on(int port);

    int port() const { return m_port; }
    // "https://127.0.0.1:<port>/"
    std::string origin() const;

private:
    void listen_in_background();

    httplib::SSLServer m_server;
    std::thread m_thread;
    std::atomic<bool> m_listen_ended{false};
    int m_port = 0;
};

} // namespace ulvenard::testing
