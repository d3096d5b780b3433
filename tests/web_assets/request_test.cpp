#include "web_assets/request.h"

#include "fixture_table.h"
#include "web_assets/perfect_hash.h"

namespace kestrin::web_assets {
namespace {

using ::testing::Eq;
using ::testing::Field;
using ::testing::Optional;

struct ResolveCase {
    std::string_view path;
    std::string_view served_key;
};

class ResolveRequest : public ::testing::TestWithParam<ResolveCase> { };

TEST_P(ResolveRequest, serves_the_expected_asset)
{
    auto const& [path, served_key] = GetParam();
    auto table = embedded_web_asset_table();
    auto served = resolve_request(table, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, served_key) << path;
    EXPECT_EQ(served->bytes, testing::fixture_files().at(std::string(served_key))) << path;
}

INSTANTIATE_TEST_SUITE_P(Paths, ResolveRequest,
    ::testing::Values(
        ResolveCase { "", "/index.html" },
        ResolveCase { "/", "/index.html" },
        ResolveCase { "/index.html", "/index.html" },
        ResolveCase { "/assets/app-TEST0001.js", "/assets/app-TEST0001.js" },
        ResolveCase { "assets/app-TEST0001.js", "/assets/app-TEST0001.js" },
        ResolveCase { "/assets/app-TEST0001.js/", "/assets/app-TEST0001.js" },
        // Only one trailing "/" goes, so this names no file.
        ResolveCase { "/assets/app-TEST0001.js//", "/index.html" },
        ResolveCase { "/assets/app%2DTEST0001.js", "/assets/app-TEST0001.js" },
        ResolveCase { "/assets/app%2dTEST0001.js", "/assets/app-TEST0001.js" },
        ResolveCase { "/assets/chunk--dashAB1.js", "/assets/chunk--dashAB1.js" },
        ResolveCase { "/assets/caf%C3%A9%20menu.txt", "/assets/café menu.txt" },
        // Bytes that are not UTF-8 become U+FFFD rather than failing the request.
        ResolveCase { "/assets/bad-%FF.txt", "/assets/bad-\uFFFD.txt" },
        ResolveCase { "/about", "/about.html" },
        ResolveCase { "/docs", "/docs/index.html" },
        ResolveCase { "/docs/", "/docs/index.html" },
        ResolveCase { "/settings", "/index.html" },
        ResolveCase { "/assets/missing-AAAAAAAA.js", "/index.html" },
        ResolveCase { "/assets/100%", "/index.html" },
        ResolveCase { "/../index.html", "/index.html" }));

TEST(RequestKey, decodes_before_adding_the_leading_slash)
{
    EXPECT_EQ(request_key("%2Fassets%2Fapp.js"), "/assets/app.js");
    EXPECT_EQ(request_key("%2F"), "/");
    EXPECT_EQ(request_key("%zz%4"), "/%zz%4");
}

// A table over hand-made streams, so that some of them can be broken.
class HandMadeTable {
public:
    explicit HandMadeTable(std::vector<std::pair<std::string, std::string>> entries)
    {
        for (auto& [key, stored] : entries)
            m_keys.push_back(key);
        auto hash = MUST(build_perfect_hash(m_keys));
        m_displacements = hash.displacements;
        m_slots.resize(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            m_slots[hash.slot_of_key[i]] = AssetSlot { m_keys[i], m_blob.size(), entries[i].second.size() };
            m_blob += entries[i].second;
        }
    }

    WebAssetTable table() const { return WebAssetTable { AssetMap(m_blob, m_slots, m_displacements), {}, {} }; }

private:
    std::vector<std::string> m_keys;
    std::string m_blob;
    std::vector<AssetSlot> m_slots;
    std::vector<std::uint32_t> m_displacements;
};

std::string stored_stream(std::string_view key)
{
    return std::string(*embedded_web_asset_table().entries.find(key));
}

TEST(ResolveRequestWithBrokenStreams, a_broken_stream_falls_back_like_a_missing_file)
{
    auto index = stored_stream("/index.html");
    auto about = stored_stream("/about.html");
    HandMadeTable hand_made({ { "/index.html", index }, { "/about.html", about.substr(0, about.size() - 1) } });
    auto table = hand_made.table();

    EXPECT_EQ(table.lookup("/about.html"), std::nullopt);
    EXPECT_THAT(resolve_request(table, "/about"), Optional(Field(&ServedAsset::key, Eq("/index.html"))));
}

TEST(ResolveRequestWithBrokenStreams, the_request_fails_only_when_the_index_page_fails_too)
{
    auto index = stored_stream("/index.html");
    auto script = stored_stream("/assets/app-TEST0001.js");
    HandMadeTable hand_made({ { "/index.html", index + "trailing" }, { "/assets/app-TEST0001.js", script } });
    auto table = hand_made.table();

    EXPECT_THAT(resolve_request(table, "/assets/app-TEST0001.js"), Optional(Field(&ServedAsset::key, Eq("/assets/app-TEST0001.js"))));
    EXPECT_EQ(resolve_request(table, "/"), std::nullopt);
    EXPECT_EQ(resolve_request(table, "/settings"), std::nullopt);
    EXPECT_EQ(resolve_request(WebAssetTable {}, "/"), std::nullopt);
}

struct ContentTypeCase {
    std::string_view key;
    std::string_view bytes;
    std::string_view type;
};

TEST(ContentType, by_extension_then_by_leading_bytes)
{
    ContentTypeCase const cases[] = {
        { "/index.html", "", "text/html" },
        { "/assets/index-Dt_R7Oou.js", "", "text/javascript" },
        { "/assets/index-Dr3gI4zy.css", "", "text/css" },
        { "/assets/lumivox-studio-CKAIbT_0.glb", "", "model/gltf-binary" },
        { "/assets/lumivox-preview-BfrPJuv_.stl", "", "model/stl" },
        { "/assets/look-BhaH9r9w.pcm", "", "application/octet-stream" },
        { "/assets/standby_start--tpHbFUT.gif", "", "image/gif" },
        { "/assets/x.webp", "", "image/webp" },
        { "/assets/x.svg", "", "image/svg+xml" },
        { "/assets/SHOUT.PNG", "", "image/png" },
        { "/assets/picture", "\x89PNG\r\n\x1a\n....", "image/png" },
        { "/v1.2/model", "glTF\x02\0\0\0", "model/gltf-binary" },
        { "/v1.2/readme", "plain words", "application/octet-stream" },
        { "/assets/x.unknown", "", "application/octet-stream" },
    };
    for (auto const& [key, bytes, type] : cases)
        EXPECT_EQ(content_type(key, bytes), type) << key;
}

}
}
