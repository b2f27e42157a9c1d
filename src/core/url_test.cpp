/*
 * Checks parse_url and Url::serialize against a table of inputs, each with an optional base URL,
 * then checks the parsed fields, host kinds and default ports directly. For each table row the
 * base text is parsed by itself first, and the input is parsed against it. A row with no expected
 * text must fail with a message. A row with expected text must serialise to exactly that text, and
 * that text must parse back to itself.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ulvenard::core {
namespace {

// One table row. An absent base means the input must parse as an absolute URL on its own.
struct Case {
    std::string input;
    std::optional<std::string> base;
    // The serialised URL, or nothing when parsing must fail.
    std::optional<std::string> expected;
};

TEST(ParseUrl, SerialisesAsBrowsersDo) {
    // Rows are grouped by topic. Each row builds its own base, so no row depends on another and
    // rows can be added or reordered freely.
    const Case cases[] = {
        // Scheme and host case.
        {"HTTP://127.0.0.1:8080/a", {}, "http://127.0.0.1:8080/a"},
        {"HTTPS://EXAMPLE.COM/A", {}, "https://example.com/A"},
        // Every numeric IPv4 form comes out as four dotted decimals.
        {"http://127.1:8080/", {}, "http://127.0.0.1:8080/"},
        {"http://0x7f.0.0.1:1/", {}, "http://127.0.0.1:1/"},
        {"http://0X7F.1:1/", {}, "http://127.0.0.1:1/"},
        {"http://2130706433:1/", {}, "http://127.0.0.1:1/"},
        {"http://0177.0.0.1/", {}, "http://127.0.0.1/"},
        {"http://127.0.0.1.:1/", {}, "http://127.0.0.1:1/"},
        {"http://1.2.65535/", {}, "http://1.2.255.255/"},
        {"http://0x/", {}, "http://0.0.0.0/"},
        {"http://%31%32%37.0.0.1:5/", {}, "http://127.0.0.1:5/"},
        {"http://ex%41mple.com/", {}, "http://example.com/"},
        {"http://256.0.0.1/", {}, std::nullopt},
        {"http://1.2.3.256/", {}, std::nullopt},
        {"http://1.2.3.4.5/", {}, std::nullopt},
        {"http://4294967296/", {}, std::nullopt},
        {"http://999999999999999999999999/", {}, std::nullopt},
        {"http://foo.09/", {}, std::nullopt},
        {"http://1..2/", {}, std::nullopt},
        {"http://1.2.3.4.example/", {}, "http://1.2.3.4.example/"},
        // IPv6.
        {"http://[::1]:5/", {}, "http://[::1]:5/"},
        {"http://[0:0:0:0:0:0:0:1]/", {}, "http://[::1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", {}, "http://[1:0:0:2::3]/"},
        {"http://[::ffff:127.0.0.1]/", {}, "http://[::ffff:7f00:1]/"},
        {"http://[1::2::3]/", {}, std::nullopt},
        {"http://[::1/", {}, std::nullopt},
        // Ports: the default dropped, leading zeros removed, out of range refused.
        {"http://127.0.0.1:80/x", {}, "http://127.0.0.1/x"},
        {"https://h:443/", {}, "https://h/"},
        {"https://h:80/", {}, "https://h:80/"},
        {"http://h:0080/", {}, "http://h/"},
        {"http://h:008080/", {}, "http://h:8080/"},
        {"http://h:65535/", {}, "http://h:65535/"},
        {"http://h:65536/", {}, std::nullopt},
        {"http://h:99999999999999999999/", {}, std::nullopt},
        {"http://h:8a/", {}, std::nullopt},
        {"http://h:/", {}, "http://h/"},
        // Backslashes separate like slashes; tabs and line breaks vanish; outer blanks are trimmed.
        {"http:\\\\127.0.0.1:5\\a\\b", {}, "http://127.0.0.1:5/a/b"},
        {"ht\ttp://127.0.0.1:5/a\n/b\r", {}, "http://127.0.0.1:5/a/b"},
        {"  http://h/ \x01", {}, "http://h/"},
        {"http:///h", {}, "http://h/"},
        // Dot segments, in every spelling.
        {"http://h/a/./b/../c", {}, "http://h/a/c"},
        {"http://h/a/%2e/b/%2E%2e/c", {}, "http://h/a/c"},
        {"http://h/a/.%2e/b", {}, "http://h/b"},
        {"http://h/a/%2e./b", {}, "http://h/b"},
        {"http://h/a/..", {}, "http://h/"},
        {"http://h/a/.", {}, "http://h/a/"},
        {"http://h/a/b/.%2E", {}, "http://h/a/"},
        {"http://h/../../x", {}, "http://h/x"},
        {"http://h/a/...", {}, "http://h/a/..."},
        // Hosts that are not hosts.
        {"http://", {}, std::nullopt},
        {"http://ex ample/", {}, std::nullopt},
        {"http://ex%20ample/", {}, std::nullopt},
        {"http://a%00b/", {}, std::nullopt},
        {"http://u@/", {}, std::nullopt},
        {"http://a<b/", {}, std::nullopt},
        // User information.
        {"http://user:pa:ss@h/", {}, "http://user:pa%3Ass@h/"},
        {"http://@h/", {}, "http://h/"},
        {"http://a@b@h/", {}, "http://a%40b@h/"},
        // Percent-encoding of path, query and fragment.
        {"http://h/a b?c d#e f", {}, "http://h/a%20b?c%20d#e%20f"},
        {"http://h/\xC3\xA4", {}, "http://h/%C3%A4"},
        {"http://h/%zz", {}, "http://h/%zz"},
        {"http://h/?'", {}, "http://h/?%27"},
        {"foo://h/?'", {}, "foo://h/?'"},
        {"http://h/?", {}, "http://h/?"},
        {"http://h/#", {}, "http://h/#"},
        {"http://h/{}^", {}, "http://h/%7B%7D%5E"},
        {"http://h/plain-run%41 then?q", {}, "http://h/plain-run%41%20then?q"},
        {"foo://h/a\\b c", {}, "foo://h/a\\b%20c"},
        {"http://h/ab\tcd\ne\r/f", {}, "http://h/abcde/f"},
        // Each of the three alone, the one the text holds.
        {"http://h/a\rb", {}, "http://h/ab"},
        {"http://h/a\nb", {}, "http://h/ab"},
        {"http://h/a\tb", {}, "http://h/ab"},
        {"http://h/a\r\rb\r", {}, "http://h/ab"},
        // Other schemes.
        {"mailto:x@y", {}, "mailto:x@y"},
        {"foo://Host:80/p", {}, "foo://Host:80/p"},
        {"foo://", {}, "foo://"},
        {"file:///C:/x/../y", {}, "file:///C:/y"},
        {"file:///C:/..", {}, "file:///C:/"},
        {"file://localhost/etc", {}, "file:///etc"},
        // References without a base, and with one.
        {"relative/path", {}, std::nullopt},
        {"", {}, std::nullopt},
        {"127.0.0.1:5/x", {}, std::nullopt},
        {"windows-x64/catalog.json", "https://dl.example/", "https://dl.example/windows-x64/catalog.json"},
        {"windows-x64/catalog.json", "https://dl.example:8443/",
         "https://dl.example:8443/windows-x64/catalog.json"},
        {"../x", "https://h/a/b/c", "https://h/a/x"},
        {"/abs", "https://h:8443/a/", "https://h:8443/abs"},
        {"//other/x", "https://h/", "https://other/x"},
        {"\\\\other\\x", "https://h/", "https://other/x"},
        {"?q", "https://h/a?b#c", "https://h/a?q"},
        {"#f", "https://h/a?b", "https://h/a?b#f"},
        {"", "https://h/a?b#c", "https://h/a?b"},
        {"http:x", "http://h/a/b", "http://h/a/x"},
        {"https:x", "http://h/a/b", "https://x/"},
        {"x", "mailto:a", std::nullopt},
    };
    for (const auto& c : cases) {
        // Labels any failure with the row's input and base, so a failing row can be found in the
        // table. An absent base is shown as an empty pair of quotes.
        SCOPED_TRACE("input \"" + c.input + "\" base \"" + c.base.value_or("") + "\"");
        std::optional<Url> base;
        if (c.base) {
            auto parsed_base = parse_url(*c.base);
            // A base that will not parse is an error in the table itself, so the assertion stops
            // the whole test rather than judging the input against nothing.
            ASSERT_TRUE(parsed_base) << parsed_base.error();
            base = std::move(*parsed_base);
        }
        // Passes the address of the value held in the optional, which outlives the call, or
        // nullptr when the row has no base.
        auto url = parse_url(c.input, base ? &*base : nullptr);
        if (!c.expected) {
            if (url) {
                ADD_FAILURE() << "parsed as " << url->serialize();
            } else {
                // A refusal must still carry a message, matching the header's rule that parse_url
                // fails with a sentence naming the problem.
                EXPECT_FALSE(url.error().empty());
            }
            continue;
        }
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->serialize(), *c.expected);
        // The serialised form is a fixed point: parsing it again gives the same text.
        auto again = parse_url(url->serialize());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->serialize(), *c.expected);
    }
}

TEST(ParseUrl, ExposesParsedParts) {
    // Traced: "0x7f.1" reads 0x7f as 127 for the first byte, and the last number 1 fills the
    // remaining three bytes, giving 127.0.0.1. Port "0099" becomes 99, which differs from http's
    // default 80 and so is kept. In the path, "." is dropped and "%2e%2e" acts as "..", removing
    // "b" and leaving "a" and "ff".
    auto url = parse_url("HTTP://u:p@0x7f.1:0099/a/./b/%2e%2e/ff?q=1#frag");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    ASSERT_TRUE(url->host);
    EXPECT_EQ(url->host->kind, UrlHostKind::Ipv4);
    EXPECT_EQ(url->host->text, "127.0.0.1");
    // The port is kept as a number, so leading zeros are gone and cannot be told apart from "99".
    EXPECT_EQ(url->port, std::optional<std::uint16_t>(99));
    // Compares the segment list rather than the text, proving that dot segments are resolved
    // before storage and not only when serialising.
    EXPECT_EQ(url->path, (std::vector<std::string>{"a", "ff"}));
    EXPECT_EQ(url->path_text(), "/a/ff");
    EXPECT_EQ(url->query, std::optional<std::string>("q=1"));
    EXPECT_EQ(url->fragment, std::optional<std::string>("frag"));
    EXPECT_TRUE(url->is_special());

    auto bare = parse_url("http://127.0.0.1:5/x/");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->query);
    EXPECT_FALSE(bare->fragment);
    // The trailing slash leaves an empty last segment, which is how path_text reproduces "/x/"
    // instead of "/x".
    EXPECT_EQ(bare->path, (std::vector<std::string>{"x", ""}));
}

TEST(ParseUrl, NonAsciiHostIsKeptAndNeverANumber) {
    // Full-width digits would map to an IPv4 address under international domain rules; a host outside
    // ASCII is taken as a plain name instead, so it can never pass for a loopback address.
    for (std::string input : {"http://ex\xC3\xA4mple/",
                              "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1:5/", "http://%C3%A4/"}) {
        SCOPED_TRACE(input);
        auto url = parse_url(input);
        ASSERT_TRUE(url) << url.error();
        ASSERT_TRUE(url->host);
        EXPECT_EQ(url->host->kind, UrlHostKind::NonAsciiDomain);
        EXPECT_NE(url->host->text, "127.0.0.1");
    }
}

TEST(ParseUrl, DefaultPorts) {
    // Only special schemes have defaults. The "file" scheme is special but has no port, so it
    // yields nothing, just like the unknown scheme "foo".
    EXPECT_EQ(default_port("http"), std::optional<std::uint16_t>(80));
    EXPECT_EQ(default_port("https"), std::optional<std::uint16_t>(443));
    EXPECT_EQ(default_port("ftp"), std::optional<std::uint16_t>(21));
    EXPECT_EQ(default_port("file"), std::nullopt);
    EXPECT_EQ(default_port("foo"), std::nullopt);
}

} // namespace
} // namespace ulvenard::core
