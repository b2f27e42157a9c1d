#pragma once
// The private relay on this machine for tests that install catalog releases: plain HTTP on loopback,
// serving the files a test hands it under the relay's form of a catalog file's address, until dropped.

#include "core/sha256.hpp"

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ulvenard::install::testing {

class LoopbackRelay {
public:
    LoopbackRelay() {
        m_server.set_tcp_nodelay(true);
        m_server.Get(R"(/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            auto file = m_files.find(request.matches[1]);
            if (file == m_files.end()) {
                response.status = 404;
                return;
            }
            response.set_content(file->second, "application/octet-stream");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] {
            m_server.listen_after_bind();
            m_ended = true;
        });
    }
    ~LoopbackRelay() {
        while (!m_server.is_running() && !m_ended.load())
            std::this_thread::yield();
        m_server.stop();
        m_thread.join();
    }

    // Serves `bytes` under the relay's form of a catalog file's address, and returns that address.
    std::string serve(const std::string& bytes, std::string_view extension) {
        const std::string name =
            std::string(TOKEN) + "/preview/windows-x64/" + sha256_hex(bytes) + std::string(extension);
        std::lock_guard lock(m_mutex);
        m_files[name] = bytes;
        return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name;
    }

private:
    static constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef";
    std::mutex m_mutex; // guards m_files
    std::map<std::string, std::string> m_files;
    httplib::Server m_server;
    std::thread m_thread;
    std::atomic<bool> m_ended{false};
    int m_port = 0;
};

} // namespace ulvenard::install::testing
