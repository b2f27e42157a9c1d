/*
 * Tests HttpClient against a loopback HTTPS server that presents a certificate authority made for
 * the run. They cover methods, headers and bodies, the body limit for plain and chunked bodies,
 * redirects returned and not followed, refused schemes and certificates, the whole-exchange
 * timeout, and unwanted bodies ending requests at their headers. They also cover a CONNECT proxy
 * whose own reply must not be taken for the service's, and concurrent use of one client.
 * TunnelProxy is a minimal CONNECT proxy written for the proxy test.
 */
#include "social/http_client.hpp"

#include "core/temp.hpp"
#include "support/tls_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/latch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

namespace ulvenard::social {
namespace {

// A loopback HTTPS server with a certificate authority made for this test run.
class TestServer {
public:
    httplib::SSLServer& server() { return m_server.server(); }
    void start() { m_server.start(); }
    // Always the loopback address with the port the server is listening on.
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_server.port()) + path;
    }
    // What a client is told to trust.
    std::string cert() const { return m_certificate.authority.string(); }

private:
    // Members are initialized in declaration order. The folder must exist before the certificate
    // is written into it, and the certificate before the server that presents it.
    TempFolder m_folder =
        TempFolder::create(std::filesystem::temp_directory_path(), "http-client-test-").value();
    testing::TestCertificate m_certificate = testing::make_test_certificate(m_folder.path());
    testing::TestHttpsServer m_server{m_certificate};
};

// A request with no headers or body and the default limits.
HttpRequest request_for(std::string method, std::string url) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

// Calls ready first, so a library that fails to load throws with its description instead of
// showing up as Unavailable in every case.
std::shared_ptr<HttpClient> client_trusting(const TestServer& server) {
    auto client = HttpClient::create(HttpClientSettings{std::chrono::milliseconds(9000), server.cert()});
    if (Result<void> ready = client->ready(); !ready) {
        throw std::runtime_error(ready.error());
    }
    return client;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheReply) {
    TestServer test;
    std::mutex mutex;
    std::vector<std::string> seen;
    // Locked because the server runs handlers on its own threads. Each request becomes one line
    // that names everything the cases check.
    auto record = [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        seen.push_back(request.method + " " + request.path +
                       " auth=" + request.get_header_value("Authorization") +
                       " type=" + request.get_header_value("Content-Type") + " body=" + request.body +
                       " agent=" + request.get_header_value("User-Agent"));
        // A status other than 200 shows that the status is passed through as it is.
        response.status = 201;
        response.set_content("{\"ok\":1}", "application/json");
    };
    test.server().Get("/v1/get", record);
    test.server().Post("/v1/post", record);
    test.server().Put("/v1/put", record);
    test.server().Delete("/v1/delete", record);
    test.start();
    auto client = client_trusting(test);

    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> body;
        std::string expected;
    };
    // An empty type= for requests without a body shows that the client's blank Content-Type keeps
    // libcurl from naming one. An empty agent= shows no User-Agent is sent. The last case is a
    // POST with no body.
    const std::vector<Case> cases = {
        {"GET", "/v1/get", std::nullopt, "GET /v1/get auth=Bearer t type= body= agent="},
        {"POST", "/v1/post", "{\"a\":1}",
         "POST /v1/post auth=Bearer t type=application/json body={\"a\":1} agent="},
        {"PUT", "/v1/put", "null", "PUT /v1/put auth=Bearer t type=application/json body=null agent="},
        {"DELETE", "/v1/delete", std::nullopt, "DELETE /v1/delete auth=Bearer t type= body= agent="},
        {"POST", "/v1/post", std::nullopt, "POST /v1/post auth=Bearer t type= body= agent="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        HttpRequest request = request_for(c.method, test.url(c.path));
        request.headers = {{"Authorization", "Bearer t"}};
        request.body = c.body;
        if (c.body) {
            // A type is named only when there is a body, as the client leaves typing to its
            // caller.
            request.headers.emplace_back("Content-Type", "application/json");
        }
        auto response = client->send(request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 201);
        EXPECT_EQ(response->body, "{\"ok\":1}");
        std::lock_guard lock(mutex);
        // Guards back() below.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), c.expected);
    }
}

