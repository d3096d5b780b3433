// The hub's network helpers: the peer filter, the hex key reader, JSON responses and the TLS identity.

#include "modules/local_mcp/lan/lan_transport.h"

#include "shared/openssl.h"
#include "shared/text.h"
#include "support/test_support.h"

#include <fmt/format.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kestrin::modules::local_mcp::lan {
namespace {

using shared::json::Json;

TEST(LanTransport, peers_of_the_local_network)
{
    struct Case {
        char const* address;
        bool accepted;
    };
    Case const cases[] = {
        { "127.0.0.0", true }, { "127.255.255.255", true }, { "126.255.255.255", false }, { "128.0.0.0", false },
        { "10.0.0.0", true }, { "10.255.255.255", true }, { "9.255.255.255", false }, { "11.0.0.0", false },
        { "172.16.0.0", true }, { "172.31.255.255", true }, { "172.15.255.255", false }, { "172.32.0.0", false },
        { "192.168.0.0", true }, { "192.168.255.255", true }, { "192.167.255.255", false }, { "192.169.0.0", false },
        { "169.254.0.0", true }, { "169.254.255.255", true }, { "169.253.255.255", false }, { "169.255.0.0", false },
        { "100.64.0.1", false }, { "0.0.0.0", false }, { "255.255.255.255", false }, { "8.8.8.8", false },
        { "::1", false }, { "::ffff:192.168.1.2", false }, { "fe80::1", false }, { "::", false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.address);
        EXPECT_EQ(is_lan(asio::ip::make_address(test.address)), test.accepted);
    }
}

TEST(LanTransport, hex_keys)
{
    std::string const digits = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";
    auto decoded = decode_hex(digits);
    ASSERT_TRUE(decoded);
    EXPECT_EQ((*decoded)[0], 0x00);
    EXPECT_EQ((*decoded)[1], 0x11);
    EXPECT_EQ((*decoded)[15], 0xff);
    EXPECT_EQ((*decoded)[31], 0x78);
    for (std::string const& refused : { digits.substr(0, 63), digits + "0", "A" + digits.substr(1), digits.substr(0, 63) + "g",
             std::string(64, ' '), std::string() }) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(decode_hex(refused));
    }
}

TEST(LanTransport, json_responses_up_to_the_limit)
{
    // A string of n characters is n + 2 bytes of JSON.
    auto const fitting = json_response(Json(std::string(kJsonResponseLimit - 2, 'x')));
    EXPECT_EQ(fitting.result(), http::status::ok);
    EXPECT_EQ(fitting.body().size(), kJsonResponseLimit);
    EXPECT_EQ(fitting[http::field::content_type], "application/json");

    auto const over = json_response(Json(std::string(kJsonResponseLimit - 1, 'x')));
    EXPECT_EQ(over.result(), http::status::payload_too_large);
    EXPECT_TRUE(over.body().empty());
    EXPECT_EQ(over.count(http::field::content_type), 0u);

    EXPECT_EQ(json_response(Json { { "b", 1 }, { "a", "é" } }).body(), R"({"a":"é","b":1})");
}

using shared::openssl::Certificate;

Certificate parse_pem(std::string const& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Certificate certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return certificate;
}

std::string common_name(X509_NAME* name)
{
    char buffer[256] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, buffer, sizeof buffer);
    return buffer;
}

std::string time_text(ASN1_TIME const* time)
{
    std::tm broken {};
    ASN1_TIME_to_tm(time, &broken);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday,
        broken.tm_hour, broken.tm_min, broken.tm_sec);
}

TEST(LanTransport, the_certificate_authority)
{
    auto identity = tls_identity();
    ASSERT_TRUE(identity.has_value()) << identity.error().message;
    auto const& pem = identity->ca_pem;
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));
    auto lines = shared::text::split(pem, '\n');
    for (std::size_t index = 1; index + 3 < lines.size(); ++index)
        EXPECT_EQ(lines[index].size(), 64u) << "line " << index;

    auto ca = parse_pem(pem);
    ASSERT_TRUE(ca);
    EXPECT_EQ(common_name(X509_get_subject_name(ca.get())), "Lumivox Desktop Local MCP");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(ca.get()), X509_get_issuer_name(ca.get())), 0);
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
    EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN));
    EXPECT_EQ(X509_get_extension_flags(ca.get()) & EXFLAG_XKUSAGE, 0u);
    EXPECT_EQ(X509_get_ext_by_NID(ca.get(), NID_subject_alt_name, -1), -1);
    EXPECT_EQ(time_text(X509_get0_notBefore(ca.get())), "1975-01-01 00:00:00");
    EXPECT_EQ(time_text(X509_get0_notAfter(ca.get())), "4096-01-01 00:00:00");
    EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_ecdsa_with_SHA256);
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    ASSERT_TRUE(key);
    char group[64] = {};
    std::size_t group_length = 0;
    EVP_PKEY_get_group_name(key, group, sizeof group, &group_length);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(ca.get(), key), 1);

    auto again = tls_identity();
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->ca_pem, pem);
}

}
}
