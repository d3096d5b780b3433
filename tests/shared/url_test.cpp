#include "shared/url.h"

#include "support/test_support.h"

namespace kestrin::shared::url {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;

struct Accepted {
    char const* input;
    char const* href;
};

class AcceptedUrl : public ::testing::TestWithParam<Accepted> { };

TEST_P(AcceptedUrl, serialises_to_its_normalised_form)
{
    auto url = Url::parse(GetParam().input);
    ASSERT_THAT(url, IsOk()) << GetParam().input;
    EXPECT_EQ(url->href(), GetParam().href);
    // A normalised URL reads back as itself.
    auto again = Url::parse(url->href());
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(Table, AcceptedUrl,
    ::testing::Values(
        Accepted { "http://example.com", "http://example.com/" },
        Accepted { "HTTPS://EXAMPLE.COM/Path", "https://example.com/Path" },
        Accepted { " \t http://example.com/a \n", "http://example.com/a" },
        Accepted { "http://exa\tmple.com/\na", "http://example.com/a" },
        Accepted { "http://example.com:80/", "http://example.com/" },
        Accepted { "https://example.com:443/x", "https://example.com/x" },
        Accepted { "http://example.com:0080", "http://example.com/" },
        Accepted { "http://example.com:8080", "http://example.com:8080/" },
        Accepted { "http://example.com:/x", "http://example.com/x" },
        Accepted { "ftp://example.com:21/x", "ftp://example.com/x" },
        Accepted { "http://user:pa ss@example.com/", "http://user:pa%20ss@example.com/" },
        Accepted { "http://a@b@example.com/", "http://a%40b@example.com/" },
        Accepted { "http://:secret@example.com/", "http://:secret@example.com/" },
        Accepted { "http://example.com/a/./b/../c", "http://example.com/a/c" },
        Accepted { "http://example.com/a/%2e%2E/b", "http://example.com/b" },
        Accepted { "http://example.com/a/..", "http://example.com/" },
        Accepted { "http://example.com/../../x", "http://example.com/x" },
        Accepted { "http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f" },
        Accepted { "http://example.com/{x}`<y>", "http://example.com/%7Bx%7D%60%3Cy%3E" },
        Accepted { "http://example.com/?q='x'", "http://example.com/?q=%27x%27" },
        Accepted { "foo://example.com/?q='x'", "foo://example.com/?q='x'" },
        Accepted { "http://example.com/\xC3\xBC?\xC3\xBC#\xC3\xBC", "http://example.com/%C3%BC?%C3%BC#%C3%BC" },
        Accepted { "http://example.com/%20kept%zz", "http://example.com/%20kept%zz" },
        Accepted { "http://B\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/" },
        Accepted { "http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "http://ex.com/" },
        Accepted { "http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/" },
        Accepted { "http://%41.com/", "http://a.com/" },
        Accepted { "http://a_b.example./", "http://a_b.example./" },
        Accepted { "http://0x7f.1/", "http://127.0.0.1/" },
        Accepted { "http://2130706433/", "http://127.0.0.1/" },
        Accepted { "http://0177.0.0.1/", "http://127.0.0.1/" },
        Accepted { "http://192.168.0.1./", "http://192.168.0.1/" },
        Accepted { "http://[0:0:0:0:0:0:0:1]/", "http://[::1]/" },
        Accepted { "http://[::FFFF:192.168.0.1]:8080/", "http://[::ffff:c0a8:1]:8080/" },
        Accepted { "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/" },
        Accepted { "http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/" },
        Accepted { "http://[1:2:3:4:5:6:7:0]/", "http://[1:2:3:4:5:6:7:0]/" },
        Accepted { "http:example.com/x", "http://example.com/x" },
        Accepted { "http:\\\\example.com\\a\\b", "http://example.com/a/b" },
        Accepted { "http://example.com#", "http://example.com/#" },
        Accepted { "http://example.com?", "http://example.com/?" },
        Accepted { "mailto:someone@example.com", "mailto:someone@example.com" },
        Accepted { "javascript:alert(1)", "javascript:alert(1)" },
        Accepted { "data:text/plain,Hi There", "data:text/plain,Hi There" },
        Accepted { "file:///etc/passwd", "file:///etc/passwd" },
        Accepted { "file://localhost/etc", "file:///etc" },
        Accepted { "file:c:\\x\\..\\..\\y", "file:///c:/y" },
        Accepted { "foo://HOST/x", "foo://HOST/x" },
        Accepted { "foo:///x", "foo:///x" },
        Accepted { "web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/" }));

struct Refused {
    char const* input;
    char const* message;
};

class RefusedUrl : public ::testing::TestWithParam<Refused> { };

TEST_P(RefusedUrl, fails_with_the_parser_text)
{
    EXPECT_THAT(Url::parse(GetParam().input), ErrorMessage(std::string(GetParam().message))) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedUrl,
    ::testing::Values(
        Refused { "", "relative URL without a base" },
        Refused { "example.com", "relative URL without a base" },
        Refused { "/path", "relative URL without a base" },
        Refused { "//example.com/", "relative URL without a base" },
        Refused { "1http://example.com/", "relative URL without a base" },
        Refused { "http://", "empty host" },
        Refused { "http:///", "empty host" },
        Refused { "https://?", "empty host" },
        Refused { "http://:80/", "empty host" },
        Refused { "http://user@/", "empty host" },
        Refused { "foo://:1/", "empty host" },
        Refused { "http://example.com:65536/", "invalid port number" },
        Refused { "http://example.com:8a/", "invalid port number" },
        Refused { "http://example.com:-1/", "invalid port number" },
        Refused { "http://256.0.0.1/", "invalid IPv4 address" },
        Refused { "http://1.2.3.4.5/", "invalid IPv4 address" },
        Refused { "http://0x100000000/", "invalid IPv4 address" },
        Refused { "http://example.09/", "invalid IPv4 address" },
        Refused { "http://[::1/", "invalid IPv6 address" },
        Refused { "http://[::1]x/", "invalid IPv6 address" },
        Refused { "http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address" },
        Refused { "http://[::1::2]/", "invalid IPv6 address" },
        Refused { "http://[1.2.3.4]/", "invalid IPv6 address" },
        Refused { "http://[::256.0.0.1]/", "invalid IPv6 address" },
        Refused { "http://exa mple.com/", "invalid domain character" },
        Refused { "http://exa%20mple.com/", "invalid domain character" },
        Refused { "http://a<b/", "invalid domain character" },
        Refused { "http://ex%ample.com/", "invalid domain character" },
        Refused { "foo://exa mple/", "invalid domain character" },
        Refused { "http://xn--a.com/", "invalid international domain name" },
        Refused { "http://\xC2\xAD/", "invalid international domain name" },
        Refused { "http://a\xE2\x80\x8D" "b.com/", "invalid international domain name" },
        Refused { "http://ex%FFample.com/", "invalid international domain name" }));

TEST(Url, components_of_a_full_url)
{
    auto url = Url::parse("HTTPS://us%65r:p%40ss@Example.COM:8443/a/b?x=1&y#frag");
    ASSERT_THAT(url, IsOk());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_TRUE(url->is_special());
    EXPECT_EQ(url->username(), "us%65r");
    EXPECT_EQ(url->password(), "p%40ss");
    EXPECT_EQ(url->host(), "example.com");
    EXPECT_EQ(url->host_kind(), HostKind::Domain);
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query(), "x=1&y");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_FALSE(url->has_opaque_path());
}

TEST(Url, default_ports_are_dropped_but_still_known)
{
    auto url = Url::parse("https://example.com:443/");
    ASSERT_THAT(url, IsOk());
    EXPECT_EQ(url->port(), std::nullopt);
    EXPECT_EQ(url->port_or_default(), 443);
}

TEST(Url, urls_without_a_host_keep_an_opaque_path)
{
    auto url = Url::parse("mailto:Someone@Example.com?subject=hi");
    ASSERT_THAT(url, IsOk());
    EXPECT_EQ(url->host(), std::nullopt);
    EXPECT_TRUE(url->has_opaque_path());
    EXPECT_EQ(url->path(), "Someone@Example.com");
    EXPECT_EQ(url->query(), "subject=hi");
}

TEST(Url, host_kinds)
{
    struct Case {
        char const* input;
        HostKind kind;
        char const* host;
    };
    for (auto const& [input, kind, host] : {
             Case { "http://10.0.0.1/", HostKind::Ipv4, "10.0.0.1" },
             Case { "http://[::1]/", HostKind::Ipv6, "[::1]" },
             Case { "foo://Opaque%41/", HostKind::Opaque, "Opaque%41" },
             Case { "file:///x", HostKind::Empty, "" },
         }) {
        auto url = Url::parse(input);
        ASSERT_THAT(url, IsOk()) << input;
        EXPECT_EQ(url->host_kind(), kind) << input;
        EXPECT_EQ(url->host(), host) << input;
    }
}

}
}
