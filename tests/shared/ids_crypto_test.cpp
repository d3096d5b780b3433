#include "shared/crypto.h"
#include "shared/ids.h"

#include "support/test_support.h"

#include <regex>

namespace kestrin::shared {
namespace {

TEST(Ids, uuid_v4_has_version_and_variant_bits)
{
    std::regex const shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto id = ids::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_NE(id, ids::uuid_v4());
    auto simple = ids::uuid_v4_simple();
    EXPECT_EQ(simple.size(), 32u);
    EXPECT_TRUE(std::regex_match(*ids::parse_uuid(simple), shape));
}

TEST(Ids, parse_accepts_every_common_form_and_normalizes)
{
    std::string const expected = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    for (char const* form : { "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B8109DAD11D180B400C04FD430C8",
             "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "URN:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8" })
        EXPECT_EQ(ids::parse_uuid(form), expected) << form;
    for (char const* bad : { "", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b8109-dad-11d1-80b4-00c04fd430c8",
             "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "{6ba7b8109dad11d180b400c04fd430c8}" })
        EXPECT_EQ(ids::parse_uuid(bad), std::nullopt) << bad;
}

TEST(Crypto, sha256_and_base64_known_answers)
{
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::base64_encode("foob"), "Zm9vYg==");
    EXPECT_EQ(crypto::base64_decode("Zm9vYg=="), "foob");
    EXPECT_EQ(crypto::base64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(crypto::base64url_decode("-_8"), "\xfb\xff");
    EXPECT_EQ(crypto::base64url_decode("-_8="), "\xfb\xff");
    for (char const* bad : { "Zm9vYg=", "Zm9v!g==", "Zm9vYh==", "Z" })
        EXPECT_EQ(crypto::base64_decode(bad), std::nullopt) << bad;
}

TEST(Crypto, hmac_sha256_known_answers)
{
    auto hex = [](crypto::Sha256Digest const& digest) {
        return crypto::hex_lower(std::string_view(reinterpret_cast<char const*>(digest.data()), digest.size()));
    };
    // RFC 4231, test cases 2 and 6 (a key longer than the block).
    EXPECT_EQ(hex(crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex(crypto::hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Crypto, constant_time_equal)
{
    EXPECT_TRUE(crypto::constant_time_equal("", ""));
    EXPECT_TRUE(crypto::constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(crypto::constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_FALSE(crypto::constant_time_equal("abc", "abcd"));
    EXPECT_FALSE(crypto::constant_time_equal("xbc", "abc"));
}

}
}
