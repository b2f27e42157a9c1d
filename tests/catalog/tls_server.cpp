/*
 * Makes a throwaway self-signed TLS certificate and key on disk, and runs an HTTPS server on a
 * free loopback port in a background thread. make_test_certificate generates a P-256 key, then
 * builds and signs a certificate that names 127.0.0.1. It writes both as PEM files, and the
 * TestHttpsServer constructor hands those paths to the server. start() binds first and then runs
 * the accept loop on m_thread; the destructor waits until that loop is running or has ended, then
 * stops and joins it. Each OpenSSL step that is checked goes through require, which throws
 * runtime_error on failure.
 */
#include "tls_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace ulvenard::testing {

namespace {

// These deleters let unique_ptr free the OpenSSL objects and close the files on every exit path,
// including when require throws halfway through.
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

// Throws rather than returning an error, so one failed step stops certificate creation; the
// message names the step that failed.
void require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate, as a self-signed certificate needs.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, const_cast<char*>(value)));
    require(extension != nullptr, "extension");
    require(X509_add_ext(certificate, extension.get(), -1) == 1, "add extension");
}

} // namespace

TestCertificate make_test_certificate(const std::filesystem::path& folder) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key");
    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    require(certificate != nullptr, "certificate");
    // The value 2 means X.509 version 3, which the extensions added below require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from an hour in the past until seven days ahead (7 * 24 * 3600 = 604800 seconds), so a
    // small clock difference does not make it not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7 * 24 * 3600);
    require(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer equals subject, and CA:TRUE below lets the certificate act as its own authority for a
    // client told to trust this file.
    require(X509_set_issuer_name(certificate.get(), name) == 1, "issuer");
    add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    // "hash" derives the identifier from the public key, so X509_set_pubkey has to run before this
    // line.
    add_extension(certificate.get(), NID_subject_key_identifier, "hash");
    add_extension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1");
    require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "sign");

    TestCertificate files{folder / "certificate.pem", folder / "key.pem"};
    // Each FILE is closed by its deleter when the function returns, which flushes it before a
    // caller reads the returned paths.
    std::unique_ptr<FILE, FileClose> certificate_file(std::fopen(files.certificate.c_str(), "wb"));
    require(certificate_file && PEM_write_X509(certificate_file.get(), certificate.get()) == 1,
            "write certificate");
    std::unique_ptr<FILE, FileClose> key_file(std::fopen(files.key.c_str(), "wb"));
    require(key_file &&
                PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "write key");
    return files;
}

TestHttpsServer::TestHttpsServer(const TestCertificate& certificate)
    : m_server(certificate.certificate.c_str(), certificate.key.c_str()) {
    require(m_server.is_valid(), "server");
    // Without this every response stalls on loopback while Nagle's algorithm waits for an acknowledgement.
    m_server.set_tcp_nodelay(true);
}

TestHttpsServer::~TestHttpsServer() {
    // If start() was never called there is no thread and nothing to stop.
    if (!m_thread.joinable())
        return;
    // stop() before the accept loop has started would be lost, and the loop would then run forever.
    while (!m_server.is_running() && !m_listen_ended.load())
        std::this_thread::yield();
    m_server.stop();
    m_thread.join();
}

void TestHttpsServer::start() {
    // bind_to_any_port picks the port; a result of zero or below means binding failed.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    require(m_port > 0, "bind");
    // The socket listens from bind on, so clients can connect before the accept loop below has started.
    m_thread = std::thread([this] {
        m_server.listen_after_bind();
        // Set when listen_after_bind returns, on failure too, so the destructor's wait ends even
        // if the loop never ran.
        m_listen_ended = true;
    });
}

std::string TestHttpsServer::origin() const {
    return "https://127.0.0.1:" + std::to_string(m_port) + "/";
}

} // namespace ulvenard::testing
