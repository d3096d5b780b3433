#include "modules/distribution/records.h"

#include "desktop_region/desktop_region.h"
#include "modules/distribution/paths.h"
#include "shared/crypto.h"
#include "support/test_support.h"

namespace kestrin::modules::distribution {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using nlohmann::json;
using ::testing::HasSubstr;

std::string const kCommit = "0123456789abcdef0123456789abcdef01234567";

json entry(std::string const& id = "app", std::string const& owner = "owner")
{
    auto space = owner + "/Lumivox-" + id;
    return {
        { "space_id", space },
        { "commit", kCommit },
        { "source_url", desktop_region::space_source_url(space, kCommit) },
        { "schema_version", 3 },
        { "id", id },
        { "name", "App" },
        { "version", "1.0.0" },
        { "requires_lumivox", ">=1" },
        { "dependencies", json::array({ "numpy" }) },
        { "supported_host_platforms", json::array({ "macos" }) },
        { "description", "d" },
        { "author", "a" },
        { "icon", "icon.png" },
        { "compatible", true },
        { "host_compatible", false },
    };
}

json snapshot(json applications) { return { { "catalog_commit", kCommit }, { "applications", std::move(applications) } }; }

TEST(Records, application_ids)
{
    for (auto id : { "a", "a-", "0.x_y", "app" })
        EXPECT_TRUE(is_safe_application_id(id)) << id;
    EXPECT_TRUE(is_safe_application_id(std::string(64, 'a')));
    for (auto id : { "-a", ".a", "A", "a b", "", "a/b", "..", "_a" })
        EXPECT_FALSE(is_safe_application_id(id)) << id;
    EXPECT_FALSE(is_safe_application_id(std::string(65, 'a')));
}

TEST(Records, installed_application_reads_each_field_strictly_and_ignores_unknown_keys)
{
    json valid = { { "id", "app" }, { "name", "App" }, { "version", "1" }, { "status", "installed" }, { "application_root", "/s/apps/app" },
        { "application_directory", "/s/apps/app/source" }, { "launcher", { { "kind", "python" }, { "executable", "/p" }, { "extra", 1 } } },
        { "repo_id", "o/Lumivox-app" }, { "commit", kCommit }, { "unknown", true } };
    auto read = SdkInstalledApplication::from_json(valid);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->space_id, "o/Lumivox-app");
    EXPECT_FALSE(read->requires_firmware);

    for (auto const& key : { "id", "name", "version", "status", "application_root", "application_directory", "launcher", "repo_id", "commit" }) {
        auto missing = valid;
        missing.erase(key);
        EXPECT_FALSE(SdkInstalledApplication::from_json(missing).has_value()) << "without " << key;
        auto mistyped = valid;
        mistyped[key] = 2;
        EXPECT_FALSE(SdkInstalledApplication::from_json(mistyped).has_value()) << "mistyped " << key;
    }
    auto both = valid;
    both["space_id"] = "o/Lumivox-app";
    EXPECT_THAT(SdkInstalledApplication::from_json(both), ErrorMessage(HasSubstr("duplicate")));
}

TEST(Records, installation_and_uninstallation_refuse_wrong_types)
{
    json installation = { { "id", "app" }, { "name", "App" }, { "version", "1" }, { "application_root", "/r" }, { "source_url", "u" },
        { "commit", kCommit }, { "runtime_id", "rt" }, { "replaced_existing", false } };
    EXPECT_THAT(SdkApplicationInstallation::from_json(installation), IsOk());
    installation["replaced_existing"] = "true";
    EXPECT_FALSE(SdkApplicationInstallation::from_json(installation).has_value());
    EXPECT_THAT(SdkApplicationUninstallation::from_json(json::array({ "app", "/trash/x" })), IsOk());
    EXPECT_FALSE(SdkApplicationUninstallation::from_json(json::array({ "app" })).has_value());
    EXPECT_FALSE(SdkApplicationUninstallation::from_json(json::array({ "app", "/t", "extra" })).has_value());
}

