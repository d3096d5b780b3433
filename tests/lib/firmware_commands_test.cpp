#include "lib/invoke_handler.h"

#include "lib/app_services.h"
#include "lib/graceful_exit.h"
#include "lib/subsystems.h"
#include "modules/distribution/fake_sidecar.h"
#include "modules/maintenance/firmware_commands.h"
#include "platform/dialogs/fake_dialogs.h"
#include "shared/platform.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <boost/asio/detached.hpp>
#include <csignal>
#include <future>

namespace kestrin::lib {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::emit;
using kestrin::testing::error_line;
using kestrin::testing::progress_line;
using kestrin::testing::result_line;
using modules::maintenance::firmware_commands::FirmwareState;
using nlohmann::json;
using shell::Outcome;

std::string const kOperation = "0f8e6c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b";

// The page's road: the program's dispatcher on a fake application whose resource directory holds the fake
// sidecar where the packaged one would be.
struct Harness {
    Harness()
        : app(shell::testing::FakeApp::Options { .app_data_dir = data_dir(), .resource_dir = fake.scratch() / "resources" })
    {
        app.manage<FirmwareState>();
        auto services = std::make_shared<AppServices>();
        services->dialogs = dialogs;
        install_app_services(services);
    }
    ~Harness() { install_app_services(nullptr); }

    fs::path data_dir() const { return fake.scratch() / "data"; }
    fs::path library() const { return data_dir() / "cn" / "firmware"; }
    std::shared_ptr<FirmwareState> state() { return MUST(app.state<FirmwareState>()); }

