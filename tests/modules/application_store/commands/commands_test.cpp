// The store commands on the page's road (the program's dispatcher) against the fake distribution sidecar and
// the fake runtime's daemon. The fake runtime points the process environment at itself, so these tests run in an
// executable of their own.

#include "modules/application_store/commands/commands.h"

#include "desktop_region/desktop_region.h"
#include "lib/invoke_handler.h"
#include "modules/daemon/control.h"
#include "modules/daemon/fake_runtime.h"
#include "modules/daemon/runtime.h"
#include "modules/daemon/service.h"
#include "modules/distribution/fake_sidecar.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <future>

namespace kestrin::modules::application_store::commands {
namespace {

namespace fs = std::filesystem;
using daemon::testing::FakeRuntime;
using distribution::ApplicationStorePaths;
using distribution::SelectedApplicationRecord;
using kestrin::testing::emit;
using kestrin::testing::error_line;
using kestrin::testing::IsOk;
using kestrin::testing::progress_line;
using kestrin::testing::read_file;
using kestrin::testing::result_line;
using kestrin::testing::write_file;
using nlohmann::json;
using shell::Outcome;
using shell::Reply;

std::string const kCommit = "0123456789abcdef0123456789abcdef01234567";
std::string const kNewCommit = "1123456789abcdef0123456789abcdef01234567";
std::string const kSpace = "owner/Lumivox-app";

json catalogue_entry(std::string const& commit)
{
    return { { "space_id", kSpace }, { "commit", commit }, { "source_url", desktop_region::space_source_url(kSpace, commit) },
        { "schema_version", 3 }, { "id", "app" }, { "name", "App" }, { "version", "2" }, { "requires_lumivox", "1" },
        { "dependencies", json::array() }, { "supported_host_platforms", json::array({ "macos" }) }, { "description", "" }, { "author", "" },
        { "icon", "" }, { "compatible", true }, { "host_compatible", true } };
}

// How the sidecar leaves an installed application in the store, as disk steps of a scenario.
json install_steps(std::string const& id, std::string const& version)
{
    auto root = "{arg:--store-root}/apps/" + id;
    return json::array({ { { "write", root + "/source/app.json" }, { "text", json { { "id", id }, { "version", version } }.dump() } },
        { { "write", root + "/source/app.py" }, { "text", "" } }, { { "write", root + "/.venv/bin/python" }, { "text", "" } } });
}

// The sidecar's list entry of an application installed by install_steps.
json listed(std::string const& id, std::string const& version, std::string const& status = "installed")
{
    auto root = "{arg:--store-root}/apps/" + id;
    return { { "id", id }, { "name", "App " + id }, { "version", version }, { "status", status }, { "application_root", root },
        { "application_directory", root + "/source" }, { "launcher", { { "kind", "python" }, { "executable", root + "/.venv/bin/python" } } },
        { "space_id", kSpace }, { "commit", kCommit } };
}

json install_scenario(std::string const& version = "2", std::string const& commit = kNewCommit)
{
    auto steps = install_steps("app", version);
    steps.insert(steps.begin(), emit(progress_line("download", { { "downloaded_bytes", 10 }, { "total_bytes", 20 } })));
    steps.push_back(emit(result_line({ { "id", "app" }, { "name", "App" }, { "version", version }, { "application_root", "{arg:--store-root}/apps/app" },
        { "source_url", desktop_region::space_source_url(kSpace, commit) }, { "commit", "{arg:--commit}" }, { "runtime_id", "rt-1" },
        { "replaced_existing", true } })));
    return { { "steps", steps } };
}

json list_scenario(json entries) { return { { "steps", json::array({ emit(result_line({ { "applications", std::move(entries) } })) }) } }; }

// The page's road to the store: the dispatcher on an application whose resource directory holds the fake
// runtime, with the fake sidecar in the place of the packaged one.
class StoreCommands : public ::testing::Test {
protected:
    StoreCommands()
    {
        app.manage<ApplicationStoreState>();
        app.manage<daemon::DaemonState>();
        // A complete default application among the packaged resources.
        write_file(runtime.packaged / "default-application" / "app.json", R"({"id": "kestrin_default", "version": "0.9"})");
        write_file(runtime.packaged / "default-application" / "app.py", "");
        write_file(runtime.packaged / "kestrin-default-app", "", 0755);
        write_file(paths.marketplace_cache(), json { { "catalog_commit", kCommit }, { "applications", json::array({ catalogue_entry(kNewCommit) }) } }.dump());
    }