TEST(Records, catalogue_entries_refuse_unknown_keys_and_keep_their_written_form)
{
    auto with_firmware = entry();
    with_firmware["requires_firmware"] = { { "esp32", ">=2" } };
    with_firmware["icon_data_url"] = nullptr;
    auto read = MarketplaceApplication::from_json(with_firmware);
    ASSERT_THAT(read, IsOk());
    auto written = shared::json::OrderedJson(*read);
    EXPECT_EQ(written.begin().key(), "requires_firmware");
    EXPECT_FALSE(written.contains("icon_data_url"));
    EXPECT_EQ(MarketplaceApplication::from_json(json::parse(written.dump())).value(), *read);

    auto aliased = entry();
    aliased["repo_id"] = aliased["space_id"];
    aliased.erase("space_id");
    auto alias_read = MarketplaceApplication::from_json(aliased);
    ASSERT_THAT(alias_read, IsOk());
    EXPECT_TRUE(shared::json::OrderedJson(*alias_read).contains("space_id"));

    auto extra = entry();
    extra["rating"] = 5;
    EXPECT_THAT(MarketplaceApplication::from_json(extra), ErrorMessage(HasSubstr("unknown field `rating`")));
    auto fractional = entry();
    fractional["schema_version"] = 2.0;
    EXPECT_FALSE(MarketplaceApplication::from_json(fractional).has_value());
    auto negative = entry();
    negative["schema_version"] = -1;
    EXPECT_FALSE(MarketplaceApplication::from_json(negative).has_value());
    EXPECT_FALSE(OfficialMarketplaceSnapshot::from_json({ { "catalog_commit", kCommit }, { "applications", json::array() }, { "x", 1 } }).has_value());
}

struct SnapshotCase {
    char const* name;
    std::function<void(json&)> change;
    bool valid;
};

class CatalogueRules : public ::testing::TestWithParam<SnapshotCase> { };

TEST_P(CatalogueRules, decide_whether_a_catalogue_is_trusted)
{
    auto document = snapshot(json::array({ entry() }));
    GetParam().change(document);
    auto read = OfficialMarketplaceSnapshot::from_json(document);
    ASSERT_THAT(read, IsOk());
    auto validated = validate_marketplace_snapshot(*read);
    if (GetParam().valid)
        EXPECT_THAT(validated, IsOk());
    else
        EXPECT_EQ(validated.error(), invalid_output());
}

std::string data_url(std::string const& prefix, std::size_t bytes) { return prefix + "," + shared::crypto::base64_encode(std::string(bytes, 'x')); }

std::function<void(json&)> set_entry(char const* key, json value)
{
    return [=](json& document) { document["applications"][0][key] = value; };
}

std::function<void(json&)> set_space(std::string const& space)
{
    return [=](json& document) {
        auto& app = document["applications"][0];
        app["space_id"] = space;
        app["source_url"] = desktop_region::space_source_url(space, kCommit);
    };
}