TEST(HttpClient, BodyLimitHoldsHoweverTheBodyArrives) {
    TestServer test;
    // Makes a handler that serves size bytes of 'x', either with a Content-Length or chunked.
    auto serve = [](std::size_t size, bool chunked) {
        return [size, chunked](const httplib::Request&, httplib::Response& response) {
            std::string body(size, 'x');
            if (!chunked) {
                response.set_content(body, "text/plain");
                return;
            }
            // A chunked body announces no length, so only on_body's running count can stop it.
            response.set_chunked_content_provider(
                "text/plain", [body](std::size_t offset, httplib::DataSink& sink) {
                    // Pieces of 1000 bytes, so the limit falls inside a piece.
                    if (offset >= body.size()) {
                        sink.done();
                        return true;
                    }
                    std::size_t length = std::min<std::size_t>(1000, body.size() - offset);
                    sink.write(body.data() + offset, length);
                    return true;
                });
        };
    };
    // 98304 is HttpRequest's default max_body. The exact size is accepted and one byte more is
    // refused, in both transfer forms.
    test.server().Get("/exact", serve(98304, false));
    test.server().Get("/over", serve(98305, false));
    test.server().Get("/exact-chunked", serve(98304, true));
    test.server().Get("/over-chunked", serve(98305, true));
    test.start();
    auto client = client_trusting(test);

    struct Case {
        std::string path;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{
             {"/exact", true}, {"/over", false}, {"/exact-chunked", true}, {"/over-chunked", false}}) {
        SCOPED_TRACE(c.path);
        auto response = client->send(request_for("GET", test.url(c.path)));
        if (c.accepted) {
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body.size(), 98304u);
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error(), HttpFailure::Oversized);
        }
    }
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
    TestServer test;
    // Counts visits to the redirect's target, to show it was never requested.
    std::atomic<int> target_hits = 0;
    test.server().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/target", 302);
    });
    test.server().Get("/target", [&](const httplib::Request&, httplib::Response& response) {
        ++target_hits;
        response.set_content("{}", "application/json");
    });
    test.start();
    auto response = client_trusting(test)->send(request_for("GET", test.url("/moved")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(target_hits.load(), 0);
}

TEST(HttpClient, RefusesWhatIsNotTrustedHttps) {
    TestServer test;
    std::atomic<int> hits = 0;
    test.server().Get("/x", [&](const httplib::Request&, httplib::Response& response) {
        ++hits;
        response.set_content("{}", "application/json");
    });
    test.start();

    // No ca_file is given, so the test's authority is unknown to this client. send readies it
    // itself.
    auto untrusting = HttpClient::create({});
    struct Case {
        std::string name;
        std::shared_ptr<HttpClient> client;
        std::string url;
    };
    // Plain http and the file scheme are refused by the https-only protocol list. Port 1 has
    // nothing listening. All must fail as Unavailable.
    const std::vector<Case> cases = {
        {"certificate of an unknown authority", untrusting, test.url("/x")},
        {"plain http", client_trusting(test), "http://127.0.0.1:1/x"},
        {"another scheme", client_trusting(test), "file:///etc/hostname"},
        {"nothing listening", client_trusting(test), "https://127.0.0.1:1/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = c.client->send(request_for("GET", c.url));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), HttpFailure::Unavailable);
    }
    // Zero shows that no case reached the server's handler.
    EXPECT_EQ(hits.load(), 0);
}

TEST(HttpClient, RequestLimitCoversTheWholeExchange) {
    TestServer test;
    // The handler blocks until released, so only the 300 ms limit can end the request. Releasing
    // afterwards lets the server thread finish.
    ulvenard::platform::Latch release(1);
    test.server().Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
        release.wait();
        response.set_content("{}", "application/json");
    });
    test.start();
    auto client = client_trusting(test);
    HttpRequest request = request_for("GET", test.url("/stall"));
    request.timeout = std::chrono::milliseconds(300);
    auto response = client->send(request);
    release.count_down();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), HttpFailure::Unavailable);
}

TEST(HttpClient, UnwantedBodyEndsTheRequestAtItsHeaders) {
    TestServer test;
    // Shared so each handler holds the latch alive, since handler threads may still be waiting on
    // it while the test's locals are destroyed.
    auto release = std::make_shared<ulvenard::platform::Latch>(1);
    // Headers at once, then a body that comes only when the test ends.
    test.server().Get("/stalled", [release](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        // The headers announce 2 bytes right away, and the provider then waits before writing
        // them.
        response.set_content_provider(2, "application/json",
                                      [release](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          release->wait();
                                          sink.write("{}", 2);
                                          return true;
                                      });
    });
    // A body that announces 1,000 bytes and breaks off after 10.
    test.server().Get("/cut", [](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        // After the first 10 bytes the provider returns false, so the connection breaks 990 bytes
        // short. Because the 401 body is unwanted, the break is never read and the status still
        // comes back.
        response.set_content_provider(1000, "application/json",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0)
                                              return false;
                                          sink.write("{\"error\":\"", 10);
                                          return true;
                                      });
    });
    // 200000 bytes is past the default limit, but an unwanted body is not counted, so no Oversized
    // results.
    test.server().Get("/oversized", [](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        response.set_content(std::string(200000, 'a'), "text/plain");
    });
    // 403 passes wants_body, so this body is read in full.
    test.server().Get("/refused", [](const httplib::Request&, httplib::Response& response) {
        response.status = 403;
        response.set_content(R"({"error":"No."})", "application/json");
    });
    test.server().Get("/fine", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("[1]", "application/json");
    });
    test.start();
    auto client = client_trusting(test);

    struct Case {
        std::string path;
        long status;
        bool body_read;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/stalled", 401, false, ""},   {"/cut", 401, false, ""},
        {"/oversized", 401, false, ""}, {"/refused", 403, true, R"({"error":"No."})"},
        {"/fine", 200, true, "[1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HttpRequest request = request_for("GET", test.url(c.path));
        // Only a 401 body is turned down.
        request.wants_body = [](long status) { return status != 401; };
        // Far shorter than the stall, so a client that waited for the body would fail instead.
        request.timeout = std::chrono::milliseconds(3000);
        auto response = client->send(request);
        // Not an assertion: the stalled reply must still be released below, or the server never stops.
        if (!response) {
            ADD_FAILURE() << "the request failed";
            continue;
        }
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body_read, c.body_read);
        EXPECT_EQ(response->body, c.body);
    }
    release->count_down();
}

