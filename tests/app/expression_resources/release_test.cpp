#include "app/expression_resources/release.h"

#include "app/expression_resources/catalog.h"
#include "release_server.h"

namespace kestrin::app::expression_resources {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using testing::ReleaseServer;

constexpr char kRefused[] = "：资源重定向超出区域下载范围";

TEST(VersionBase, version_texts_at_their_edges)
{
    auto region = ReleaseRegion::cn("dl.test");
    for (std::string valid : { "v1.2.3", "v01.2.3", "v4294967295.0.0", "v0.0.0", "v00000000004294967295.1.1" }) {
        SCOPED_TRACE(valid);
        EXPECT_THAT(version_base(valid, region), IsOkAndHolds("https://dl.test/Lumivox/sd/" + valid));
    }
    for (std::string invalid : { "V1.2.3", "v1.2", "v1.2.3.4", "v1..3", "v+1.2.3", "v1.2.3-beta", "v4294967296.0.0", "", "v", "1.2.3", "v1.2.", "v-1.2.3", "v1.2.3 " }) {
        SCOPED_TRACE(invalid);
        EXPECT_THAT(version_base(invalid, region), ErrorMessage("资源版本号无效"));
    }
}

TEST(ReleaseRegion, both_regions_name_their_documents)
{
    auto cn = ReleaseRegion::cn("dl.test");
    EXPECT_EQ(cn.pointer_url(), "https://dl.test/Lumivox/sd/latest.json");
    EXPECT_EQ(cn.gif_directory("v1.0.0"), "https://dl.test/Lumivox/sd/v1.0.0/mobile/gif/");
    ReleaseRegion global;
    global.kind = ReleaseRegion::Kind::Global;
    global.api_host = "api.test";
    global.web_host = "web.test";
    global.raw_host = "raw.test";
    global.asset_hosts = { "assets1.test", "assets2.test" };
    global.organisation = "org";
    global.repository = "packs";
    EXPECT_EQ(global.pointer_url(), "https://api.test/repos/org/packs/releases/latest");
    EXPECT_EQ(MUST(version_base("v1.0.0", global)), "https://web.test/org/packs/releases/download/v1.0.0");
    EXPECT_EQ(global.gif_directory("v1.0.0"), "https://raw.test/org/packs/v1.0.0/official/mobile/gif/");
    EXPECT_EQ(global.pointer_version_key(), "tag_name");
    EXPECT_TRUE(global.allows_redirect(MUST(shared::url::Url::parse("https://assets2.test/any/path")), 2));
    EXPECT_FALSE(global.allows_redirect(MUST(shared::url::Url::parse("https://web.test/org/packs")), 2));
}

class Downloads : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Json routes = {
            { "/Lumivox/sd/final", { { "body", "done" } } },
            { "/Lumivox/sd/exact", { { "body_size", 1000 } } },
            { "/Lumivox/sd/declared", { { "body_size", 1001 } } },
            { "/Lumivox/sd/chunked", { { "body_size", 5000 }, { "framing", "chunked" }, { "chunk_size", 100 } } },
            { "/Lumivox/sd/missing", { { "status", 404 } } },
            { "/Lumivox/sd/five", { { "body", "12345" } } },
            { "/Lumivox/sd/json", { { "body", R"({"a": [1]})" } } },
            { "/Lumivox/sd/not-json", { { "body", "{" } } },
            { "/Lumivox/sd/to-http", { { "redirect", "http://dl.test/Lumivox/sd/final" } } },
            { "/Lumivox/sd/to-port", { { "redirect", "https://dl.test:8443/Lumivox/sd/final" } } },
            { "/Lumivox/sd/to-default-port", { { "redirect", "https://dl.test:443/Lumivox/sd/final" } } },
            { "/Lumivox/sd/to-user", { { "redirect", "https://user@dl.test/Lumivox/sd/final" } } },
            { "/Lumivox/sd/to-outside", { { "redirect", "https://dl.test/Lumivox/other/final" } } },
            { "/Lumivox/sd/to-dots", { { "redirect", "https://dl.test/Lumivox/sd/../other/final" } } },
            { "/Lumivox/sd/to-other-host", { { "redirect", "https://other.test/Lumivox/sd/final" } } },
        };
        // hop0 → hop1 → ... → hop4 → final.
        for (int hop = 0; hop < 5; ++hop) {
            auto next = hop == 4 ? std::string("final") : "hop" + std::to_string(hop + 1);
            routes["/Lumivox/sd/hop" + std::to_string(hop)] = { { "redirect", "https://dl.test/Lumivox/sd/" + next } };
        }
        s_server = ReleaseServer::start(routes);
    }
    static void TearDownTestSuite() { s_server.reset(); }

    static shared::http::Client client()
    {
        auto settings = s_server->settings();
        return MUST(regional_client(settings.region, settings.client_options));
    }
    static std::string url(std::string const& name) { return "https://dl.test/Lumivox/sd/" + name; }

    static inline std::unique_ptr<ReleaseServer> s_server;
};