INSTANTIATE_TEST_SUITE_P(Records, CatalogueRules,
    ::testing::Values(SnapshotCase { "valid", [](json&) { }, true },
        SnapshotCase { "empty_catalogue", [](json& d) { d["applications"] = json::array(); }, true },
        SnapshotCase { "catalog_commit_39", [](json& d) { d["catalog_commit"] = kCommit.substr(1); }, false },
        SnapshotCase { "catalog_commit_41", [](json& d) { d["catalog_commit"] = kCommit + "0"; }, false },
        SnapshotCase { "catalog_commit_upper_case", [](json& d) { d["catalog_commit"] = "A" + kCommit.substr(1); }, false },
        SnapshotCase { "schema_1", set_entry("schema_version", 1), false },
        SnapshotCase { "schema_2", set_entry("schema_version", 2), true },
        SnapshotCase { "schema_4", set_entry("schema_version", 4), false },
        SnapshotCase { "empty_owner", set_space("/Lumivox-app"), true },
        SnapshotCase { "nested_space", set_space("owner/sub/Lumivox-app"), false },
        SnapshotCase { "lower_case_prefix", set_space("owner/lumivox-app"), false },
        SnapshotCase { "space_without_slash", set_space("Lumivox-app"), false },
        SnapshotCase { "source_url_elsewhere", set_entry("source_url", "https://example.com/x"), false },
        SnapshotCase { "unsafe_id", [](json& d) { d["applications"][0] = entry("App"); }, false },
        SnapshotCase { "blank_name", set_entry("name", "  "), false },
        SnapshotCase { "blank_version", set_entry("version", " "), false },
        SnapshotCase { "blank_dependency", set_entry("dependencies", json::array({ "" })), false },
        SnapshotCase { "no_dependencies", set_entry("dependencies", json::array()), true },
        SnapshotCase { "no_platforms", set_entry("supported_host_platforms", json::array()), false },
        SnapshotCase { "repeated_platform", set_entry("supported_host_platforms", json::array({ "macos", "macos" })), false },
        SnapshotCase { "other_platform", set_entry("supported_host_platforms", json::array({ "linux" })), false },
        SnapshotCase { "both_platforms", set_entry("supported_host_platforms", json::array({ "windows", "macos" })), true },
        SnapshotCase { "same_id_twice", [](json& d) { d["applications"].push_back(entry("app", "other")); }, false },
        SnapshotCase { "two_apps", [](json& d) { d["applications"].push_back(entry("other")); }, true },
        SnapshotCase { "icon_png", set_entry("icon_data_url", data_url("data:image/png;base64", 100)), true },
        SnapshotCase { "icon_svg", set_entry("icon_data_url", data_url("data:image/svg+xml;base64", 100)), true },
        SnapshotCase { "icon_upper_case_type", set_entry("icon_data_url", data_url("data:image/PNG;base64", 100)), false },
        SnapshotCase { "icon_largest", set_entry("icon_data_url", data_url("data:image/png;base64", 262144)), true },
        SnapshotCase { "icon_too_large", set_entry("icon_data_url", data_url("data:image/png;base64", 262145)), false },
        SnapshotCase { "icon_empty", set_entry("icon_data_url", "data:image/png;base64,"), false },
        SnapshotCase { "icon_without_padding", set_entry("icon_data_url", "data:image/png;base64,eHg"), false },
        SnapshotCase { "icon_not_canonical", set_entry("icon_data_url", "data:image/png;base64,eHl="), false }),
    [](auto const& info) { return std::string(info.param.name); });

class InstallationCheck : public ::testing::Test {
protected:
    InstallationCheck() { fs::create_directories(store / "apps" / "app"); }

    SdkApplicationInstallation installation() const
    {
        return { "app", "App", "1.0", store / "apps" / "app", desktop_region::space_source_url("o/Lumivox-app", kCommit), kCommit, "rt", false };
    }

    kestrin::testing::TempDir dir;
    fs::path store = dir / "store";
};

TEST_F(InstallationCheck, accepts_an_answer_that_matches_request_and_disk)
{
    EXPECT_THAT(validate_sdk_installation(installation(), "o/Lumivox-app", kCommit, store), IsOk());
    // The root may be reached through a link to the right directory.
    fs::create_directory_symlink(store / "apps" / "app", dir / "link");
    auto through_link = installation();
    through_link.application_root = dir / "link";
    EXPECT_THAT(validate_sdk_installation(through_link, "o/Lumivox-app", kCommit, store), IsOk());
}