    void start_daemon()
    {
        ASSERT_THAT(daemon::service::activate_runtime(app, *MUST(app.state<daemon::DaemonState>())), IsOk());
        m_requests_before = runtime.records("request").size();
    }

    std::future<Reply> call_later(std::string name, json arguments = json::object())
    {
        auto answer = std::make_shared<std::promise<Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(lib::invoke_handler(shell::Call(app, std::move(name), std::move(arguments), [answer](Reply value) { answer->set_value(std::move(value)); })));
        return reply;
    }

    Reply call(std::string name, json arguments = json::object())
    {
        auto reply = call_later(std::move(name), std::move(arguments));
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return reply.get();
    }

    // The reply's JSON with "rejected" added.
    json answer(std::string name, json arguments = json::object())
    {
        auto reply = call(std::move(name), std::move(arguments));
        auto body = json::parse(reply.json);
        body["rejected"] = reply.outcome == Outcome::Rejected;
        return body;
    }

    json install(std::string const& commit = kNewCommit) { return answer("application_store_install", { { "request", { { "spaceId", kSpace }, { "commit", commit } } } }); }

    // The control requests the daemon received since it started.
    std::vector<json> requests() const
    {
        auto all = runtime.records("request");
        return { all.begin() + static_cast<std::ptrdiff_t>(std::min(m_requests_before, all.size())), all.end() };
    }
    // The same by "METHOD path".
    std::vector<std::string> daemon_requests() const
    {
        std::vector<std::string> seen;
        for (auto const& entry : requests())
            seen.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
        return seen;
    }

    // Puts the application in the store as a finished install would, lists it, and names it in selected.json.
    void preinstall(std::string const& id, std::string const& version, bool selected)
    {
        sidecar.play({ { "app list", list_scenario(json::array({ listed(id, version) })) } });
        auto root = paths.store_root() / "apps" / id;
        write_file(root / "source" / "app.json", json { { "id", id }, { "version", version } }.dump());
        write_file(root / "source" / "app.py", "");
        write_file(root / ".venv" / "bin" / "python", "");
        if (selected)
            ASSERT_THAT(publish_selected_application(paths, { 1, id, version }), IsOk());
    }

    std::size_t sidecar_runs(std::string const& command) const
    {
        return std::ranges::count_if(sidecar.invocations(), [&](json const& run) { return run["argv"][1] == command; });
    }