TEST_F(Downloads, redirects_stay_inside_the_region_and_within_four_hops)
{
    EXPECT_THAT(download_limited(client(), url("hop1"), 100), IsOkAndHolds("done"));
    EXPECT_THAT(download_limited(client(), url("to-default-port"), 100), IsOkAndHolds("done"));
    EXPECT_THAT(download_limited(client(), url("hop0"), 100),
        ErrorMessage("error following redirect for url (https://dl.test/Lumivox/sd/hop4)" + std::string(kRefused)));
    for (std::string refused : { "to-http", "to-port", "to-user", "to-outside", "to-dots", "to-other-host" }) {
        SCOPED_TRACE(refused);
        EXPECT_THAT(download_limited(client(), url(refused), 100),
            ErrorMessage("error following redirect for url (" + url(refused) + ")" + kRefused));
    }
}

TEST_F(Downloads, bodies_over_the_limit_are_refused_whether_declared_or_streamed)
{
    EXPECT_THAT(download_limited(client(), url("exact"), 1000), IsOkAndHolds(std::string(1000, 'x')));
    EXPECT_THAT(download_limited(client(), url("declared"), 1000), ErrorMessage("资源超过下载大小限制"));
    EXPECT_THAT(download_limited(client(), url("chunked"), 1000), ErrorMessage("资源超过下载大小限制"));
    EXPECT_THAT(download_limited(client(), url("missing"), 1000),
        ErrorMessage("HTTP status client error (404 Not Found) for url (https://dl.test/Lumivox/sd/missing)"));
}

TEST_F(Downloads, json_documents_are_parsed)
{
    EXPECT_THAT(fetch_json(client(), url("json")), IsOkAndHolds(Json { { "a", { 1 } } }));
    EXPECT_THAT(fetch_json(client(), url("not-json")), ErrorMessage(HasSubstr("parse error")));
}

TEST_F(Downloads, verified_downloads_check_size_and_digest)
{
    auto const digest = sha256_hex("12345");
    struct Case {
        std::string name;
        Json size;
        Json digest;
        std::string route;
        std::string expected; // empty: the body comes back
    };
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (auto const& test : std::vector<Case> {
             { "right", 5, digest, "five", "" },
             { "size_zero", 0, digest, "five", "资源大小无效" },
             { "size_as_text", "5", digest, "five", "资源大小无效" },
             { "size_missing", nullptr, digest, "five", "资源大小无效" },
             { "size_over_the_limit", 11, digest, "five", "资源大小无效" },
             { "body_one_byte_long", 4, sha256_hex("1234"), "five", "资源超过下载大小限制" },
             { "body_one_byte_short", 6, digest, "five", "资源大小或 SHA-256 校验失败" },
             { "upper_case_digest", 5, upper, "five", "资源大小或 SHA-256 校验失败" },
             { "digest_missing", 5, nullptr, "five", "资源大小或 SHA-256 校验失败" },
         }) {
        SCOPED_TRACE(test.name);
        auto result = download_verified(client(), url(test.route), test.size, test.digest, 10);
        if (test.expected.empty())
            EXPECT_THAT(result, IsOkAndHolds("12345"));
        else
            EXPECT_THAT(result, ErrorMessage(test.expected));
    }
}

TEST_F(Downloads, a_certificate_from_another_ca_is_not_trusted)
{
    auto other = ReleaseServer::start(Json::object());
    auto settings = s_server->settings();
    settings.client_options.ca_file = other->settings().client_options.ca_file;
    auto untrusting = MUST(regional_client(settings.region, settings.client_options));
    EXPECT_THAT(download_limited(untrusting, url("final"), 100), ErrorMessage("error sending request for url (" + url("final") + ")"));
}

TEST(RegionAssetUrl, url_wins_over_the_region_key)
{
    auto region = ReleaseRegion::cn("dl.test");
    std::string const expected = "https://dl.test/Lumivox/sd/v1.0.0/a.tar.gz";
    struct Case {
        Json entry;
        bool matches;
    };
    for (auto const& [entry, matches] : std::vector<Case> {
             { { { "url", expected }, { "dez_url", "https://elsewhere/" } }, true },
             { { { "dez_url", expected } }, true },
             { { { "url", "https://elsewhere/" }, { "dez_url", expected } }, false },
             { { { "github_url", expected } }, false },
             { { { "url", nullptr }, { "dez_url", expected } }, false },
             { { { "url", expected + "/" } }, false },
             { Json(nullptr), false },
             { Json::array({ expected }), false },
         }) {
        SCOPED_TRACE(entry.dump());
        auto result = region_asset_url(region, entry, expected);
        if (matches)
            EXPECT_THAT(result, IsOk());
        else
            EXPECT_THAT(result, ErrorMessage("资源地址与发行区域或版本不匹配"));
    }
}

}
}