TEST_F(InstallationCheck, refuses_answers_that_do_not_match)
{
    std::vector<std::pair<char const*, std::function<void(SdkApplicationInstallation&)>>> cases {
        { "commit in another case", [](auto& i) { i.commit[0] = 'A'; } },
        { "other source", [](auto& i) { i.source_url += "/x"; } },
        { "blank name", [](auto& i) { i.name = " "; } },
        { "blank runtime id", [](auto& i) { i.runtime_id = ""; } },
        { "unsafe id", [](auto& i) { i.id = "../app"; } },
        { "other id", [](auto& i) { i.id = "other"; } },
        { "root elsewhere", [this](auto& i) { i.application_root = store; } },
        { "missing root", [this](auto& i) { i.application_root = store / "apps" / "gone"; } },
    };
    for (auto const& [name, change] : cases) {
        auto answer = installation();
        change(answer);
        EXPECT_EQ(validate_sdk_installation(answer, "o/Lumivox-app", kCommit, store).error(), invalid_output()) << name;
    }
}

TEST_F(InstallationCheck, refuses_an_application_directory_that_is_itself_a_link)
{
    fs::create_directories(dir / "real");
    fs::remove(store / "apps" / "app");
    fs::create_directory_symlink(dir / "real", store / "apps" / "app");
    auto answer = installation();
    answer.application_root = dir / "real";
    EXPECT_EQ(validate_sdk_installation(answer, "o/Lumivox-app", kCommit, store).error(), invalid_output());
}

TEST(Records, selected_record_file)
{
    kestrin::testing::TempDir dir;
    ApplicationStorePaths paths(dir.path());
    EXPECT_THAT(read_selected_application(paths), ::testing::Optional(std::nullopt));
    EXPECT_THAT(clear_selected_application(paths), IsOk());

    ASSERT_THAT(publish_selected_application(paths, { 1, "app", "1.2" }), IsOk());
    EXPECT_EQ(kestrin::testing::read_file(paths.selected_record()), "{\n  \"schema_version\": 1,\n  \"id\": \"app\",\n  \"version\": \"1.2\"\n}\n");
    EXPECT_THAT(read_selected_application(paths), ::testing::Optional(::testing::Optional(SelectedApplicationRecord { 1, "app", "1.2" })));

    EXPECT_THAT(publish_selected_application(paths, { 1, "app", " " }), ErrorMessage("selected.json Application identity is invalid"));
    EXPECT_THAT(read_selected_application(paths), ::testing::Optional(::testing::Optional(SelectedApplicationRecord { 1, "app", "1.2" })));

    std::vector<std::pair<std::string, std::string>> files {
        { R"([1, "app", "1.2"])", "" },
        { R"({"schema_version": 2, "id": "app", "version": "1"})", "selected.json schema version is not supported" },
        { R"({"schema_version": 1, "id": "App", "version": "1"})", "selected.json Application identity is invalid" },
        { R"({"schema_version": 1, "id": "-a", "version": "1"})", "selected.json Application identity is invalid" },
        { R"({"schema_version": 1, "id": "app", "version": "  "})", "selected.json Application identity is invalid" },
        { R"({"schema_version": 1, "id": "app", "version": "1", "x": 1})", "selected.json is invalid: " },
        { R"({"schema_version": 1, "id": "app"})", "selected.json is invalid: " },
        { R"({"schema_version": "1", "id": "app", "version": "1"})", "selected.json is invalid: " },
        { R"({"schema_version": 1, "id": "app", "id": "app", "version": "1"})", "selected.json is invalid: " },
        { "not json", "selected.json is invalid: " },
    };
    for (auto const& [text, message] : files) {
        kestrin::testing::write_file(paths.selected_record(), text);
        auto read = read_selected_application(paths);
        if (message.empty())
            EXPECT_THAT(read, ::testing::Optional(::testing::Optional(SelectedApplicationRecord { 1, "app", "1.2" }))) << text;
        else
            EXPECT_THAT(read, ErrorMessage(::testing::StartsWith(message))) << text;
    }

    ASSERT_THAT(clear_selected_application(paths), IsOk());
    EXPECT_FALSE(fs::exists(paths.selected_record()));
}

}
}
