#pragma once
// A private relay on this machine for tests that download packages, or that need another origin than the
// launcher's page: plain HTTP on 127.0.0.1 serving the files a test hands it, by name, until dropped. It
// counts every request, so a test can show that a step downloaded nothing.

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ulvenard::testing {

class LoopbackRelay {
public:
    LoopbackRelay();
    ~LoopbackRelay();
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    // Serves `bytes` under the relay's form of a catalog file's address (token, channel, platform, the
    // digest of the bytes and `extension`, which starts with its dot), and returns that address.
    std::string serve(const std::string& bytes, std::string_view extension);
    // Serves `bytes` as `name` directly below the root, with `content_type`, and returns its address.
    std::string serve_as(const std::string& name, const std::string& bytes,
                         std::string content_type = "application/octet-stream");
    // Stops serving the file at `url`: a request for it is then answered 404.
    void withdraw(const std::string& url);
    // The bytes served at `url`.
    std::string content(const std::string& url) const;
    // Every request so far, answered or not.
    int requests() const;

    // The address of `name` below the root, served or not.
    std::string url(const std::string& name) const;

private:
    struct ServedFile {
        std::string bytes;
        std::string content_type;
    };

    std::string name_of(const std::string& url) const;

    mutable std::mutex m_mutex;
    std::map<std::string, ServedFile> m_files; // by name below the root; guarded by m_mutex
    int m_requests = 0;                        // guarded by m_mutex
    httplib::Server m_server;
    std::thread m_thread;
    std::atomic<bool> m_ended{false};
    int m_port = 0;
};

} // namespace ulvenard::testing