    std::future<shell::Reply> start(std::string name, json arguments = json::object())
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(invoke_handler(shell::Call(app, std::move(name), std::move(arguments), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        return reply;
    }
    shell::Reply call(std::string name, json arguments = json::object())
    {
        auto reply = start(std::move(name), std::move(arguments));
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return reply.get();
    }
    shell::Reply execute(std::string action, json request = json::object(), std::string operation_id = kOperation)
    {
        return call("firmware_execute", { { "action", std::move(action) }, { "request", std::move(request) }, { "operationId", std::move(operation_id) } });
    }

    kestrin::testing::FakeSidecar fake { fs::path("resources") / "server" / shared::platform::kRuntimeDirectory };
    shell::testing::FakeApp app;
    std::shared_ptr<platform::dialogs::FakeDialogs> dialogs = std::make_shared<platform::dialogs::FakeDialogs>();
};

shell::Reply rejected(std::string const& text) { return { Outcome::Rejected, json(text).dump() }; }
shell::Reply const kEmptyLibrary { Outcome::Resolved, R"({"hashes":[],"jobs":[]})" };

// A request whose compact JSON text is exactly `size` bytes.
json request_of_size(std::size_t size) { return { { "a", std::string(size - 8, 'x') } }; }

TEST(FirmwareCommands, requests_are_validated_before_anything_runs)
{
    Harness harness;
    struct Case {
        std::string action;
        json request;
        std::string operation_id;
        bool accepted;
    };
    std::vector<Case> const cases {
        { "local_packages", json::object(), kOperation, true },
        { "local_packages", request_of_size(65536), kOperation, true },
        { "local_packages", request_of_size(65537), kOperation, false },
        { "local_packages", json::array(), kOperation, false },
        { "local_packages", "text", kOperation, false },
        { "local_packages", nullptr, kOperation, false },
        { "local_packages", json::object(), "{0F8E6C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B}", true },
        { "local_packages", json::object(), "urn:uuid:0f8e6c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b", true },
        { "local_packages", json::object(), "0F8E6C1A2B3D4E5F8A9B0C1D2E3F4A5B", true },
        { "local_packages", json::object(), "", false },
        { "local_packages", json::object(), "0f8e6c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5", false },
        { "Status", json::object(), kOperation, false },
        { "flash", json::object(), kOperation, false },
        { "local_packages ", json::object(), kOperation, false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.action + " " + test.operation_id + " " + std::to_string(test.request.dump().size()));
        EXPECT_EQ(harness.execute(test.action, test.request, test.operation_id), test.accepted ? kEmptyLibrary : rejected("Invalid firmware operation"));
    }
    EXPECT_EQ(harness.state()->holder(), std::nullopt);
    EXPECT_TRUE(harness.fake.invocations().empty());
    EXPECT_EQ(harness.call("firmware_execute", { { "action", "status" }, { "operationId", kOperation } }),
        rejected("Invalid argument `request` for command `firmware_execute`: Missing required argument `request` for command `firmware_execute`"));
}

TEST(FirmwareCommands, a_sidecar_action_runs_with_the_library_and_store_roots_and_streams_progress_under_the_callers_id)
{
    Harness harness;
    harness.fake.play({ { "firmware execute",
        { { "steps", json::array({ emit(progress_line("fetch")), emit(progress_line("verify")), emit(result_line({ { "version", "2.1.0" } })) }) } } } });
    std::string const braced = "{0F8E6C1A-2B3D-4E5F-8A9B-0C1D2E3F4A5B}";
    auto reply = harness.execute("status", { { "board", "esp32s3" } }, braced);
    EXPECT_EQ(reply, (shell::Reply { Outcome::Resolved, R"({"version":"2.1.0"})" }));

    auto events = harness.app.events_named("firmware-operation-event");
    ASSERT_EQ(events.size(), 2u);
    for (std::size_t index = 0; index < events.size(); ++index) {
        auto payload = json::parse(events[index].payload);
        EXPECT_EQ(payload["operationId"], braced) << "passed on as the page wrote it";
        EXPECT_EQ(payload["sequence"], index + 1);
        EXPECT_EQ(payload["progress"]["stage"], index == 0 ? "fetch" : "verify");
    }
    auto argv = harness.fake.invocations().at(0)["argv"];
    auto after = [&](std::string const& flag) {
        for (std::size_t index = 0; index + 1 < argv.size(); ++index) {
            if (argv[index] == flag)
                return argv[index + 1].get<std::string>();
        }
        return std::string("<missing>");
    };
    EXPECT_EQ(argv[0], "firmware");
    EXPECT_EQ(argv[1], "execute");
    EXPECT_EQ(after("--action"), "status");
    EXPECT_EQ(after("--request-json"), R"({"board":"esp32s3"})");
    EXPECT_EQ(after("--cache-root"), harness.library().string());
    EXPECT_EQ(after("--store-root"), (harness.data_dir() / "cn" / "application-store").string());
}

TEST(FirmwareCommands, failures_reach_the_page_as_single_texts)
{
    Harness harness;
    harness.fake.play({ { "firmware execute", { { "steps", json::array({ emit(error_line("firmware_not_found", "没有找到固件")) }) }, { "exit", 1 } } } });
    EXPECT_EQ(harness.execute("download"), rejected("没有找到固件")) << "the code stays behind";
    EXPECT_EQ(harness.state()->holder(), std::nullopt) << "the lease went with the run";

    auto lease = MUST(harness.state()->begin("flash"));
    EXPECT_EQ(harness.execute("configure"), rejected("Another firmware operation is running"));
    EXPECT_EQ(harness.execute("clear_history"), rejected("Another firmware operation is running"));
    lease.reset();

    fs::remove(harness.fake.path());
    EXPECT_EQ(harness.execute("download"), rejected("Application distribution sidecar is unavailable"));
    EXPECT_EQ(harness.state()->holder(), std::nullopt);

    kestrin::testing::write_file(harness.library() / "jobs", "not a directory");
    EXPECT_EQ(harness.execute("local_packages"), rejected("Invalid firmware directory"));

    shell::testing::FakeApp without_data;
    without_data.manage<FirmwareState>();
    auto answer = std::make_shared<std::promise<shell::Reply>>();
    auto reply = answer->get_future();
    ASSERT_TRUE(invoke_handler(shell::Call(without_data, "firmware_execute", json { { "action", "withdraw" }, { "request", json::object() }, { "operationId", kOperation } },
        [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(reply.get(), rejected("Application data unavailable"));
    EXPECT_EQ(MUST(without_data.state<FirmwareState>())->holder(), std::nullopt);
}

TEST(FirmwareCommands, the_library_actions_run_on_the_local_library)
{
    Harness harness;
    std::string const hash(64, 'e');
    kestrin::testing::write_file(harness.library() / "packages" / (hash + ".zip"), "zip");
    kestrin::testing::write_file(harness.library() / "jobs" / "one.json", R"({"id": "one", "status": "succeeded", "updated_at_ms": 7})");
    EXPECT_EQ(harness.execute("local_packages"),
        (shell::Reply { Outcome::Resolved, R"({"hashes":[")" + hash + R"("],"jobs":[{"id":"one","release":null,"status":"succeeded","updated_at_ms":7}]})" }));
    EXPECT_EQ(harness.execute("remove_download", { { "sha256", hash } }), (shell::Reply { Outcome::Resolved, R"({"removed":true})" }));
    EXPECT_EQ(harness.execute("remove_download", { { "sha256", hash } }), rejected("Local package not found"));
    EXPECT_EQ(harness.execute("clear_history"), (shell::Reply { Outcome::Resolved, R"({"cleared":1})" }));
    EXPECT_TRUE(harness.fake.invocations().empty());
}

TEST(FirmwareCommands, read_only_actions_run_beside_a_download_that_holds_the_lease)
{
    Harness harness;
    harness.fake.play({ { "firmware execute",
        { { "steps", json::array({ emit(progress_line("download")), emit(progress_line("download")), { { "sleep", 1.5 } }, emit(result_line({ { "done", true } })) }) } } } });
    auto download = harness.start("firmware_execute", { { "action", "download" }, { "request", json::object() }, { "operationId", kOperation } });
    ASSERT_TRUE(harness.app.wait_for_events("firmware-operation-event", 2, std::chrono::seconds(30)));
    EXPECT_EQ(harness.state()->holder(), "download");
    EXPECT_EQ(harness.execute("clear_history"), rejected("Another firmware operation is running"));
    EXPECT_EQ(harness.execute("remove_download", { { "sha256", std::string(64, 'a') } }), rejected("Another firmware operation is running"));
    EXPECT_EQ(harness.execute("local_packages"), kEmptyLibrary);
    EXPECT_FALSE(harness.state()->is_flashing());

    ASSERT_EQ(download.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(download.get(), (shell::Reply { Outcome::Resolved, R"({"done":true})" }));
    EXPECT_EQ(harness.state()->holder(), std::nullopt);
    EXPECT_EQ(harness.execute("clear_history"), (shell::Reply { Outcome::Resolved, R"({"cleared":0})" }));
}

TEST(FirmwareCommands, an_abandoned_download_keeps_the_lease_until_the_sidecar_run_ends)
{
    Harness harness;
    harness.fake.play({ { "firmware execute", { { "steps", json::array({ emit(progress_line("download")), { { "sleep", 60 } } }) } } } });
    // The awaiting call runs on a runtime of its own, which is stopped under it: nobody waits for the result any
    // more. Never destroyed, since the abandoned work still posts its completion there after the lease has gone.
    static auto* abandoned = new shared::async::Runtime(1);
    boost::asio::co_spawn(abandoned->executor(),
        modules::maintenance::firmware_commands::firmware_execute(harness.app, harness.state(), "download", json::object(), kOperation), boost::asio::detached);
    ASSERT_TRUE(harness.app.wait_for_events("firmware-operation-event", 1, std::chrono::seconds(30)));
    abandoned->stop();

    EXPECT_EQ(harness.state()->holder(), "download");
    EXPECT_EQ(harness.execute("configure"), rejected("Another firmware operation is running"));

    auto sidecar = harness.fake.invocations().at(0)["pid"].get<pid_t>();
    ::kill(sidecar, SIGKILL);
    static_cast<void>(kestrin::testing::eventually([&] { return !harness.state()->holder(); }));
    EXPECT_EQ(harness.state()->holder(), std::nullopt) << "freed once the sidecar run ended";
}

TEST(FirmwareCommands, the_pickers_show_their_dialogs_and_answer_null_on_cancel)
{
    Harness harness;
    harness.dialogs->answer(std::optional<fs::path>("/home/user/fw/kestrin-esp32.zip"));
    harness.dialogs->answer(std::optional<fs::path>());
    harness.dialogs->answer(Error::from_message("no display"));
    EXPECT_EQ(harness.call("firmware_pick_package"), (shell::Reply { Outcome::Resolved, R"("/home/user/fw/kestrin-esp32.zip")" }));
    EXPECT_EQ(harness.call("firmware_pick_package"), (shell::Reply { Outcome::Resolved, "null" }));
    EXPECT_EQ(harness.call("firmware_pick_package"), rejected("Firmware file picker failed"));

    harness.dialogs->answer(std::optional<fs::path>("/home/user/build/\xff" "dir"));
    harness.dialogs->answer(std::optional<fs::path>());
    harness.dialogs->answer(Error::from_message("no display"));
    EXPECT_EQ(harness.call("firmware_pick_build_directory"), (shell::Reply { Outcome::Resolved, "\"/home/user/build/\xef\xbf\xbd" "dir\"" }));
    EXPECT_EQ(harness.call("firmware_pick_build_directory"), (shell::Reply { Outcome::Resolved, "null" }));
    EXPECT_EQ(harness.call("firmware_pick_build_directory"), rejected("Firmware directory picker failed"));

    using Kind = platform::dialogs::FakeDialogs::Kind;
    auto calls = harness.dialogs->calls();
    ASSERT_EQ(calls.size(), 6u);
    platform::dialogs::FileDialog const package_dialog { .filters = { { "ESP32 firmware ZIP", { "zip" } } } };
    for (std::size_t index = 0; index < 3; ++index) {
        EXPECT_EQ(calls[index].kind, Kind::Open);
        EXPECT_EQ(calls[index].dialog, package_dialog);
        EXPECT_EQ(calls[index + 3].kind, Kind::Folder);
        EXPECT_EQ(calls[index + 3].dialog, platform::dialogs::FileDialog {});
    }
    EXPECT_EQ(harness.state()->holder(), std::nullopt) << "the pickers take no lease";
}

TEST(FirmwareCommands, a_held_flash_refuses_closing_the_main_window_and_exiting)
{
    shell::testing::FakeApp app;
    app.manage(std::make_shared<Subsystems>(default_subsystems()));
    app.manage<FirmwareState>();
    auto lease = MUST(MUST(app.state<FirmwareState>())->begin("flash"));

    shell::RunEvent close { shell::RunEvent::Kind::CloseRequested, "main" };
    handle_run_event(app, close);
    EXPECT_TRUE(close.prevented);
    shell::RunEvent exit { shell::RunEvent::Kind::ExitRequested, "", 0 };
    handle_run_event(app, exit);
    EXPECT_TRUE(exit.prevented);
    EXPECT_EQ(app.events_named("firmware-exit-blocked").size(), 2u);

    shell::RunEvent other { shell::RunEvent::Kind::CloseRequested, "overlay" };
    handle_run_event(app, other);
    EXPECT_FALSE(other.prevented) << "other windows close as usual";
    EXPECT_EQ(app.events_named("firmware-exit-blocked").size(), 2u);
}

}
}
