#include "desktop_region/desktop_region.h"

#include "support/test_support.h"

namespace kestrin::desktop_region {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(DesktopRegion, the_provider_is_the_one_of_the_build_region)
{
    // The default build serves "cn"; a build configured for "global" serves "huggingface".
    std::string expected = build_region() == "global" ? "huggingface" : "gitee";
    EXPECT_EQ(provider(), expected);
    EXPECT_EQ(&provider(), &provider());
}

TEST(DesktopRegion, the_built_in_table_describes_both_regions_in_its_field_order)
{
    auto table = shared::json::parse_ordered(region_table_text(), shared::json::DuplicateKeys::Refuse);
    ASSERT_THAT(table, IsOk());
    ASSERT_EQ(table->size(), 2u);
    for (auto const& [region, provider] : { std::pair { "cn", "gitee" }, std::pair { "global", "huggingface" } }) {
        SCOPED_TRACE(region);
        EXPECT_THAT(provider_of(region_table_text(), region), IsOkAndHolds(provider));
        auto const& record = (*table)[region];
        std::vector<std::string> keys;
        for (auto const& [key, value] : record.items()) {
            keys.push_back(key);
            EXPECT_TRUE(value.is_string()) << key;
        }
        EXPECT_THAT(keys, ElementsAre("provider", "identifier", "label", "productName", "applicationStatsSupabaseUrl",
                              "applicationStatsSupabasePublishableKey", "displayName"));
        EXPECT_EQ(record["label"], region);
        EXPECT_EQ(record["displayName"], "Lumivox Desktop");
        EXPECT_THAT(record["applicationStatsSupabaseUrl"].get<std::string>(), StartsWith("https://"));
        EXPECT_THAT(record["applicationStatsSupabasePublishableKey"].get<std::string>(),
            MatchesRegex("sb_publishable_[A-Za-z0-9_]{31}"));
    }
    EXPECT_EQ((*table)["cn"]["identifier"], "com.kestrin.desktop.cn");
    EXPECT_EQ((*table)["global"]["productName"], "Kestrin Desktop Global");
    EXPECT_EQ((*table)["cn"]["applicationStatsSupabaseUrl"], (*table)["global"]["applicationStatsSupabaseUrl"]);
}

TEST(DesktopRegion, a_defective_table_gives_the_text_the_program_stops_with)
{
    struct Case {
        char const* table;
        char const* region;
    } const missing_provider[] = {
        { R"({"cn": {"provider": "gitee"}})", "global" },
        { R"({"cn": "gitee"})", "cn" },
        { R"({"cn": {"label": "cn"}})", "cn" },
        { R"({"cn": {"provider": 7}})", "cn" },
        { R"({"cn": {"provider": null}})", "cn" },
        { R"(["cn"])", "cn" },
    };
    for (auto const& test : missing_provider) {
        SCOPED_TRACE(test.table);
        EXPECT_THAT(provider_of(test.table, test.region), ErrorMessage("region provider"));
    }
    for (auto const* not_json : { "", "{\"cn\": {}", "{\"cn\": {\"provider\": \"gitee\"}} trailing" }) {
        SCOPED_TRACE(not_json);
        EXPECT_THAT(provider_of(not_json, "cn"), ErrorMessage(StartsWith("validated desktop region configuration: ")));
    }
}

TEST(DesktopRegion, space_source_address_follows_the_provider_template_unescaped)
{
    EXPECT_EQ(space_source_url_for("gitee", "owner/Lumivox-app", "abc"), "https://gitee.com/owner/Lumivox-app/tree/abc");
    EXPECT_EQ(space_source_url_for("huggingface", "o w/x", "c"), "https://huggingface.co/spaces/o w/x/tree/c");
    EXPECT_EQ(space_source_url("a/b", "c"), space_source_url_for(provider(), "a/b", "c"));
}

}
}
