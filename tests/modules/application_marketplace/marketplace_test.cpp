#include "modules/application_marketplace/marketplace.h"

#include "desktop_region/desktop_region.h"
#include "modules/distribution/fake_sidecar.h"
#include "shared/log.h"
#include "support/test_support.h"

namespace kestrin::modules::application_marketplace {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::emit;
using kestrin::testing::FakeSidecar;
using kestrin::testing::IsOk;
using kestrin::testing::result_line;
using nlohmann::json;
using namespace std::chrono_literals;

std::string const kCommit = "0123456789abcdef0123456789abcdef01234567";

json catalogue(std::string const& catalog_commit = kCommit)
{
    auto space = std::string("owner/Lumivox-app");
    json app = { { "space_id", space }, { "commit", kCommit }, { "source_url", desktop_region::space_source_url(space, kCommit) },
        { "schema_version", 3 }, { "id", "app" }, { "name", "App" }, { "version", "1" }, { "requires_lumivox", "1" },
        { "dependencies", json::array() }, { "supported_host_platforms", json::array({ "macos" }) }, { "description", "" }, { "author", "" },
        { "icon", "" }, { "compatible", true }, { "host_compatible", true } };
    return { { "catalog_commit", catalog_commit }, { "applications", json::array({ app }) } };
}

// The sidecar's answer line with the catalogue above, its application requiring firmware nested `depth` arrays deep.
std::string catalogue_line_requiring_nested_firmware(std::size_t depth)
{
    auto line = result_line(catalogue()).dump();
    auto const app = line.find(R"([{"author")");
    line.insert(app + 2, R"("requires_firmware":)" + std::string(depth, '[') + std::string(depth, ']') + ",");
    return line + "\n";
}

class Marketplace : public ::testing::Test {
protected:
    void write_cache(std::string const& text) const { kestrin::testing::write_file(paths.marketplace_cache(), text); }

    FakeSidecar fake;
    fs::path data = fake.scratch() / "data";
    ApplicationStorePaths paths { data };
};

TEST_F(Marketplace, cache_reader_refuses_what_it_cannot_trust)
{
    auto code_of = [&] {
        auto read = read_application_marketplace_cache(paths);
        return read ? std::string("ok") : read.error().code;
    };
    EXPECT_EQ(code_of(), "marketplace_cache_missing");
    EXPECT_EQ(read_application_marketplace_cache(paths).error().message, "应用广场缓存不可用");

    auto valid = catalogue().dump(2);
    write_cache(valid + std::string(kCacheLimit - valid.size(), ' '));
    EXPECT_EQ(code_of(), "ok") << "exactly the limit";
    write_cache(valid + std::string(kCacheLimit - valid.size() + 1, ' '));
    EXPECT_EQ(code_of(), "marketplace_cache_invalid") << "one byte over";

    write_cache("{\"catalog_commit\": \"" + kCommit + "\", \"catalog_commit\": \"" + kCommit + "\", \"applications\": []}");
    EXPECT_EQ(code_of(), "marketplace_cache_invalid") << "repeated key";
    write_cache(valid + " trailing");
    EXPECT_EQ(code_of(), "marketplace_cache_invalid");
    write_cache(catalogue("short").dump());
    EXPECT_EQ(code_of(), "distribution_output_invalid") << "read but not valid";

    fs::remove(paths.marketplace_cache());
    kestrin::testing::write_file(data / "elsewhere.json", valid);
    fs::create_symlink(data / "elsewhere.json", paths.marketplace_cache());
    EXPECT_EQ(code_of(), "marketplace_cache_invalid") << "a link";
    EXPECT_FALSE(application_install_is_official(paths, "owner/Lumivox-app", kCommit));
    fs::remove(paths.marketplace_cache());
    fs::create_directories(paths.marketplace_cache());
    EXPECT_EQ(code_of(), "marketplace_cache_invalid") << "a directory";
}

TEST_F(Marketplace, install_check_matches_space_and_commit_exactly)
{
    write_cache(catalogue().dump());
    EXPECT_TRUE(application_install_is_official(paths, "owner/Lumivox-app", kCommit));
    EXPECT_FALSE(application_install_is_official(paths, "owner/Lumivox-app", "f" + kCommit.substr(1)));
    auto upper = kCommit;
    upper[10] = 'A';
    EXPECT_FALSE(application_install_is_official(paths, "owner/Lumivox-app", upper));
    EXPECT_FALSE(application_install_is_official(paths, "owner/Lumivox-other", kCommit));
}

TEST_F(Marketplace, a_hung_sidecar_times_out_and_the_cache_takes_over)
{
    write_cache(catalogue().dump());
    fake.play({ { "app marketplace", { { "steps", json::array({ { { "sleep", 120 } } }) } } } });
    std::vector<std::string> logged;
    std::mutex mutex;
    shared::log::CaptureForTesting capture([&](shared::log::Level, std::string_view line) {
        std::lock_guard lock(mutex);
        logged.emplace_back(line);
    });
    auto view = refresh_task(data, fake.path(), 500ms);
    ASSERT_THAT(view, IsOk());
    EXPECT_TRUE(view->from_cache);
    EXPECT_EQ(view->warning_code, "distribution_timed_out");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], ::testing::MatchesRegex(
                               R"(\[application-marketplace\] refresh_failed code=distribution_timed_out http_status=None elapsed_ms=[0-9]+ cache_available=true)"));

    fs::remove(paths.marketplace_cache());
    auto failed = refresh_task(data, fake.path(), 500ms);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), (ApplicationMarketplaceCommandError { std::nullopt, "distribution_timed_out", "获取最新的广场内容失败" }));
}

