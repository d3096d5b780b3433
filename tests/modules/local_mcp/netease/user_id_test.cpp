// The signed-in user's id, read from the application's key-value store below a scratch home directory. The
// stores are built here record by record; the property lists inside them are made by Python's plistlib.

#include "modules/local_mcp/netease/playlists.h"

#include "modules/local_mcp/netease/store_builder.h"
#include "support/test_support.h"

namespace kestrin::modules::local_mcp::netease {
namespace {

using kestrin::testing::ErrorIs;
using kestrin::testing::IsOkAndHolds;
using kestrin::testing::TempDir;

constexpr char kSignInRequired[] = "netease_playlist_sign_in_required";

std::string user_info(std::uint64_t id)
{
    return binary_plist("{'userId': " + std::to_string(id) + "}");
}

ErrorOr<std::uint64_t> lookup(TempDir const& home, std::string const& file_bytes)
{
    kestrin::testing::write_file(home / "Library/Application Support/com.netease.163music/Documents/storage/mmkv.default", file_bytes);
    Context context;
    context.home = [path = home.path()] { return std::optional(path); };
    return signed_in_user_id(context);
}

TEST(SignedInUser, the_last_user_info_record_wins)
{
    TempDir home;
    auto two = record("other", "x") + record("userInfo", user_info(111)) + record("userInfo", user_info(222));
    EXPECT_THAT(lookup(home, store(two)), IsOkAndHolds(222u));
    EXPECT_THAT(lookup(home, store(two + record("userInfo", ""))), ErrorIs(kSignInRequired, kSignInRequired));
}

TEST(SignedInUser, store_layout_cases)
{
    auto const plist = user_info(4321);
    struct Case {
        std::string name;
        std::string file;
        std::optional<std::uint64_t> expected;
    };
    std::string overlong_varint(11, '\x81');
    Case const cases[] = {
        { "magic after 3 bytes of prefix", store(record("userInfo", "abc" + plist)), 4321 },
        { "magic at offset 15", store(record("userInfo", std::string(15, 'p') + plist)), 4321 },
        { "magic at offset 16", store(record("userInfo", std::string(16, 'p') + plist)), std::nullopt },
        { "a value too short for the magic", store(record("userInfo", "bplist0")), std::nullopt },
        { "an overlong key length", store(record("userInfo", plist) + overlong_varint), std::nullopt },
        { "a key length of 0 ends the scan", store(record("userInfo", plist) + varint(0) + record("userInfo", user_info(9))), 4321 },
        { "a key length of 1025 ends the scan", store(record("userInfo", plist) + record(std::string(1025, 'k'), "v") + record("userInfo", user_info(9))), 4321 },
        { "a key length of 1024 is read", store(record(std::string(1024, 'k'), "v") + record("userInfo", plist)), 4321 },
        { "a varint running past the file", store(record("userInfo", plist) + "\x85"), std::nullopt },
        { "a value beyond the used length ends the scan", store(record("userInfo", plist)).substr(0, 40), std::nullopt },
        { "fewer than 8 bytes", std::string("\x05\0\0\0", 4), std::nullopt },
        { "a used length that leaves no record", std::string("\x04\0\0\0\0\0\0\0\x08userInfo", 17), std::nullopt },
        { "no user record", store(record("other", plist)), std::nullopt },
    };
    for (auto const& c : cases) {
        auto result = user_id_from_store(c.file);
        if (c.expected)
            EXPECT_THAT(result, IsOkAndHolds(*c.expected)) << c.name;
        else
            EXPECT_THAT(result, ErrorIs(kSignInRequired, kSignInRequired)) << c.name;
    }
}

TEST(SignedInUser, property_list_cases)
{
    std::string const archive_head = "{'$archiver': 'NSKeyedArchiver', '$version': 100000, ";
    struct Case {
        std::string name;
        std::string expression;
        std::optional<std::uint64_t> expected;
    };
    Case const cases[] = {
        { "a plain userId number", "{'userId': 98765}", 98765 },
        { "a plain userId text", "{'userId': '98765'}", 98765 },
        { "a keyed archive with spaces around the digits",
            archive_head + "'$top': {'root': UID(1)}, '$objects': ['$null', {'userId': UID(2)}, ' 12345 ']}", 12345 },
        { "a keyed archive with the id in the root object",
            archive_head + "'$top': {'root': UID(1)}, '$objects': ['$null', {'userId': 555}]}", 555 },
        { "a keyed archive dictionary with NS.keys",
            archive_head + "'$top': {'root': UID(1)}, '$objects': ['$null', {'NS.keys': [UID(2), UID(3)], 'NS.objects': [UID(4), UID(5)]}, 'name', 'userId', 'Ann', 777]}", 777 },
        { "a leading zero", archive_head + "'$top': {'root': UID(1)}, '$objects': ['$null', {'userId': UID(2)}, '007']}", std::nullopt },
        { "zero", archive_head + "'$top': {'root': UID(1)}, '$objects': ['$null', {'userId': UID(2)}, '0']}", std::nullopt },
        { "a root UID out of range", archive_head + "'$top': {'root': UID(9)}, '$objects': ['$null', {'userId': 5}]}", std::nullopt },
        { "a userId UID out of range", archive_head + "'$top': {'root': UID(1)}, '$objects': ['$null', {'userId': UID(7)}]}", std::nullopt },
        { "a top-level array", "[{'userId': 5}]", std::nullopt },
    };
    for (auto const& c : cases) {
        auto result = user_id_from_store(store(record("userInfo", binary_plist(c.expression))));
        if (c.expected)
            EXPECT_THAT(result, IsOkAndHolds(*c.expected)) << c.name;
        else
            EXPECT_THAT(result, ErrorIs(kSignInRequired, kSignInRequired)) << c.name;
    }
    EXPECT_THAT(user_id_from_store(store(record("userInfo", "bplist00garbage"))), ErrorIs(kSignInRequired, kSignInRequired));
}

TEST(SignedInUser, the_file_must_be_a_regular_file_of_at_most_4_mib)
{
    TempDir home;
    auto records = record("userInfo", user_info(31));
    // The padding record's value length takes 4 bytes; its key 4 more.
    auto at_cap = store(records + record("pad", std::string(0x400000 - 8 - records.size() - 8, 'z')));
    ASSERT_EQ(at_cap.size(), 0x400000u);
    EXPECT_THAT(lookup(home, at_cap), IsOkAndHolds(31u));
    EXPECT_THAT(lookup(home, at_cap + "z"), ErrorIs(kSignInRequired, kSignInRequired));

    TempDir directory_home;
    std::filesystem::create_directories(directory_home / "Library/Application Support/com.netease.163music/Documents/storage/mmkv.default");
    Context context;
    context.home = [path = directory_home.path()] { return std::optional(path); };
    EXPECT_THAT(signed_in_user_id(context), ErrorIs(kSignInRequired, kSignInRequired));
    context.home = [] { return std::optional<std::filesystem::path>(); };
    EXPECT_THAT(signed_in_user_id(context), ErrorIs(kSignInRequired, kSignInRequired));
}

TEST(NeteaseIds, the_positive_id_rule)
{
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> expected;
    };
    Case const cases[] = {
        { "1", 1 },
        { "18446744073709551615", 18446744073709551615ull },
        { "18446744073709551616", std::nullopt },
        { "0", std::nullopt },
        { "007", std::nullopt },
        { "+5", std::nullopt },
        { " 5", std::nullopt },
        { "", std::nullopt },
        { "5a", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_positive_id(c.text), c.expected) << c.text;

    using shared::json::Json;
    EXPECT_EQ(json_positive_id(Json(" 12\u3000")), 12u); // trimmed of Unicode white space
    EXPECT_EQ(json_positive_id(Json(12)), 12u);
    EXPECT_EQ(json_positive_id(Json(0)), std::nullopt);
    EXPECT_EQ(json_positive_id(Json(-3)), std::nullopt);
    EXPECT_EQ(json_positive_id(Json(1.5)), std::nullopt);
    EXPECT_EQ(json_positive_id(Json(true)), std::nullopt);
    EXPECT_EQ(json_positive_id(Json()), std::nullopt);
}

}
}
