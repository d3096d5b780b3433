#include "modules/distribution/selection.h"

#include "support/test_support.h"

namespace kestrin::modules::distribution::selection {
namespace {

namespace fs = std::filesystem;
using Json = shared::json::Json;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using kestrin::testing::read_file;
using kestrin::testing::TempDir;
using kestrin::testing::write_file;

MATCHER_P2(FailsWith, code, message, "fails with the selection error")
{
    if (arg.has_value()) {
        *result_listener << "is a value";
        return false;
    }
    *result_listener << arg.error().code << ": " << arg.error().message;
    return arg.error() == (SelectionError { code, message });
}

// An application installed in a store: <store>/apps/weather/{source/app.json, source/app.py, .venv/bin/python}.
struct Installed {
    Installed()
    {
        write_file(root / "source" / "app.json", R"({"id": "weather"})");
        write_file(root / "source" / "app.py", "");
        write_file(scratch / "store" / "python" / "bin" / "python3", "", 0755);
        fs::create_directories(root / ".venv" / "bin");
        fs::create_symlink(scratch / "store" / "python" / "bin" / "python3", root / ".venv" / "bin" / "python");
        record.id = "weather";
        record.version = "1.0.0";
        record.status = "installed";
        record.application_root = root;
        record.application_directory = root / "source";
        record.launcher = { "python", root / ".venv" / "bin" / "python" };
    }
    TempDir scratch;
    fs::path root = scratch / "store" / "apps" / "weather";
    SdkInstalledApplication record;
};

TEST(InstalledSelection, accepts_a_store_layout_and_keeps_the_recorded_paths)
{
    Installed installed;
    auto selection = prepare_sdk_application_selection(installed.record);
    ASSERT_THAT(selection, IsOk());
    EXPECT_EQ(*selection, (ApplicationSelection { "weather", "1.0.0", installed.root / "source", installed.root / ".venv/bin/python", false }));
    EXPECT_EQ(selection->daemon_payload().dump(),
        R"({"application_dir":")" + (installed.root / "source").string() + R"(","launcher":{"executable":")"
            + (installed.root / ".venv/bin/python").string() + R"(","kind":"python"}})");
}

TEST(InstalledSelection, compares_the_recorded_paths_as_the_installed_list_does)
{
    Installed installed;
    installed.record.application_directory = installed.root.string() + "//source/";
    installed.record.launcher.executable = installed.root.string() + "/.venv/./bin/python";
    auto selection = prepare_sdk_application_selection(installed.record);
    ASSERT_THAT(selection, IsOk());
    EXPECT_EQ(selection->launcher_executable.string(), installed.root.string() + "/.venv/./bin/python") << "sent as recorded";

    // ".." is not resolved: it names another entry.
    installed.record.launcher.executable = installed.root.string() + "/.venv/lib/../bin/python";
    EXPECT_THAT(prepare_sdk_application_selection(installed.record), FailsWith("application_installation_broken", "Application installation is broken"));
}