TEST_F(Marketplace, a_fresh_catalogue_that_cannot_be_kept_is_not_served)
{
    fake.play({ { "app marketplace", { { "steps", json::array({ emit(result_line(catalogue())) }) } } } });
    // The store's parent is a regular file, so the cache cannot be written.
    kestrin::testing::write_file(data / "cn", "not a directory");
    auto view = refresh_task(data, fake.path());
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), (ApplicationMarketplaceCommandError { std::nullopt, "marketplace_cache_write_failed", "应用广场缓存写入失败" }));
}

TEST(MarketplaceCodes, only_known_codes_are_kept)
{
    for (auto code : { "rate_limited", "remote_error", "catalog_invalid", "distribution_timed_out", "distribution_process_failed",
             "distribution_output_invalid" })
        EXPECT_EQ(diagnostic_code(code), code);
    for (auto code : { "operation_cancelled", "unknown_command", "" })
        EXPECT_EQ(diagnostic_code(code), "marketplace_refresh_failed");
}

TEST_F(Marketplace, a_catalogue_nested_past_the_limit_is_invalid_output_and_one_at_the_limit_is_cached_in_proportion)
{
    // The line nests data, applications, the application, then the arrays: at the reader's limit in all.
    auto const at_limit = catalogue_line_requiring_nested_firmware(shared::json::kNestingLimit - 4);
    fake.play({ { "app marketplace", { { "steps", json::array({ kestrin::testing::raw(at_limit) }) } } } });
    ASSERT_THAT(refresh_task(data, fake.path()), IsOk());
    // The indented levels of the pretty file cost a fixed amount; the deeper ones a few bytes each.
    EXPECT_LE(fs::file_size(paths.marketplace_cache()), 4 * at_limit.size() + 4 * shared::json::kPrettyDepth * shared::json::kPrettyDepth);
    EXPECT_THAT(read_application_marketplace_cache(paths), IsOk());

    fs::remove(paths.marketplace_cache());
    fake.play({ { "app marketplace", { { "steps", json::array({ kestrin::testing::raw(catalogue_line_requiring_nested_firmware(80'000)) }) } } } });
    auto const refused = refresh_task(data, fake.path());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (ApplicationMarketplaceCommandError { std::nullopt, "distribution_output_invalid", "获取最新的广场内容失败" }));
    EXPECT_FALSE(fs::exists(paths.marketplace_cache()));
}

}
}
