/*
 * Plain input-to-output tests of EdmUrlBuilder's static helpers, with no network involved. They
 * cover the base URL built from address, HTTPS flag and ports; the case-sensitive scheme check per
 * proxy type; the nonce and identity text; the connection URL with its percent-encoded identity;
 * the operator-facing text for unusable server settings; and masking of checksum values in logged
 * URLs.
 */
#include "connection/edmurlbuilder.h"

#include "testutil.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace {

// One base-URL row: an address as typed, the HTTPS flag, and the URL expected from them.
struct BaseCase
{
    const char* name;
    const char* address;
    bool httpsEnabled;
    const char* expected;
};
ORV_PRINTS_NAME(BaseCase)

BaseCase base(const char* name, const char* address, bool httpsEnabled, const char* expected)
{
    return { name, address, httpsEnabled, expected };
}

class BaseUrl : public ::testing::TestWithParam<BaseCase>
{ };

TEST_P(BaseUrl, FollowsAddressSchemeAndPort)
{
    const BaseCase& c = GetParam();
    EdmUrlBuilder::Server server;
    server.address = c.address;
    server.httpsEnabled = c.httpsEnabled;
    server.httpPort = "80";
    server.httpsPort = "443";
    EXPECT_EQ(EdmUrlBuilder::baseUrl(server), QString(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Table, BaseUrl,
    ::testing::Values(base("http", "http://10.0.0.5", true, "ws://10.0.0.5:80/websocket"),
        base("https_slash", "https://192.0.2.10/", false, "wss://192.0.2.10:443/websocket"),
        base("bare_https", "10.0.0.5/", true, "wss://10.0.0.5:443/websocket"),
        base("bare_http", "10.0.0.5", false, "ws://10.0.0.5:80/websocket"),
        base("foreign_scheme", "ftp://10.0.0.5", false, "ws://10.0.0.5:80/websocket"),
        base("last_separator_counts", "http://a://10.0.0.5", false, "ws://10.0.0.5:80/websocket"),
        base("host_name", "edm.example.com", false, "ws://edm.example.com:80/websocket"),
        // A bare IPv6 literal gets the brackets a URL needs around it.
        base("ipv6_loopback", "::1", false, "ws://[::1]:80/websocket"),
        base("ipv6_https", "2001:db8::10", true, "wss://[2001:db8::10]:443/websocket"),
        base("ipv6_slash", "::1/", false, "ws://[::1]:80/websocket"),
        base("ipv6_after_scheme", "http://::1", true, "ws://[::1]:80/websocket"),
        base("ipv6_bracketed", "[::1]", false, "ws://[::1]:80/websocket"),
        base("ipv6_bracketed_after_scheme", "https://[2001:db8::10]/", false,
            "wss://[2001:db8::10]:443/websocket"),
        // Without a host the URL fits no validator, so no connection is made.
        base("empty", "", false, "ws:/:80/websocket"),
        base("scheme_only", "https://", false, "wss:/:443/websocket")),
    [](const auto& info) { return std::string(info.param.name); });

// One scheme-check row: the proxy type, a URL, and whether that URL belongs to the type.
struct TypeCase
{
    const char* name;
    ProxyType type;
    const char* url;
    bool fits;
};
ORV_PRINTS_NAME(TypeCase)

class FitsType : public ::testing::TestWithParam<TypeCase>
{ };

TEST_P(FitsType, ByCaseSensitiveScheme)
{
    EXPECT_EQ(EdmUrlBuilder::fitsType(GetParam().type, GetParam().url), GetParam().fits);
}

INSTANTIATE_TEST_SUITE_P(Table, FitsType,
    ::testing::Values(TypeCase { "ws", PROXY_WS, "ws://h:1/websocket", true },
        TypeCase { "wss", PROXY_WSS, "wss://h:1/websocket", true },
        TypeCase { "wss_as_ws", PROXY_WS, "wss://h:1/websocket", false },
        TypeCase { "ws_as_wss", PROXY_WSS, "ws://h:1/websocket", false },
        TypeCase { "capitals", PROXY_WS, "WS://h:1/websocket", false },
        TypeCase { "other_type", ProxyType(2), "ws://h:1/websocket", false },
        TypeCase { "empty", PROXY_WS, "", false }),
    [](const auto& info) { return std::string(info.param.name); });

// Dashes and white space are removed wherever they occur, so a 36-character UUID line leaves its
// 32 hex digits; the default nonce has that same length.
TEST(EdmUrlBuilder, NonceIsTheUuidWithoutDashesAndWhiteSpace)
{
    EXPECT_EQ(EdmUrlBuilder::nonceFromUuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n"),
        QString("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
    EXPECT_EQ(EdmUrlBuilder::nonceFromUuid(" ab-cd \r\n"), QString("abcd"));
    EXPECT_EQ(QString(EdmUrlBuilder::kDefaultNonce).size(), 32);
}

// Colons are removed from the MAC only, the serial is kept as given, and a "-" joins the two; two
// empty inputs still give "-".
TEST(EdmUrlBuilder, IdentityDropsTheColonsOfTheMacOnly)
{
    EXPECT_EQ(
        EdmUrlBuilder::identity("00:1A:2B:3C:4D:5E", "SN0001"), QString("001A2B3C4D5E-SN0001"));
    EXPECT_EQ(EdmUrlBuilder::identity("001a2b3c4d5e", "SN:1"), QString("001a2b3c4d5e-SN:1"));
    EXPECT_EQ(EdmUrlBuilder::identity("", ""), QString("-"));
}

// The identity is appended to the base as given when it holds only characters such as ":_.~", and
// the checksum's "+/=" is not escaped.
TEST(EdmUrlBuilder, ConnectionUrlAppendsIdentityNonceAndChecksum)
{
    EXPECT_EQ(EdmUrlBuilder::connectionUrl(
                  "wss://192.0.2.10:8443/websocket/", "001A2B3C4D5E-SN:1_a.b~", "n0", "c+/="),
        QString("wss://192.0.2.10:8443/websocket/001A2B3C4D5E-SN:1_a.b~?nonce=n0&checksum=c+/="));
}

// A serial can come from the server's own settings write: whatever it holds, it stays the last
// path segment and cannot add query items or cut the checksum off.
TEST(EdmUrlBuilder, IdentityStaysOnePathSegment)
{
    // The identity contains a space, slashes, "?", "#", "%" and CR LF, which are exactly the
    // characters that could split the path or start a query.
    const QString url = EdmUrlBuilder::connectionUrl("ws://h:1/websocket/",
        "001A2B3C4D5E-SN 1/../x?nonce=0&checksum=forged#%41\r\n", "n0", "c0");
    // Space, "/", "?", "#", "%", CR and LF become %20, %2F, %3F, %23, %25, %0D and %0A; "=", "&"
    // and "." stay as they are, because without a literal "?" they cannot start a query.
    EXPECT_EQ(url,
        QString("ws://h:1/websocket/001A2B3C4D5E-SN%201%2F..%2Fx%3Fnonce=0&checksum=forged%23%2541"
                "%0D%0A?nonce=n0&checksum=c0"));
    const QUrl parsed(url);
    // Fully decoding the path gives back the identity unchanged.
    EXPECT_EQ(parsed.path(QUrl::FullyDecoded),
        QString("/websocket/001A2B3C4D5E-SN 1/../x?nonce=0&checksum=forged#%41\r\n"));
    EXPECT_EQ(parsed.query(), QString("nonce=n0&checksum=c0"));
}

// What the operator's log line says of settings that name no server.
struct ProblemCase
{
    // The settings to check and the text the check must return.
    const char* name;
    EdmUrlBuilder::Server server;
    const char* problem; // empty: none
};
ORV_PRINTS_NAME(ProblemCase)

EdmUrlBuilder::Server serverOf(const char* address, bool https = false, const char* port = "8080")
{
    // The same port is used for HTTP and HTTPS, so the message names whichever one the flag
    // selects.
    return { address, https, port, port };
}

class Problems : public ::testing::TestWithParam<ProblemCase>
{ };

// An empty result means the settings name a usable server.
TEST_P(Problems, AreSaidInWordsForTheLog)
{
    EXPECT_EQ(EdmUrlBuilder::problem(GetParam().server).toStdString(), GetParam().problem);
}

// The address is checked before the port. A colon after a host name or a bracketed IPv6 address
// counts as a typed-in port, while a bare IPv6 address does not. The port must lie between 1 and
// 65535, so "" and 70000 are refused.
INSTANTIATE_TEST_SUITE_P(EdmUrlBuilder, Problems,
    ::testing::Values(ProblemCase { "host", serverOf("edm.example"), "" },
        ProblemCase { "ipv4", serverOf("10.0.0.9"), "" },
        ProblemCase { "bare_ipv6", serverOf("2001:db8::10"), "" },
        ProblemCase { "bracketed_ipv6", serverOf("[::1]"), "" },
        ProblemCase { "http_scheme", serverOf("http://edm.example"), "" },
        ProblemCase { "https_scheme_with_slash", serverOf("https://edm.example/"), "" },
        ProblemCase { "empty", serverOf(""), "\"EdmServerAddress\" is empty" },
        ProblemCase { "blank", serverOf("  "), "\"EdmServerAddress\" is empty" },
        ProblemCase { "port_typed_in", serverOf("edm.example:18080"),
            "\"EdmServerAddress\" \"edm.example:18080\" holds a port; write the host alone, the "
            "port "
            "goes in \"EdmServerHttpPort\"" },
        ProblemCase { "port_typed_in_for_https", serverOf("edm.example:18443", true),
            "\"EdmServerAddress\" \"edm.example:18443\" holds a port; write the host alone, the "
            "port "
            "goes in \"EdmServerHttpsPort\"" },
        ProblemCase { "bracketed_ipv6_with_port", serverOf("[::1]:8080"),
            "\"EdmServerAddress\" \"[::1]:8080\" holds a port; write the host alone, the port goes "
            "in "
            "\"EdmServerHttpPort\"" },
        ProblemCase { "ws_scheme", serverOf("ws://edm.example"),
            "\"EdmServerAddress\" \"ws://edm.example\" holds the scheme \"ws://\"; write the host "
            "alone, "
            "or after http:// or https://" },
        ProblemCase { "path", serverOf("edm.example/websocket"),
            "\"EdmServerAddress\" \"edm.example/websocket\" is no host name or address" },
        ProblemCase { "no_port", serverOf("edm.example", false, ""),
            "\"EdmServerHttpPort\" \"\" is no port (1-65535)" },
        ProblemCase { "port_out_of_range", serverOf("edm.example", false, "70000"),
            "\"EdmServerHttpPort\" \"70000\" is no port (1-65535)" }),
    [](const auto& info) { return std::string(info.param.name); });

// One masking row: the URL as built and the URL as it may appear in the log.
struct MaskCase
{
    const char* name;
    const char* url;
    const char* shown;
};
ORV_PRINTS_NAME(MaskCase)

class Masked : public ::testing::TestWithParam<MaskCase>
{ };

// Every log line that shows a URL shows it masked: the checksum proves the device.
TEST_P(Masked, HidesEveryChecksumValue)
{
    EXPECT_EQ(EdmUrlBuilder::masked(GetParam().url), QString(GetParam().shown));
}

// Only query items named exactly "checksum" are masked, every one of them, and even when the value
// is empty. Path text and "xchecksum" are left alone.
INSTANTIATE_TEST_SUITE_P(Table, Masked,
    ::testing::Values(MaskCase { "connection_url", "ws://h:1/websocket/ID?nonce=n0&checksum=abc123",
                          "ws://h:1/websocket/ID?nonce=n0&checksum=***" },
        MaskCase { "checksum_first", "ws://h:1/w?checksum=abc&nonce=n0",
            "ws://h:1/w?checksum=***&nonce=n0" },
        MaskCase {
            "empty_checksum", "ws://h:1/w?nonce=n0&checksum=", "ws://h:1/w?nonce=n0&checksum=***" },
        MaskCase {
            "twice", "ws://h:1/w?checksum=a&checksum=b", "ws://h:1/w?checksum=***&checksum=***" },
        MaskCase {
            "no_query", "ws://h:1/websocket/checksum=abc", "ws://h:1/websocket/checksum=abc" },
        MaskCase { "other_item_ending_in_checksum", "ws://h:1/w?xchecksum=abc",
            "ws://h:1/w?xchecksum=abc" },
        MaskCase { "base_url", "ws://h:1/websocket", "ws://h:1/websocket" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