TEST(InstalledSelection, refuses_anything_out_of_place)
{
    using Change = std::function<void(Installed&)>;
    std::pair<char const*, Change> const cases[] = {
        { "broken status", [](Installed& each) { each.record.status = "broken"; } },
        { "bundled launcher", [](Installed& each) { each.record.launcher.kind = "bundled"; } },
        { "blank version", [](Installed& each) { each.record.version = "  "; } },
        { "blank id", [](Installed& each) { each.record.id = ""; } },
        { "directory elsewhere", [](Installed& each) { each.record.application_directory = each.root / "src"; } },
        { "launcher elsewhere", [](Installed& each) { each.record.launcher.executable = each.root / "python"; } },
        { "no app.py", [](Installed& each) { fs::remove(each.root / "source" / "app.py"); } },
        { "app.json a link", [](Installed& each) {
             fs::rename(each.root / "source" / "app.json", each.scratch / "app.json");
             fs::create_symlink(each.scratch / "app.json", each.root / "source" / "app.json");
         } },
        { "interpreter outside the store", [](Installed& each) {
             write_file(each.scratch / "elsewhere" / "python", "", 0755);
             fs::remove(each.root / ".venv" / "bin" / "python");
             fs::create_symlink(each.scratch / "elsewhere" / "python", each.root / ".venv" / "bin" / "python");
         } },
        { "dangling interpreter", [](Installed& each) { fs::remove(each.scratch / "store" / "python" / "bin" / "python3"); } },
        { "root a link", [](Installed& each) {
             fs::rename(each.root, each.scratch / "store" / "apps" / "real");
             fs::create_directory_symlink(each.scratch / "store" / "apps" / "real", each.root);
         } },
        { "root not in apps", [](Installed& each) {
             fs::rename(each.scratch / "store" / "apps", each.scratch / "store" / "applications");
             each.root = each.scratch / "store" / "applications" / "weather";
             each.record.application_root = each.root;
             each.record.application_directory = each.root / "source";
             each.record.launcher.executable = each.root / ".venv" / "bin" / "python";
         } },
    };
    for (auto const& [name, change] : cases) {
        SCOPED_TRACE(name);
        Installed installed;
        change(installed);
        EXPECT_THAT(prepare_sdk_application_selection(installed.record), FailsWith("application_installation_broken", "Application installation is broken"));
    }
}

TEST(SourceSelection, takes_identity_from_the_manifest)
{
    TempDir scratch;
    auto const root = scratch / "tree";
    auto const python = write_file(scratch / "python", "", 0755);
    write_file(root / "app.py", "");
    struct Case {
        std::optional<std::string> manifest;
        std::string message;
    };
    Case const cases[] = {
        { R"({"id": "demo", "version": "1"})", "" },
        { std::nullopt, "Source default Application manifest is unavailable" },
        { "{oops", "Source default Application manifest is invalid" },
        { R"({"id": "demo", "version": 1})", "Source default Application identity is invalid" },
        { R"({"id": " ", "version": "1"})", "Source default Application identity is invalid" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.manifest.value_or("(none)"));
        fs::remove(root / "app.json");
        if (each.manifest)
            write_file(root / "app.json", *each.manifest);
        auto selection = prepare_source_application_selection(root, python);
        if (each.message.empty())
            EXPECT_THAT(selection, IsOkAndHolds(ApplicationSelection { "demo", "1", root, python, false }));
        else
            EXPECT_THAT(selection, FailsWith("source_application_broken", each.message));
    }
    write_file(root / "app.json", R"({"id": "demo", "version": "1"})");
    EXPECT_THAT(prepare_source_application_selection(root, scratch / "missing-python"),
        FailsWith("source_application_broken", "Source default Application files are unavailable"));
}

