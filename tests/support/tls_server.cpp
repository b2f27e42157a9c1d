#include "tls_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace ulvenard::testing {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ExtensionFree {
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};

void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, const_cast<char*>(value)));
    require(extension != nullptr, "extension");
    require(X509_add_ext(certificate, extension.get(), -1) == 1, "add extension");
}

// A certificate for `key` named `common_name`, valid from an hour ago (clocks of two processes may differ a
// little) for `days`, not yet signed.
Certificate new_certificate(EVP_PKEY* key, const char* common_name, long serial, int days) {
    Certificate certificate(X509_new());
    require(certificate != nullptr, "certificate");
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(days) * 24 * 3600);
    require(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    return certificate;
}

void write_pem(const std::filesystem::path& certificate_path, X509* certificate,
               const std::filesystem::path& key_path, EVP_PKEY* key) {
    std::unique_ptr<FILE, FileClose> certificate_file(std::fopen(certificate_path.c_str(), "wb"));
    require(certificate_file && PEM_write_X509(certificate_file.get(), certificate) == 1,
            "write certificate");
    std::unique_ptr<FILE, FileClose> key_file(std::fopen(key_path.c_str(), "wb"));
    require(key_file && PEM_write_PrivateKey(key_file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "write key");
}

} // namespace

TestAuthority make_test_authority(const std::filesystem::path& folder, int days) {
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key");
    auto certificate = new_certificate(key.get(), "Ulvenard test authority", 1, days);
    require(X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get())) == 1, "issuer");
    add_extension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
    require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign");

    TestAuthority files{folder / "authority.pem", folder / "authority-key.pem"};
    write_pem(files.certificate, certificate.get(), files.key, key.get());
    return files;
}

TestCertificate issue_test_certificate(const TestAuthority& authority, const std::filesystem::path& folder) {
    std::unique_ptr<FILE, FileClose> authority_file(std::fopen(authority.certificate.c_str(), "rb"));
    require(authority_file != nullptr, "authority certificate missing");
    Certificate issuer(PEM_read_X509(authority_file.get(), nullptr, nullptr, nullptr));
    require(issuer != nullptr, "authority certificate unreadable");
    std::unique_ptr<FILE, FileClose> authority_key_file(std::fopen(authority.key.c_str(), "rb"));
    require(authority_key_file != nullptr, "authority key missing");
    Key issuer_key(PEM_read_PrivateKey(authority_key_file.get(), nullptr, nullptr, nullptr));
    require(issuer_key != nullptr, "authority key unreadable");

    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key");
    // A serial of its own per certificate: a client that has seen an earlier one from the same authority
    // must not take the two for one.
    long serial = 0;
    require(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial - 1) == 1, "serial");
    auto certificate = new_certificate(key.get(), "127.0.0.1", serial + 2, 7);
    require(X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.get())) == 1, "issuer");
    add_extension(certificate.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(certificate.get(), issuer.get(), NID_ext_key_usage, "serverAuth");
    add_extension(certificate.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
    add_extension(certificate.get(), issuer.get(), NID_subject_alt_name, "IP:127.0.0.1");
    require(X509_sign(certificate.get(), issuer_key.get(), EVP_sha256()) > 0, "sign");

    TestCertificate files{folder / "certificate.pem", folder / "key.pem", authority.certificate};
    write_pem(files.certificate, certificate.get(), files.key, key.get());
    return files;
}

TestCertificate make_test_certificate(const std::filesystem::path& folder) {
    return issue_test_certificate(make_test_authority(folder), folder);
}

TestHttpsServer::TestHttpsServer(const TestCertificate& certificate)
    : m_server(certificate.certificate.c_str(), certificate.key.c_str()) {
    require(m_server.is_valid(), "server");
    // Without this every response stalls on loopback while Nagle's algorithm waits for an acknowledgement.
    m_server.set_tcp_nodelay(true);
}

TestHttpsServer::~TestHttpsServer() {
    if (!m_thread.joinable())
        return;
    // stop() before the accept loop has started would be lost, and the loop would then run forever.
    while (!m_server.is_running() && !m_listen_ended.load())
        std::this_thread::yield();
    m_server.stop();
    m_thread.join();
}

void TestHttpsServer::start() {
    m_port = m_server.bind_to_any_port("127.0.0.1");
    require(m_port > 0, "bind");
    listen_in_background();
}

bool TestHttpsServer::start_on(int port) {
    // httplib's own socket options set SO_REUSEPORT, under which a second server binds a port another one
    // serves on and the system shares the connections out between them. A named port must be refused
    // while it is held; SO_REUSEADDR alone still lets a restart bind past connections in TIME_WAIT.
    m_server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!m_server.bind_to_port("127.0.0.1", port))
        return false;
    m_port = port;
    listen_in_background();
    return true;
}

void TestHttpsServer::listen_in_background() {
    // The socket listens from bind on, so clients can connect before the accept loop below has started.
    m_thread = std::thread([this] {
        m_server.listen_after_bind();
        m_listen_ended = true;
    });
}

std::string TestHttpsServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(m_port) + "/";
}

} // namespace ulvenard::testing
