/*
 * Serves test files over HTTP on 127.0.0.1. The constructor registers one GET handler that counts
 * each request and looks its path up in m_files under m_mutex, binds a free port and runs the
 * listener on a thread. The destructor waits until that listener is running or has ended, then
 * stops and joins it. serve, serve_as, withdraw and content change or read m_files by name while
 * requests are being answered, turning names into addresses with url and back with name_of.
 */
#include "support/loopback_relay.hpp"

#include "core/sha256.hpp"

#include <stdexcept>
#include <utility>

namespace ulvenard::testing {

namespace {
// Placed first in every address serve makes; the handler only matches the whole name and never
// checks it.
constexpr std::string_view RELAY_TOKEN = "0123456789abcdef0123456789abcdef";
}

LoopbackRelay::LoopbackRelay() {
    m_server.set_tcp_nodelay(true);
    // The capture takes everything after the first slash, so a name may hold slashes; a request
    // for the bare root does not match at all.
    m_server.Get(R"(/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(m_mutex);
        // Counted before the lookup, so a request answered 404 counts too.
        ++m_requests;
        auto file = m_files.find(request.matches[1]);
        if (file == m_files.end()) {
            response.status = 404;
            return;
        }
        response.set_content(file->second.bytes, file->second.content_type);
    });
    // The system picks the port; a negative result means binding failed.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port < 0)
        throw std::runtime_error("the loopback relay could not bind a port");
    m_thread = std::thread([this] {
        m_server.listen_after_bind();
        // Set once the listener returns, even if it failed to start, so the destructor's wait
        // cannot hang.
        m_ended = true;
    });
}

LoopbackRelay::~LoopbackRelay() {
    // stop() before the listener runs would be lost, and the join would then wait for ever.
    while (!m_server.is_running() && !m_ended.load())
        std::this_thread::yield();
    m_server.stop();
    m_thread.join();
}

std::string LoopbackRelay::serve(const std::string& bytes, std::string_view extension) {
    // The name is token/preview/windows-x64/<sha256 of the bytes><extension>, so identical bytes
    // always get the same address, and serving them again replaces the earlier entry.
    return serve_as(std::string(RELAY_TOKEN) + "/preview/windows-x64/" + sha256_hex(bytes) +
                        std::string(extension),
                    bytes);
}

std::string LoopbackRelay::serve_as(const std::string& name, const std::string& bytes,
                                    std::string content_type) {
    std::lock_guard lock(m_mutex);
    // Replaces any file already served under this name.
    m_files[name] = ServedFile{bytes, std::move(content_type)};
    return url(name);
}

void LoopbackRelay::withdraw(const std::string& url) {
    const std::string name = name_of(url);
    std::lock_guard lock(m_mutex);
    m_files.erase(name);
}

std::string LoopbackRelay::content(const std::string& url) const {
    const std::string name = name_of(url);
    std::lock_guard lock(m_mutex);
    // at throws std::out_of_range for a name that was never served or has been withdrawn.
    return m_files.at(name).bytes;
}

int LoopbackRelay::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::string LoopbackRelay::url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name;
}

std::string LoopbackRelay::name_of(const std::string& url) const {
    const std::string root = this->url("");
    // The prefix holds both host and port, so an address of another relay is rejected.
    if (!url.starts_with(root))
        throw std::invalid_argument("not an address of this relay: " + url);
    return url.substr(root.size());
}

} // namespace ulvenard::testing