TEST(BundledSelection, accepts_the_shipped_layout_and_refuses_links_and_wrong_identities)
{
    struct Case {
        char const* name;
        std::function<void(fs::path const&, fs::path const&)> change;
        char const* message;
    };
    Case const cases[] = {
        { "shipped", [](fs::path const&, fs::path const&) {}, nullptr },
        { "launcher a link", [](fs::path const& root, fs::path const& scratch) {
             fs::remove(root / "kestrin-default-app");
             write_file(scratch / "launcher", "", 0755);
             fs::create_symlink(scratch / "launcher", root / "kestrin-default-app");
         }, "Bundled default Application files are invalid" },
        { "no launcher", [](fs::path const& root, fs::path const&) { fs::remove(root / "kestrin-default-app"); }, "Bundled default Application is unavailable" },
        { "id in other case", [](fs::path const& root, fs::path const&) { write_file(root / "default-application" / "app.json", R"({"id": "Kestrin_Default", "version": "2"})"); },
            "Bundled default Application identity is invalid" },
        { "manifest garbled", [](fs::path const& root, fs::path const&) { write_file(root / "default-application" / "app.json", "{"); },
            "Bundled default Application manifest is invalid" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        TempDir scratch;
        auto const root = scratch / "bundle";
        write_file(root / "default-application" / "app.json", R"({"id": "kestrin_default", "version": "2.1"})");
        write_file(root / "default-application" / "app.py", "");
        write_file(root / "kestrin-default-app", "", 0755);
        each.change(root, scratch.path());
        auto selection = prepare_bundled_default_application_selection(root);
        if (!each.message) {
            ASSERT_THAT(selection, IsOkAndHolds(ApplicationSelection { "kestrin_default", "2.1", root / "default-application", root / "kestrin-default-app", true }));
            EXPECT_EQ(selection->daemon_payload()["launcher"], (Json { { "executable", (root / "kestrin-default-app").string() }, { "kind", "bundled" } }));
        } else {
            EXPECT_THAT(selection, FailsWith("default_application_broken", each.message));
        }
    }
}

TEST(DaemonAnswer, is_judged_by_status_state_and_error)
{
    ApplicationSelection const selection { "weather", "1", "/apps/weather/source", "/apps/weather/.venv/bin/python", false };
    auto application = [](Json current, Json state) { return Json { { "application", { { "current_app", current }, { "state", state } } } }; };
    struct Case {
        std::uint16_t status;
        Json payload;
        std::optional<std::string> state;
        std::string code;
    };
    Case const cases[] = {
        { 200, application("weather", "not_running"), "not_running", "" },
        { 204, application("weather", "stopped"), "stopped", "" },
        { 200, application("weather", "running"), std::nullopt, "daemon_selection_result_invalid" },
        { 200, application("clock", "ended"), std::nullopt, "daemon_selection_result_invalid" },
        { 200, application(1, "ended"), std::nullopt, "daemon_selection_result_invalid" },
        { 200, nullptr, std::nullopt, "daemon_selection_result_invalid" },
        { 400, { { "error", "invalid_application_launcher" } }, std::nullopt, "invalid_application_launcher" },
        { 400, { { "error", "invalid_application" } }, std::nullopt, "invalid_application" },
        { 409, { { "error", "application_occupied" } }, std::nullopt, "application_occupied" },
        { 409, { { "error", "other" } }, std::nullopt, "daemon_selection_failed" },
        { 400, nullptr, std::nullopt, "daemon_selection_failed" },
        { 500, { { "error", "application_occupied" } }, std::nullopt, "daemon_selection_failed" },
        { 404, nullptr, std::nullopt, "daemon_selection_failed" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.payload.dump());
        auto judged = confirm_daemon_selection(selection, each.status, each.payload);
        if (each.state)
            EXPECT_THAT(judged, IsOkAndHolds(*each.state));
        else
            EXPECT_EQ(judged.has_value() ? std::string("(value)") : judged.error().code, each.code);
    }
    EXPECT_THAT(confirm_daemon_selection(selection, 409, { { "error", "application_occupied" } }),
        FailsWith("application_occupied", "Stop the running Application before selecting another one"));
}

TEST(PublishSelection, records_installed_choices_and_clears_for_the_default)
{
    TempDir scratch;
    ApplicationStorePaths paths(scratch.path());
    // Nothing to remove is fine.
    ASSERT_THAT(publish_application_selection(paths, { "kestrin_default", "2", "/d", "/l", true }), IsOk());
    ASSERT_THAT(publish_application_selection(paths, { "demo", "1", "/tree", "/python", false }), IsOk());
    EXPECT_EQ(read_file(paths.selected_record()), "{\n  \"schema_version\": 1,\n  \"id\": \"demo\",\n  \"version\": \"1\"\n}\n");
    ASSERT_THAT(publish_application_selection(paths, { "kestrin_default", "2", "/d", "/l", true }), IsOk());
    EXPECT_FALSE(fs::exists(paths.selected_record()));

    // The record's own validation (an unsafe id) and a store that cannot be written both fail the same way.
    EXPECT_THAT(publish_application_selection(paths, { "../escape", "1", "/a", "/b", false }),
        FailsWith("selection_record_failed", "Application selection record could not be published"));
    TempDir blocked;
    write_file(blocked / "cn", "a file where the store belongs");
    EXPECT_THAT(publish_application_selection(ApplicationStorePaths(blocked.path()), { "demo", "1", "/tree", "/python", false }),
        FailsWith("selection_record_failed", "Application selection record could not be published"));
}

}
}