// A proxy that tunnels every CONNECT to the address it names, as a player's https_proxy may.
class TunnelProxy {
public:
    // Binding a zeroed port lets the system choose one, and getsockname reads it back.
    TunnelProxy() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("the proxy could not listen");
        }
        m_port = ntohs(address.sin_port);
        // Loops until accept fails, which the destructor's shutdown causes. Each connection gets
        // its own tunnel thread.
        m_thread = std::thread([this] {
            for (;;) {
                int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    return;
                ++m_count;
                m_tunnels.emplace_back([client] { tunnel(client); });
            }
        });
    }
    // Shutdown wakes accept, the accepting thread is joined before m_tunnels is read, then every
    // tunnel is joined.
    ~TunnelProxy() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        for (std::thread& tunnel : m_tunnels)
            tunnel.join();
        ::close(m_listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int tunnels() const { return m_count.load(); }

private:
    static void tunnel(int client) {
        std::string head;
        char byte;
        while (!head.ends_with("\r\n\r\n") && ::read(client, &byte, 1) == 1)
            head += byte;
        std::smatch port;
        int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (std::regex_search(head, port, std::regex("^CONNECT 127\\.0\\.0\\.1:([0-9]+) ")))
            address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port[1].str())));
        if (address.sin_port != 0 &&
            ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // The proxy's own reply, which SUPPRESS_CONNECT_HEADERS keeps from reaching on_header.
            const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
            if (::write(client, established.data(), established.size()) > 0)
                relay(client, target);
        }
        ::close(target);
        ::close(client);
    }
    // Copies whichever side is readable to the other. It ends on 5 seconds of silence, a closed
    // side (a read of 0) or a short write.
    static void relay(int a, int b) {
        pollfd both[] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char buffer[16384];
        while (::poll(both, 2, 5000) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (both[i].revents == 0)
                    continue;
                ssize_t got = ::read(both[i].fd, buffer, sizeof buffer);
                if (got <= 0 || ::write(both[1 - i].fd, buffer, static_cast<std::size_t>(got)) != got)
                    return;
            }
        }
    }

    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_tunnels; // the accepting thread's own until it has been joined
    std::atomic<int> m_count{0};
};

TEST(HttpClient, ThroughAProxyTheTunnelsReplyIsNotTakenForTheServices) {
    TestServer test;
    test.server().Get("/refused", [](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        response.set_content(R"({"error":"expired"})", "application/json");
    });
    test.start();
    TunnelProxy proxy;
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto client = client_trusting(test);
    HttpRequest request = request_for("GET", test.url("/refused"));
    // Without suppression, the proxy's "200 Connection established" block would reach on_header
    // first and end the headers as a 200, so the 401 would be missed.
    request.wants_body = [](long status) { return status != 401; };
    auto response = client->send(request);
    ::unsetenv("https_proxy");
    // One tunnel shows the request really went through the proxy.
    EXPECT_EQ(proxy.tunnels(), 1) << "the request did not go through the proxy";
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 401);
    EXPECT_FALSE(response->body_read);
}

TEST(HttpClient, ManyRequestsAtOnceShareOneClient) {
    TestServer test;
    test.server().Get(R"(/n/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.matches[1].str(), "text/plain");
    });
    test.start();
    auto client = client_trusting(test);
    // 16 threads each make 4 requests for their own index, so a reply delivered to the wrong
    // request shows up: thread 3 must end with "3333", and "!" marks a failure.
    constexpr int COUNT = 16;
    std::vector<std::string> bodies(COUNT);
    std::vector<std::thread> threads;
    for (int i = 0; i < COUNT; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 4; ++round) {
                auto response = client->send(request_for("GET", test.url("/n/" + std::to_string(i))));
                // Each thread writes only its own element, so no lock is needed.
                bodies[i] += response ? response->body : "!";
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < COUNT; ++i) {
        std::string n = std::to_string(i);
        EXPECT_EQ(bodies[i], n + n + n + n);
    }
}

} // namespace
} // namespace ulvenard::social