    FakeRuntime runtime;
    kestrin::testing::FakeSidecar sidecar { (fs::remove(runtime.packaged / "kestrin-distribution"), runtime.packaged) };
    shell::testing::FakeApp app { runtime.app_options() };
    ApplicationStorePaths paths { runtime.data };

private:
    std::size_t m_requests_before { 0 };
};

TEST_F(StoreCommands, install_of_a_new_application_streams_progress_and_leaves_the_daemon_alone)
{
    start_daemon();
    sidecar.play({ { "app install", install_scenario() } });
    auto result = install();
    ASSERT_EQ(result["rejected"], false) << result;
    auto const operation_id = result["operationId"].get<std::string>();
    EXPECT_EQ(result, (json { { "operationId", operation_id }, { "applicationId", "app" }, { "version", "2" }, { "runtimeId", "rt-1" }, { "rejected", false } }));

    auto events = app.events_named("application-install-event");
    ASSERT_EQ(events.size(), 1u);
    auto event = json::parse(events[0].payload);
    EXPECT_EQ(event["operationId"], operation_id);
    EXPECT_EQ(event["stage"], "download");
    EXPECT_EQ(event["downloadedBytes"], 10);

    auto run = sidecar.invocations().at(0)["argv"];
    EXPECT_EQ(run[1], "install");
    EXPECT_EQ(run[std::distance(run.begin(), std::ranges::find(run, "--commit")) + 1], kNewCommit);
    EXPECT_EQ(daemon_requests(), std::vector<std::string> { "GET /daemon/status" }) << "nothing was selected, so nothing is re-selected";
    EXPECT_FALSE(fs::exists(paths.selected_record()));
    EXPECT_FALSE(MUST(app.state<ApplicationStoreState>())->active()) << "the lease is given back";
}

TEST_F(StoreCommands, install_of_the_selected_application_selects_the_new_version)
{
    start_daemon();
    preinstall("app", "1", true);
    ASSERT_EQ(answer("application_store_select", { { "applicationId", "app" } })["state"], "not_running");

    sidecar.play({ { "app install", install_scenario("2") }, { "app list", list_scenario(json::array({ listed("app", "2") })) } });
    auto result = install();
    ASSERT_EQ(result["rejected"], false) << result;
    EXPECT_EQ(read_file(paths.selected_record()), "{\n  \"schema_version\": 1,\n  \"id\": \"app\",\n  \"version\": \"2\"\n}\n");

    auto selects = requests();
    std::erase_if(selects, [](json const& entry) { return entry["path"] != "/daemon/application/select"; });
    ASSERT_EQ(selects.size(), 2u) << "the select command's and the re-selection's";
    auto body = json::parse(selects[1]["body"].get<std::string>());
    EXPECT_EQ(body["application_dir"], (paths.store_root() / "apps" / "app" / "source").string());
    EXPECT_EQ(body["launcher"], (json { { "executable", (paths.store_root() / "apps" / "app" / ".venv" / "bin" / "python").string() }, { "kind", "python" } }));
    EXPECT_TRUE(fs::exists(runtime.instance_root / "launch-grants" / (body["local_registration"].get<std::string>() + ".json")));
}

TEST_F(StoreCommands, an_application_the_daemon_runs_is_neither_updated_nor_removed)
{
    start_daemon();
    preinstall("app", "1", true);
    auto selected = answer("application_store_select", { { "applicationId", "app" } });
    ASSERT_EQ(selected["rejected"], false) << selected;
    ASSERT_EQ(answer("daemon_start_application")["status"], 200);

    auto refused = install();
    EXPECT_EQ(refused["code"], "application_occupied");
    EXPECT_EQ(refused["message"], "Stop this Application before updating or reinstalling it");
    EXPECT_TRUE(refused.contains("operationId"));
    refused = answer("application_store_uninstall", { { "applicationId", "app" } });
    EXPECT_EQ(refused["code"], "application_occupied");
    EXPECT_EQ(refused["message"], "Stop this Application before uninstalling it");
    EXPECT_TRUE(refused.contains("operationId"));
    EXPECT_EQ(sidecar_runs("install") + sidecar_runs("uninstall"), 0u);

    // Another application in the daemon: the install goes on and the daemon keeps what it runs.
    json other = { { "state", "running" }, { "selected", true }, { "current_app", "other" }, { "process_id", 7 } };
    ASSERT_THAT(daemon::service::blocking_control_request("POST", "/fake/application", other), IsOk());
    sidecar.play({ { "app install", install_scenario("2") } });
    EXPECT_EQ(install()["rejected"], false);
    EXPECT_EQ(sidecar_runs("list"), 1u) << "only the select command listed; no re-selection";
    EXPECT_EQ(MUST(read_selected_application(paths))->version, "1") << "the record keeps the old version";
}

TEST_F(StoreCommands, a_busy_lease_refuses_every_store_operation_and_the_application_start)
{
    auto state = MUST(app.state<ApplicationStoreState>());
    auto holder = state->begin_install();
    ASSERT_TRUE(holder.has_value());
    auto const occupant = holder->lease.operation_id();

    json const busy = { { "code", "application_operation_in_progress" }, { "message", "Another Application operation is already in progress" },
        { "operationId", occupant }, { "rejected", true } };
    EXPECT_EQ(install(), busy);
    EXPECT_EQ(answer("application_store_select", { { "applicationId", "app" } }), busy);
    EXPECT_EQ(answer("application_store_uninstall", { { "applicationId", "app" } }), busy);
    EXPECT_EQ(call("daemon_start_application"), (Reply { Outcome::Rejected, R"("application_operation_in_progress: install")" }));
    EXPECT_EQ(daemon_requests(), std::vector<std::string> {}) << "refused before the daemon is asked";
    EXPECT_EQ(state->active()->operation_id, occupant);
}

TEST_F(StoreCommands, cancel_stops_the_running_install)
{
    start_daemon();
    sidecar.play({ { "app install", { { "steps", json::array({ emit(progress_line("download")), { { "sleep", 30 } } }) } } } });
    auto pending = call_later("application_store_install", { { "request", json::array({ kSpace, kNewCommit }) } });
    ASSERT_TRUE(app.wait_for_events("application-install-event", 1, std::chrono::seconds(20)));
    auto const operation_id = json::parse(app.events_named("application-install-event")[0].payload)["operationId"].get<std::string>();

    EXPECT_EQ(call("application_store_cancel_install"), (Reply { Outcome::Resolved, R"({"cancelled":true,"operationId":")" + operation_id + R"("})" }));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(pending.get(), (Reply { Outcome::Rejected, R"({"code":"operation_cancelled","message":"Application installation was cancelled","operationId":")" + operation_id + R"("})" }));
    EXPECT_EQ(call("application_store_cancel_install"), (Reply { Outcome::Resolved, R"({"cancelled":false})" }));
}

TEST_F(StoreCommands, cancel_stops_a_sidecar_that_left_its_group_and_frees_the_lease)
{
    start_daemon();
    sidecar.play({ { "app install", { { "steps", json::array({ { { "leave_group", true } }, emit(progress_line("download")), { { "sleep", 120 } } }) } } } });
    auto pending = call_later("application_store_install", { { "request", json::array({ kSpace, kNewCommit }) } });
    ASSERT_TRUE(app.wait_for_events("application-install-event", 1, std::chrono::seconds(20)));

    EXPECT_EQ(call("application_store_cancel_install").outcome, Outcome::Resolved);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the sidecar outside its group was killed too";
    EXPECT_THAT(pending.get().json, ::testing::HasSubstr("operation_cancelled"));
    EXPECT_FALSE(MUST(app.state<ApplicationStoreState>())->active()) << "the lease is free";
    auto const runs = sidecar.invocations();
    ASSERT_FALSE(runs.empty());
    EXPECT_TRUE(kestrin::testing::process_gone(runs.back()["pid"].get<pid_t>()));
}

TEST_F(StoreCommands, install_failures_before_and_in_the_sidecar)
{
    // The daemon is down: refused before any sidecar starts.
    auto refused = install();
    EXPECT_EQ(refused["code"], "daemon_unavailable");
    EXPECT_EQ(refused["message"], "Kestrin Daemon is unavailable");
    EXPECT_TRUE(refused.contains("operationId"));
    EXPECT_EQ(sidecar.invocations().size(), 0u);

    start_daemon();
    refused = install("2223456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(refused["code"], "application_not_official");
    EXPECT_EQ(refused["message"], "Application is not available for installation from the official marketplace");

    struct Case {
        std::string sidecar_code;
        std::string message;
    };
    for (auto const& [code, message] : { Case { "remote_error", "Application source could not be downloaded" },
             Case { "quota_exceeded", "Application installation failed" } }) {
        sidecar.play({ { "app install", { { "steps", json::array({ emit(error_line(code, "raw sidecar text")) }) }, { "exit", 1 } } } });
        auto failed = install();
        EXPECT_EQ(failed["code"], code);
        EXPECT_EQ(failed["message"], message);
        EXPECT_TRUE(failed.contains("operationId"));
    }
    EXPECT_FALSE(MUST(app.state<ApplicationStoreState>())->active());

    // A request the reader refuses takes no lease and runs nothing.
    auto runs = sidecar.invocations().size();
    auto reply = call("application_store_install", { { "request", { { "spaceId", kSpace }, { "commit", kNewCommit }, { "extra", 1 } } } });
    EXPECT_EQ(reply.outcome, Outcome::Rejected);
    EXPECT_NE(reply.json.find("extra"), std::string::npos) << reply.json;
    EXPECT_EQ(sidecar.invocations().size(), runs);
}

TEST_F(StoreCommands, uninstall_of_the_selected_application_unselects_it_first)
{
    start_daemon();
    preinstall("app", "1", true);
    auto selected = answer("application_store_select", { { "applicationId", "app" } });
    ASSERT_EQ(selected["rejected"], false) << selected;
    sidecar.play({ { "app uninstall",
        { { "steps",
            json::array({ emit(progress_line("remove")), { { "mkdir", "{arg:--store-root}/trash" } }, { { "remove", "{arg:--store-root}/apps/app" } },
                emit(result_line({ { "id", "app" }, { "trash_root", "{arg:--store-root}/trash/app-1" } })) }) } } } });
    auto result = answer("application_store_uninstall", { { "applicationId", "app" } });
    EXPECT_EQ(result, (json { { "applicationId", "app" }, { "rejected", false } }));

    auto const received = requests();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received.back()["path"], "/daemon/application/unselect");
    EXPECT_EQ(received.back()["body"], R"({"application_id":"app"})");
    EXPECT_FALSE(fs::exists(paths.selected_record()));
    EXPECT_FALSE(fs::exists(paths.store_root() / "apps" / "app"));
    EXPECT_EQ(app.events_named("application-install-event").size(), 1u);

    EXPECT_EQ(answer("application_store_uninstall", { { "applicationId", "kestrin_default" } }),
        (json { { "code", "default_application_immutable" }, { "message", "The bundled default Application cannot be uninstalled" }, { "rejected", true } }));
    EXPECT_EQ(answer("application_store_uninstall", { { "applicationId", "../app" } }),
        (json { { "code", "application_not_installed" }, { "message", "Application is not installed" }, { "rejected", true } }));
    EXPECT_EQ(sidecar_runs("uninstall"), 1u) << "an id that could leave the store never reaches the sidecar";
}

TEST_F(StoreCommands, an_application_the_installed_list_accepts_can_be_selected)
{
    start_daemon();
    preinstall("app", "1", false);
    auto entry = listed("app", "1");
    auto const launcher = "{arg:--store-root}/apps/app/.venv/./bin/python";
    entry["launcher"]["executable"] = launcher;
    sidecar.play({ { "app list", list_scenario(json::array({ entry })) } });
    auto inventory = answer("application_store_list_local");
    ASSERT_EQ(inventory["applications"].size(), 1u) << inventory;
    ASSERT_EQ(inventory["applications"][0]["status"], "installed") << "the list accepts the entry";

    auto selected = answer("application_store_select", { { "applicationId", "app" } });
    EXPECT_EQ(selected["rejected"], false) << selected;
    EXPECT_EQ(selected["state"], "not_running");
    auto selects = requests();
    std::erase_if(selects, [](json const& request) { return request["path"] != "/daemon/application/select"; });
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(json::parse(selects[0]["body"].get<std::string>())["launcher"]["executable"],
        (paths.store_root() / "apps" / "app" / ".venv" / "." / "bin" / "python").string()) << "sent as recorded";
    EXPECT_EQ(MUST(read_selected_application(paths))->id, "app");
}

TEST_F(StoreCommands, an_old_daemon_that_cannot_unselect_keeps_the_application)
{
    runtime.environment.set("FAKE_RUNTIME_ANSWERS", json { { "POST /daemon/application/unselect", { { "status", 404 } } } }.dump());
    start_daemon();
    preinstall("app", "1", true);
    auto selected = answer("application_store_select", { { "applicationId", "app" } });
    ASSERT_EQ(selected["rejected"], false) << selected;
    EXPECT_EQ(answer("application_store_uninstall", { { "applicationId", "app" } }),
        (json { { "code", "runtime_update_required" }, { "message", "Update the SDK Runtime before uninstalling the selected Application" },
            { "rejected", true } }));
    EXPECT_EQ(sidecar_runs("uninstall"), 0u);
    EXPECT_TRUE(fs::exists(paths.selected_record()));
}

TEST_F(StoreCommands, inventory_judges_the_stored_selection)
{
    preinstall("zeta", "1", false);
    preinstall("app", "2", false);
    auto broken = listed("zeta", "1", "broken");
    broken["name"] = "  ";
    broken["requires_firmware"] = { { "min", "1.2" } };
    sidecar.play({ { "app list", list_scenario(json::array({ listed("app", "2"), broken })) } });

    struct Case {
        char const* name;
        std::optional<std::string> record;
        json selected_id;
        json error_code;
    };
    std::vector<Case> const cases {
        { "no record", std::nullopt, nullptr, nullptr },
        { "installed in the recorded version", R"({"schema_version": 1, "id": "app", "version": "2"})", "app", nullptr },
        { "another version", R"({"schema_version": 1, "id": "app", "version": "1"})", nullptr, "selected_application_missing" },
        { "broken", R"({"schema_version": 1, "id": "zeta", "version": "1"})", nullptr, "selected_application_missing" },
        { "corrupt", R"({"schema_version": 1, "id": "app")", nullptr, "selected_record_invalid" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove(paths.selected_record());
        if (each.record)
            write_file(paths.selected_record(), *each.record);
        auto inventory = answer("application_store_list_local");
        ASSERT_EQ(inventory["rejected"], false) << inventory;
        EXPECT_EQ(inventory.value("selectedApplicationId", json()), each.selected_id);
        EXPECT_EQ(inventory.value("selectionErrorCode", json()), each.error_code);
        ASSERT_EQ(inventory["applications"].size(), 2u);
        EXPECT_EQ(inventory["applications"][0]["selected"], each.selected_id == "app");
        EXPECT_EQ(inventory["applications"][1],
            (json { { "requiresFirmware", { { "min", "1.2" } } }, { "applicationId", "zeta" }, { "name", nullptr }, { "status", "broken" },
                { "version", "1" }, { "spaceId", kSpace }, { "commit", kCommit }, { "selected", false } }));
    }

    // A corrupt record blocks removals until it is repaired.
    start_daemon();
    EXPECT_EQ(answer("application_store_uninstall", { { "applicationId", "app" } }),
        (json { { "code", "selected_record_invalid" }, { "message", "Application selection record must be repaired before uninstalling" }, { "rejected", true } }));
    EXPECT_EQ(sidecar_runs("uninstall"), 0u);
}

TEST_F(StoreCommands, select_names_the_application_to_the_daemon)
{
    start_daemon();
    preinstall("zeta", "1", false);
    preinstall("app", "2", false);
    sidecar.play({ { "app list", list_scenario(json::array({ listed("app", "2"), listed("zeta", "1", "broken") })) } });

    EXPECT_EQ(answer("application_store_select", { { "applicationId", "app" } }),
        (json { { "applicationId", "app" }, { "version", "2" }, { "state", "not_running" }, { "rejected", false } }));
    EXPECT_EQ(MUST(read_selected_application(paths)), (SelectedApplicationRecord { 1, "app", "2" }));

    EXPECT_EQ(answer("application_store_select", { { "applicationId", "gone" } }),
        (json { { "code", "application_not_installed" }, { "message", "Application is not installed" }, { "rejected", true } }));
    EXPECT_EQ(answer("application_store_select", { { "applicationId", "zeta" } }),
        (json { { "code", "application_installation_broken" }, { "message", "Application installation is broken" }, { "rejected", true } }));

    // The packaged default application: from the prepared bundle, and no record of it.
    EXPECT_EQ(answer("application_store_select", { { "applicationId", "kestrin_default" } }),
        (json { { "applicationId", "kestrin_default" }, { "version", "0.9" }, { "state", "not_running" }, { "rejected", false } }));
    EXPECT_FALSE(fs::exists(paths.selected_record()));
    ASSERT_FALSE(requests().empty());
    auto body = json::parse(requests().back()["body"].get<std::string>());
    EXPECT_EQ(body["launcher"]["kind"], "bundled");
    EXPECT_EQ(fs::path(body["application_dir"].get<std::string>()), runtime.bundle / "default-application");
}

TEST_F(StoreCommands, source_mode_selects_the_default_application_of_the_source_tree)
{
    start_daemon();
    preinstall("app", "1", true);
    runtime.environment.set("KESTRIN_SERVER_DEV_SOURCE_CODE_RUNTIME", "1");
    auto refused = answer("application_store_select", { { "applicationId", "kestrin_default" } });
    EXPECT_EQ(refused["code"], "default_application_unavailable");
    EXPECT_EQ(refused["message"], daemon::service::source_default_application_root().error().message);

    auto const tree = runtime.scratch / "source-tree";
    write_file(tree / "app.json", R"({"id": "kestrin_default", "version": "dev"})");
    write_file(tree / "app.py", "");
    write_file(tree / "python", "", 0755);
    runtime.environment.set("KESTRIN_DEFAULT_APPLICATION_ROOT", tree.string());
    runtime.environment.set("KESTRIN_RUNTIME_PYTHON_BIN", (tree / "python").string());
    runtime.environment.set("KESTRIN_SERVER_ROOT", "/srv/source-root");
    EXPECT_EQ(answer("application_store_select", { { "applicationId", "kestrin_default" } }),
        (json { { "applicationId", "kestrin_default" }, { "version", "dev" }, { "state", "not_running" }, { "rejected", false } }));
    EXPECT_FALSE(fs::exists(paths.selected_record())) << "the default application is never recorded";

    // The grant of the default application carries the environment the selection just took over.
    ASSERT_FALSE(requests().empty());
    auto body = json::parse(requests().back()["body"].get<std::string>());
    EXPECT_EQ(body["launcher"], (json { { "executable", (tree / "python").string() }, { "kind", "python" } }));
    auto grant = json::parse(read_file(runtime.instance_root / "launch-grants" / (body["local_registration"].get<std::string>() + ".json")));
    EXPECT_EQ(grant["environment"]["KESTRIN_SERVER_ROOT"], "/srv/source-root");
}

// The daemon's status as the guards read it.
TEST(StoreDaemonStatus, reading_the_application_state)
{
    struct Case {
        std::uint16_t status;
        json application;
        std::variant<std::string, char const*> expected; // the idle application, or an error code
    };
    auto with = [](json state, json current, json process) {
        json application = { { "state", state }, { "current_app", current } };
        if (!process.is_discarded())
            application["process_id"] = process;
        return application;
    };
    auto const none = json(json::value_t::discarded);
    std::vector<Case> const cases {
        { 503, with("not_selected", nullptr, nullptr), "daemon_unavailable" },
        { 200, json("no object"), "daemon_status_invalid" },
        { 200, with("running", "app", 1), "application_occupied" },
        { 200, with("starting", nullptr, none), "application_occupied" },
        { 200, with("ended", "app", nullptr), std::string("app") },
        { 200, with("not_running", " app ", none), std::string(" app ") },
        { 200, with("error", "app", 5), "application_occupied" },
        { 200, with("ended", "  ", nullptr), "daemon_status_invalid" },
        { 200, with("not_selected", nullptr, nullptr), std::string() },
        { 200, with("not_selected", "app", nullptr), "daemon_status_invalid" },
        { 200, with("not_selected", nullptr, 3), "application_occupied" },
        { 200, with("paused", "app", nullptr), "daemon_status_invalid" },
        { 200, with(nullptr, "app", 9), "application_occupied" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(json(each.application).dump() + " " + std::to_string(each.status));
        json payload = each.application.is_object() ? json { { "application", each.application } } : each.application;
        auto state = application_state_from_status(each.status, payload);
        if (auto const* id = std::get_if<std::string>(&each.expected))
            EXPECT_THAT(state, kestrin::testing::IsOkAndHolds(*id));
        else
            EXPECT_EQ(state.error().code, std::get<char const*>(each.expected));
    }

    // The install goes on beside another running application; the uninstall needs an unselect only for its own.
    json running_other = { { "application", with("running", "other", 1) } };
    EXPECT_THAT(daemon_install_from_response(200, running_other, "app"), kestrin::testing::IsOkAndHolds(true));
    EXPECT_THAT(daemon_uninstall_from_response(200, running_other, "app"), kestrin::testing::IsOkAndHolds(false));
    EXPECT_EQ(daemon_install_from_response(200, { { "application", with("running", nullptr, 1) } }, "app").error().code, "daemon_status_invalid");
    EXPECT_THAT(daemon_uninstall_from_response(200, { { "application", with("ended", "app", nullptr) } }, "app"), kestrin::testing::IsOkAndHolds(true));
    EXPECT_THAT(daemon_uninstall_from_response(200, { { "application", with("ended", "other", nullptr) } }, "app"), kestrin::testing::IsOkAndHolds(false));
}

TEST(StoreDaemonStatus, judging_the_unselect_answer)
{
    json const cleared = { { "application", { { "state", "not_selected" }, { "selected", false }, { "current_app", nullptr }, { "process_id", nullptr } } } };
    auto without_process = cleared;
    without_process["application"].erase("process_id");
    struct Case {
        std::uint16_t status;
        json payload;
        char const* code; // null: confirmed
    };
    std::vector<Case> const cases {
        { 200, cleared, nullptr },
        { 200, without_process, "application_unselect_failed" },
        { 404, nullptr, "runtime_update_required" },
        { 405, nullptr, "runtime_update_required" },
        { 409, { { "error", "application_selection_changed" } }, "application_selection_changed" },
        { 409, { { "error", "application_occupied" } }, "application_occupied" },
        { 409, { { "error", "other" } }, "application_unselect_failed" },
        { 500, cleared, "application_unselect_failed" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(std::to_string(each.status) + " " + each.payload.dump());
        auto confirmed = confirm_daemon_unselection(each.status, each.payload);
        if (!each.code)
            EXPECT_TRUE(confirmed.has_value());
        else
            EXPECT_EQ(confirmed.error().code, each.code);
    }
}

}
}
