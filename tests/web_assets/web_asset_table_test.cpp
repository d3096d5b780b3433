#include "web_assets/web_asset_table.h"

#include "fixture_table.h"
#include "web_assets/perfect_hash.h"

#include <algorithm>
#include <fmt/format.h>

namespace kestrin::web_assets {
namespace {

using ::testing::Eq;
using ::testing::Optional;
using ::testing::UnorderedElementsAreArray;
using testing::fixture_files;

TEST(WebAssetTable, every_file_of_the_distribution_comes_back_byte_for_byte)
{
    auto table = embedded_web_asset_table();
    auto files = fixture_files();

    std::vector<std::string> listed;
    for (auto const& asset : table.list())
        listed.emplace_back(asset.key);
    std::vector<std::string> expected_keys;
    for (auto const& [key, content] : files)
        expected_keys.push_back(key);
    EXPECT_THAT(listed, UnorderedElementsAreArray(expected_keys));

    for (auto const& [key, content] : files)
        EXPECT_THAT(table.lookup(key), Optional(Eq(content))) << key;
}

TEST(WebAssetTable, an_empty_file_is_an_entry_not_a_missing_one)
{
    EXPECT_THAT(embedded_web_asset_table().lookup("/assets/empty-Empty001.txt"), Optional(Eq("")));
}

TEST(WebAssetTable, a_file_stored_larger_than_its_content_comes_back_at_its_exact_size)
{
    auto table = embedded_web_asset_table();
    auto content = fixture_files().at("/assets/noise-Rnd00001.png");
    auto stored = table.entries.find("/assets/noise-Rnd00001.png");
    ASSERT_TRUE(stored);
    ASSERT_GT(stored->size(), content.size()) << "the fixture no longer shows the case";

    EXPECT_THAT(table.lookup("/assets/noise-Rnd00001.png"), Optional(Eq(content)));
}

TEST(WebAssetTable, every_stream_declares_a_22_bit_window)
{
    // The first bits of a brotli stream: 1, then the window size minus 17 in three bits (22 gives 0b1011).
    for (auto const& asset : embedded_web_asset_table().list()) {
        ASSERT_FALSE(asset.stored.empty()) << asset.key;
        EXPECT_EQ(static_cast<unsigned char>(asset.stored[0]) & 0x0f, 0x0b) << asset.key;
    }
}

TEST(WebAssetTable, script_hashes_hold_one_hash_per_script_over_its_content)
{
    auto table = embedded_web_asset_table();
    std::vector<std::string> expected;
    for (auto const& [key, content] : fixture_files()) {
        if (key.ends_with(".js"))
            expected.push_back(script_hash(content));
    }
    ASSERT_EQ(expected.size(), 2u);

    std::vector<std::string> hashes;
    for (auto const& hash : table.script_hashes) {
        EXPECT_EQ(hash.kind, HashKind::Script);
        EXPECT_EQ(hash.value.size(), 53u);
        hashes.emplace_back(hash.value);
    }
    EXPECT_THAT(hashes, UnorderedElementsAreArray(expected));
    EXPECT_TRUE(table.page_hashes.empty());
    EXPECT_EQ(table.hashes_for_page("/index.html"), std::vector<CspHash>(table.script_hashes.begin(), table.script_hashes.end()));
}

TEST(WebAssetTable, script_hash_is_the_quoted_base64_sha256)
{
    EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(WebAssetTable, hashes_for_page_adds_the_page_s_own_hashes)
{
    static constexpr CspHash kScripts[] = { { HashKind::Script, "'sha256-a'" } };
    static constexpr CspHash kInline[] = { { HashKind::Script, "'sha256-b'" } };
    static constexpr PageHashes kPages[] = { { "/about.html", kInline } };
    WebAssetTable table { AssetMap(), kScripts, kPages };

    EXPECT_EQ(table.hashes_for_page("/about.html"), (std::vector<CspHash> { kScripts[0], kInline[0] }));
    EXPECT_EQ(table.hashes_for_page("/index.html"), (std::vector<CspHash> { kScripts[0] }));
}

TEST(Decompress, refuses_truncated_and_padded_streams)
{
    auto good = std::string(*embedded_web_asset_table().entries.find("/assets/mesh-Mesh0001.stl"));
    ASSERT_TRUE(decompress(good));

    EXPECT_EQ(decompress(good.substr(0, good.size() / 2)), std::nullopt);
    EXPECT_EQ(decompress(good + "x"), std::nullopt);
    EXPECT_EQ(decompress(""), std::nullopt);
}

TEST(PerfectHash, gives_every_key_its_own_slot_and_finds_it_again)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i)
        keys.push_back(fmt::format("/assets/file-{}.png", i));
    auto hash = MUST(build_perfect_hash(keys));

    EXPECT_EQ(hash.displacements.size(), 200u);
    auto slots = hash.slot_of_key;
    std::ranges::sort(slots);
    EXPECT_EQ(std::ranges::adjacent_find(slots), slots.end());
    EXPECT_EQ(slots.back(), keys.size() - 1);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto bucket = bucket_of(keys[i], hash.displacements.size());
        EXPECT_EQ(slot_of(keys[i], hash.displacements[bucket], keys.size()), hash.slot_of_key[i]);
    }
}

TEST(PerfectHash, refuses_a_repeated_key)
{
    std::vector<std::string> keys { "/a", "/b", "/a" };
    EXPECT_THAT(build_perfect_hash(keys), kestrin::testing::ErrorMessage("duplicate asset key /a"));
}

}
}
