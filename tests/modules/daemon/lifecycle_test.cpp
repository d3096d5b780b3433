// Start, stop, takeover and the update check of the shared daemon, against the fake kestrin-runtime and real
// lsof and ps, through the program's dispatcher where the page calls them. These tests change the process
// environment, so they run in an executable of their own.

#include "modules/daemon/lifecycle.h"

#include "fake_runtime.h"
#include "lib/desktop_clients.h"
#include "lib/graceful_exit.h"
#include "lib/invoke_handler.h"
#include "lib/startup.h"
#include "lib/subsystems.h"
#include "modules/daemon/service.h"
#include "modules/daemon/version.h"
#include "modules/distribution/paths.h"

#include <csignal>
#include <fmt/format.h>
#include <unistd.h>
#include <future>
#include <mutex>

namespace kestrin::modules::daemon::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::write_file;
using Json = shared::json::Json;
using shell::Outcome;
using shell::Reply;

// One desktop program on the fake runtime: its application, its daemon state, its dispatcher.
struct Desk {
    explicit Desk(FakeRuntime const& runtime)
        : app(runtime.app_options())
    {
        app.manage(state);
    }

    Reply call(std::string const& command)
    {
        auto answer = std::make_shared<std::promise<Reply>>();
        auto reply = answer->get_future();
        shell::Call call(app, command, Json::object(), [answer](Reply value) { answer->set_value(std::move(value)); });
        if (!lib::invoke_handler(std::move(call)))
            throw std::runtime_error("unknown command " + command);
        if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error(command + " did not answer");
        return reply.get();
    }

    Json value_of(std::string const& command)
    {
        auto reply = call(command);
        EXPECT_EQ(reply.outcome, Outcome::Resolved) << command << ": " << reply.json;
        return Json::parse(reply.json);
    }

    std::vector<std::string> logs() const
    {
        std::vector<std::string> messages;
        for (auto const& event : app.events_named("daemon-log"))
            messages.push_back(Json::parse(event.payload)["message"]);
        return messages;
    }

    bool monitor_running() const { return *MUST(state->monitor_running->lock()); }
    bool stop_requested() const { return *MUST(state->stop_requested->lock()); }

    shell::testing::FakeApp app;
    std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
    MonitorStop monitor_stop { *state };
};

Reply rejected(std::string const& text) { return Reply { Outcome::Rejected, Json(text).dump() }; }

std::size_t management_commands(FakeRuntime const& runtime, std::string_view mode)
{
    std::size_t count = 0;
    for (auto const& command : runtime.records("command")) {
        if (command["argv"].size() > 1 && command["argv"][1] == mode)
            ++count;
    }
    return count;
}

TEST(DaemonLifecycle, a_start_takes_over_the_daemon_it_activated_and_a_stop_takes_it_down)
{
    FakeRuntime runtime;
    Desk desk(runtime);

    auto started = desk.call("start_daemon");
    auto pid = runtime.daemon_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(started.json, fmt::format(R"({{"mode":"binary","label":"reused verified Daemon","command":"pid={}","reused":true}})", *pid));
    EXPECT_EQ(desk.value_of("is_daemon_running"), true);
    EXPECT_EQ(desk.value_of("get_daemon_runtime_mode"), "binary");
    EXPECT_EQ(desk.call("get_daemon_startup_status").json, R"({"error":null,"starting":false})");
    EXPECT_THAT(desk.logs(), Contains(fmt::format("[系统] 已复用并接管 Kestrin Daemon 进程 {}", *pid)));
    EXPECT_TRUE(desk.monitor_running());

    // A managed daemon is reported as it is; nothing runs.
    EXPECT_EQ(desk.call("start_daemon").json, R"({"mode":"binary","label":"already managed Daemon","command":"","reused":true})");
    EXPECT_EQ(management_commands(runtime, "--activate-shared"), 1u);

    EXPECT_EQ(desk.call("stop_daemon"), (Reply { Outcome::Resolved, "null" }));
    EXPECT_EQ(management_commands(runtime, "--stop-shared"), 1u);
    EXPECT_EQ(runtime.daemon_pid(), std::nullopt);
    EXPECT_FALSE(process_alive(*pid));
    EXPECT_THAT(desk.app.events_named("daemon-stopped"), SizeIs(1));
    EXPECT_EQ(desk.value_of("is_daemon_running"), false);
    EXPECT_TRUE(eventually([&] { return !desk.monitor_running(); })) << "the monitor ends after a stop";
    EXPECT_THAT(desk.app.events_named("daemon-exited"), IsEmpty()) << "a stop is not an unexpected exit";

    // A later start brings a new daemon and a new monitor.
    auto again = desk.value_of("start_daemon");
    ASSERT_TRUE(runtime.daemon_pid());
    EXPECT_EQ(again["command"], fmt::format("pid={}", *runtime.daemon_pid()));
    EXPECT_TRUE(desk.monitor_running());
}

TEST(DaemonLifecycle, a_daemon_left_in_the_activation_commands_group_survives_the_command)
{
    FakeRuntime runtime("same-group");
    Desk desk(runtime);

    auto started = desk.call("start_daemon");
    ASSERT_EQ(started.outcome, Outcome::Resolved) << started.json;
    auto pid = runtime.daemon_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(process_alive(*pid));
    EXPECT_NE(::getpgid(*pid), *pid) << "the daemon stayed in the group the command led";
    EXPECT_NE(::getpgid(*pid), ::getpgid(0));
    EXPECT_EQ(desk.value_of("is_daemon_running"), true);

    EXPECT_EQ(desk.call("stop_daemon"), (Reply { Outcome::Resolved, "null" }));
    EXPECT_FALSE(process_alive(*pid));
}

TEST(DaemonLifecycle, a_start_reuses_the_daemon_that_another_program_runs)
{
    FakeRuntime runtime;
    Desk first(runtime);
    Desk second(runtime);
    ASSERT_EQ(first.call("start_daemon").outcome, Outcome::Resolved);
    auto const pid = runtime.daemon_pid();
    ASSERT_TRUE(pid);

    EXPECT_EQ(second.value_of("start_daemon")["command"], fmt::format("pid={}", *pid));
    EXPECT_EQ(runtime.daemon_pid(), pid) << "no second daemon";
    EXPECT_EQ(second.value_of("is_daemon_running"), true);
}

TEST(DaemonLifecycle, a_start_refuses_to_take_over_what_it_cannot_identify)
{
    struct Case {
        std::string name;
        std::string scenario;
        std::optional<Json> squatter;
        std::map<std::string, std::string> environment;
        // {port} and {squatter} are filled in.
        std::string error;
    };
    Json const identity_answer { { "GET /daemon/status", { { "identity", true } } } };
    Json const garbage_answer { { "GET /daemon/status", { { "raw", "not http at all" } } } };
    Case const cases[] = {
        { "nothing answers", "no-daemon", std::nullopt, {}, "Runtime activation completed without a ready Daemon" },
        { "a web server", "no-daemon", Json::object(), {},
            "端口 {port} 的服务返回 HTTP 404，无法确认它是当前 Lumivox Daemon，拒绝覆盖或启动第二个进程" },
        { "a listener without a readable answer", "no-daemon", garbage_answer, {},
            "端口 {port} 已被非 Lumivox Daemon 进程 {squatter} 占用，拒绝覆盖或启动第二个进程" },
        { "a foreign process that claims to be the daemon", "no-daemon", identity_answer, {},
            "Daemon 管理接口报告的进程与端口 {port} 的监听进程不一致，拒绝接管或启动第二个进程" },
        { "a daemon reporting another process", "wrong-pid", std::nullopt, {},
            "Daemon 管理接口报告的进程与端口 {port} 的监听进程不一致，拒绝接管或启动第二个进程" },
        { "an invalid identity", "bad-identity", std::nullopt, {},
            "检测到旧版或不完整的 Lumivox Daemon：运行实例身份无效。请先正常退出或升级该 Daemon，桌面端不会覆盖、结束它或启动第二个进程。" },
        { "another external port", "", std::nullopt, { { "FAKE_RUNTIME_EXTERNAL_PORT", "9999" }, { "KESTRIN_RUNTIME_EXTERNAL_PORT", "8765" } },
            "Daemon 业务端口为 9999，与桌面端配置的 8765 不一致，拒绝错误接管" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        FakeRuntime runtime(each.scenario);
        for (auto const& [name, value] : each.environment)
            runtime.environment.set(name, value);
        std::optional<Squatter> squatter;
        if (each.squatter)
            squatter.emplace(runtime.control_port, *each.squatter);
        Desk desk(runtime);

        auto const error = fmt::format(fmt::runtime(each.error), fmt::arg("port", runtime.control_port),
            fmt::arg("squatter", squatter ? squatter->pid() : 0));
        EXPECT_EQ(desk.call("start_daemon"), rejected(error));
        EXPECT_EQ(desk.value_of("get_daemon_startup_status"), (Json { { "error", error }, { "starting", false } }));
        EXPECT_EQ(desk.value_of("is_daemon_running"), false);
        // Whatever holds the port is left alone.
        if (squatter)
            EXPECT_TRUE(process_alive(squatter->pid()));
        if (each.scenario != "no-daemon")
            EXPECT_TRUE(runtime.daemon_pid().has_value());
    }
}

TEST(DaemonLifecycle, a_stop_runs_the_runtime_only_when_a_daemon_is_there_whoever_took_it_over)
{
    FakeRuntime runtime;
    Desk desk(runtime);
    EXPECT_EQ(desk.call("stop_daemon"), (Reply { Outcome::Resolved, "null" }));
    EXPECT_THAT(runtime.records("command"), IsEmpty());
    EXPECT_THAT(desk.app.events_named("daemon-stopped"), SizeIs(1));

    // The daemon another program took over is found through its listener and stopped.
    Desk other(runtime);
    ASSERT_EQ(other.call("start_daemon").outcome, Outcome::Resolved);
    auto const pid = runtime.daemon_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(desk.call("stop_daemon"), (Reply { Outcome::Resolved, "null" }));
    EXPECT_EQ(runtime.daemon_pid(), std::nullopt);
    EXPECT_FALSE(process_alive(*pid));
    EXPECT_EQ(management_commands(runtime, "--stop-shared"), 1u);
    EXPECT_THAT(desk.app.events_named("daemon-stopped"), SizeIs(2));
}

TEST(DaemonLifecycle, a_stop_refuses_a_stranger_on_the_control_port_without_sending_it_a_byte)
{
    std::pair<char const*, Json> const strangers[] = {
        { "a web server", Json::object() },
        { "a listener without a readable answer", Json { { "GET /daemon/status", { { "raw", "not http at all" } } } } },
    };
    for (auto const& [name, replies] : strangers) {
        SCOPED_TRACE(name);
        FakeRuntime runtime;
        Squatter squatter(runtime.control_port, replies);
        Desk desk(runtime);
        EXPECT_EQ(desk.call("stop_daemon"),
            rejected(fmt::format("端口 {} 已被非 Lumivox Daemon 进程 {} 占用，拒绝覆盖或启动第二个进程", runtime.control_port, squatter.pid())));
        EXPECT_THAT(runtime.records("command"), IsEmpty());
        EXPECT_THAT(desk.app.events_named("daemon-stopped"), IsEmpty());
        EXPECT_FALSE(desk.stop_requested()) << "later activations are let through";
        EXPECT_FALSE(desk.monitor_running()) << "no monitor probes the stranger afterwards";
        EXPECT_TRUE(process_alive(squatter.pid()));
        EXPECT_THAT(squatter.paths(), IsEmpty());
    }
}

TEST(DaemonLifecycle, a_failed_stop_keeps_the_daemon_managed_and_monitored)
{
    FakeRuntime runtime("fail-stop");
    Desk desk(runtime);
    ASSERT_EQ(desk.call("start_daemon").outcome, Outcome::Resolved);
    auto const pid = runtime.daemon_pid();

    auto stopped = desk.call("stop_daemon");
    EXPECT_EQ(stopped.outcome, Outcome::Rejected);
    EXPECT_THAT(stopped.json, StartsWith(R"("Runtime --stop-shared 失败（exit status: 2）；stderr: runtime refused --stop-shared)"));
    EXPECT_EQ(desk.value_of("is_daemon_running"), true);
    EXPECT_EQ(*MUST(desk.state->daemon_pid->lock()), std::optional<std::uint32_t>(*pid));
    EXPECT_FALSE(desk.stop_requested());
    EXPECT_TRUE(desk.monitor_running());
    EXPECT_THAT(desk.app.events_named("daemon-stopped"), IsEmpty());
    // An activation is not refused as if the program were exiting.
    EXPECT_THAT(service::activate_runtime(desk.app, *desk.state), IsOk());
}

TEST(DaemonLifecycle, a_stop_cancels_the_activation_of_a_running_start_and_waits_for_it)
{
    FakeRuntime runtime("hang-activate");
    Desk desk(runtime);
    auto start = std::async(std::launch::async, [&] { return desk.call("start_daemon"); });
    ASSERT_TRUE(eventually([&] { return management_commands(runtime, "--activate-shared") == 1; }));

    // Overlapping starts are refused, not queued.
    EXPECT_EQ(desk.call("start_daemon"), rejected("Daemon 正在启动中"));
    EXPECT_EQ(desk.call("get_daemon_startup_status").json, R"({"error":null,"starting":true})");

    EXPECT_EQ(desk.call("stop_daemon"), (Reply { Outcome::Resolved, "null" }));
    auto const cancelled = "Runtime --activate-shared 失败（exit status: 3）；stderr: activation cancelled；stdout: ";
    EXPECT_EQ(start.get(), rejected(cancelled));
    EXPECT_EQ(desk.value_of("get_daemon_startup_status"), (Json { { "error", cancelled }, { "starting", false } }));
    EXPECT_EQ(management_commands(runtime, "--stop-shared"), 0u) << "nothing was there to stop";
    EXPECT_EQ(runtime.daemon_pid(), std::nullopt);
}

TEST(DaemonLifecycle, starts_and_activations_are_refused_while_the_program_exits)
{
    FakeRuntime runtime;
    Desk desk(runtime);
    EXITING.store(true);
    EXPECT_EQ(desk.call("start_daemon"), rejected("Desktop is exiting"));
    EXPECT_EQ(desk.call("activate_daemon_runtime"), rejected("Desktop is exiting"));
    EXITING.store(false);
    EXPECT_THAT(runtime.records("command"), IsEmpty());
    EXPECT_EQ(desk.value_of("get_daemon_startup_status")["error"], "Desktop is exiting");
}

TEST(DaemonAutoStart, a_failure_is_logged_and_told_to_the_page_as_an_exit)
{
    FakeRuntime runtime("fail-activate");
    Desk desk(runtime);
    desk.app.manage(std::make_shared<lib::Subsystems>(lib::default_subsystems()));

    ::testing::internal::CaptureStderr();
    lib::autostart_daemon_task(desk.app, *desk.state);
    auto const standard_error = ::testing::internal::GetCapturedStderr();

    EXPECT_THAT(standard_error, HasSubstr("[KestrinDaemonLauncher] app startup auto-start failed: Runtime --activate-shared 失败（exit status: 2）"));
    EXPECT_THAT(desk.logs(), Contains(StartsWith("[系统] Daemon 启动失败: Runtime --activate-shared 失败（exit status: 2）")));
    EXPECT_THAT(desk.app.events_named("daemon-exited"), SizeIs(1));
}

TEST(DaemonAutoStart, starts_the_daemon_once)
{
    FakeRuntime runtime;
    Desk desk(runtime);
    desk.app.manage(std::make_shared<lib::Subsystems>(lib::default_subsystems()));
    lib::autostart_daemon_task(desk.app, *desk.state);
    EXPECT_TRUE(runtime.daemon_pid());
    EXPECT_EQ(desk.value_of("is_daemon_running"), true);
    lib::autostart_daemon_task(desk.app, *desk.state);
    EXPECT_EQ(management_commands(runtime, "--activate-shared"), 1u) << "a running daemon is left as it is";
    EXPECT_THAT(desk.app.events_named("daemon-exited"), IsEmpty());
}

TEST(DaemonTakeover, a_daemon_without_a_selection_gets_the_stored_one_back)
{
    FakeRuntime runtime;
    Desk first(runtime);
    // The fake daemon reports no current application; without a stored selection there is nothing to do.
    ASSERT_EQ(first.call("start_daemon").outcome, Outcome::Resolved);
    EXPECT_THAT(first.logs(), Not(Contains(HasSubstr("恢复已选 Application"))));

    distribution::ApplicationStorePaths const store(runtime.data);
    ASSERT_THAT(distribution::publish_selected_application(store, { 1, "weather", "1.0.0" }), IsOk());
    // The fake's sidecar lists nothing readable, so the attempt fails; the takeover does not.
    Desk second(runtime);
    ASSERT_EQ(second.call("start_daemon").outcome, Outcome::Resolved);
    EXPECT_THAT(second.logs(), Contains("[系统] 恢复已选 Application 失败: Installed Application inventory is unavailable"));
    EXPECT_EQ(second.value_of("is_daemon_running"), true);
}

TEST(DaemonTakeover, the_stored_selection_is_sent_to_the_daemon_with_a_launch_grant)
{
    FakeRuntime runtime;
    // An installed application as the store leaves it, and a sidecar that lists it.
    distribution::ApplicationStorePaths const store(runtime.data);
    auto const root = store.apps_root() / "weather";
    write_file(root / "source" / "app.json", R"({"id": "weather"})");
    write_file(root / "source" / "app.py", "");
    write_file(root / ".venv" / "bin" / "python", "", 0755);
    Json const installed { { "id", "weather" }, { "name", "Weather" }, { "version", "1.0.0" }, { "status", "installed" },
        { "application_root", root.string() }, { "application_directory", (root / "source").string() },
        { "launcher", { { "kind", "python" }, { "executable", (root / ".venv" / "bin" / "python").string() } } },
        { "space_id", "o/Lumivox-weather" }, { "commit", std::string(40, 'a') } };
    fs::remove(runtime.packaged / "kestrin-distribution");
    fs::copy_file(kestrin::testing::fixtures_dir() / "distribution" / "kestrin-distribution", runtime.packaged / "kestrin-distribution");
    Json const listing { { "type", "result" }, { "ok", true }, { "data", { { "applications", Json::array({ installed }) } } } };
    write_file(runtime.packaged / "scenario.json", Json { { "app list", { { "steps", Json::array({ { { "emit", listing } } }) } } } }.dump());
    runtime.environment.set("FAKE_RUNTIME_ANSWERS",
        Json { { "POST /daemon/application/select", { { "body", { { "application", { { "current_app", "weather" }, { "state", "not_running" } } } } } } } }.dump());
    ASSERT_THAT(distribution::publish_selected_application(store, { 1, "weather", "1.0.0" }), IsOk());

    Desk desk(runtime);
    ASSERT_EQ(desk.call("start_daemon").outcome, Outcome::Resolved);
    EXPECT_THAT(desk.logs(), Not(Contains(HasSubstr("恢复已选 Application"))));
    std::vector<Json> selects;
    for (auto const& request : runtime.records("request")) {
        if (request["path"] == "/daemon/application/select")
            selects.push_back(Json::parse(request["body"].get<std::string>()));
    }
    ASSERT_THAT(selects, SizeIs(1));
    EXPECT_EQ(selects[0]["application_dir"], (root / "source").string());
    EXPECT_EQ(selects[0]["launcher"]["kind"], "python");
    auto const grant = runtime.instance_root / "launch-grants" / (selects[0]["local_registration"].get<std::string>() + ".json");
    EXPECT_TRUE(fs::is_regular_file(grant));
}

// One desktop program's part in the exit: its lease among the desktop clients of the runtime's instance root and
// the program's exit steps (without the hub's listener, which needs a network service, and with `show_information`
// for the message box, which needs a display).
void join_desktop_clients(Desk& desk, FakeRuntime const& runtime, decltype(lib::Subsystems::Dialogs::show_information) show_information = nullptr,
    service::MonitorSettings const& resumed_monitor = {})
{
    auto subsystems = lib::default_subsystems();
    subsystems.tool_hub.listener = nullptr;
    subsystems.dialogs.show_information = std::move(show_information);
    if (resumed_monitor.probe) {
        subsystems.daemon.withdraw_cancel = [resumed_monitor](shell::AppHandle& app, DaemonState state) {
            service::withdraw_daemon_cancel(app, state, resumed_monitor);
        };
    }
    desk.app.manage(std::make_shared<lib::Subsystems>(std::move(subsystems)));
    auto clients = std::make_shared<lib::DesktopClients>(runtime.instance_root);
    ASSERT_THAT(clients->acquire_lease(), IsOk());
    desk.app.manage(std::move(clients));
}

// Closes the program's main window as the window system does and waits for the exit request that ends the
// sequence; then puts the process-wide exit flags back as the next program finds them. The exit requests made.
std::vector<int> close_main_window(Desk& desk)
{
    shell::RunEvent close { shell::RunEvent::Kind::CloseRequested, "main" };
    lib::handle_run_event(desk.app, close);
    EXPECT_TRUE(close.prevented) << "the exit sequence runs first";
    EXPECT_TRUE(eventually([&] { return !desk.app.exit_requests().empty(); }, std::chrono::seconds(60))) << "the program stayed open";
    EXITING.store(false);
    EXIT_READY.store(false);
    return desk.app.exit_requests();
}

std::vector<std::string> leases(FakeRuntime const& runtime)
{
    std::vector<std::string> names;
    std::error_code error;
    for (auto const& entry : fs::directory_iterator(runtime.instance_root / lib::kClientsDirectory, error)) {
        if (entry.path().extension() == ".lease")
            names.push_back(entry.path().filename().string());
    }
    return names;
}

std::vector<std::string> management_modes(FakeRuntime const& runtime)
{
    std::vector<std::string> modes;
    for (auto const& command : runtime.records("command"))
        modes.push_back(command["argv"].size() > 1 ? command["argv"][1].get<std::string>() : std::string());
    return modes;
}

// Three rounds of programs on one runtime. A daemon whose business port is not the configured one is refused a
// takeover and still stopped, by the page and by the exit. A daemon two programs took over is stopped by the
// last one to exit. An unrelated server on the control port is refused by the page's stop, left alone by the
// exit, and sent nothing.
TEST(DaemonExit, stops_the_runtimes_daemon_as_the_last_program_leaves_and_never_touches_a_stranger)
{
    FakeRuntime runtime;
    runtime.environment.set("FAKE_RUNTIME_EXTERNAL_PORT", "37442");
    runtime.environment.set("KESTRIN_RUNTIME_EXTERNAL_PORT", "37441");
    auto const mismatch = rejected("Daemon 业务端口为 37442，与桌面端配置的 37441 不一致，拒绝错误接管");
    {
        SCOPED_TRACE("a daemon on another business port");
        Desk desk(runtime);
        join_desktop_clients(desk, runtime);
        EXPECT_EQ(desk.call("start_daemon"), mismatch);
        ASSERT_TRUE(runtime.daemon_pid());
        EXPECT_EQ(desk.call("stop_daemon"), (Reply { Outcome::Resolved, "null" }));
        EXPECT_EQ(runtime.daemon_pid(), std::nullopt);
        EXPECT_EQ(desk.call("start_daemon"), mismatch) << "a stopped daemon does not stand in the way of the next start";
        auto const daemon = runtime.daemon_pid();
        ASSERT_TRUE(daemon);
        EXPECT_THAT(close_main_window(desk), ElementsAre(0));
        EXPECT_EQ(runtime.daemon_pid(), std::nullopt);
        EXPECT_FALSE(process_alive(*daemon));
    }
    runtime.environment.unset("FAKE_RUNTIME_EXTERNAL_PORT");
    runtime.environment.unset("KESTRIN_RUNTIME_EXTERNAL_PORT");
    {
        SCOPED_TRACE("a daemon two programs took over");
        Desk first(runtime);
        Desk second(runtime);
        join_desktop_clients(first, runtime);
        join_desktop_clients(second, runtime);
        ASSERT_EQ(first.call("start_daemon").outcome, Outcome::Resolved);
        ASSERT_EQ(second.call("start_daemon").outcome, Outcome::Resolved);
        auto const daemon = runtime.daemon_pid();
        ASSERT_TRUE(daemon);
        EXPECT_THAT(close_main_window(first), ElementsAre(0));
        EXPECT_EQ(runtime.daemon_pid(), daemon) << "the other program still holds its lease";
        EXPECT_THAT(close_main_window(second), ElementsAre(0));
        EXPECT_EQ(runtime.daemon_pid(), std::nullopt);
        EXPECT_FALSE(process_alive(*daemon));
        // Their monitors end on the exit's stop request, before anything else takes the port.
        EXPECT_TRUE(eventually([&] { return !first.monitor_running() && !second.monitor_running(); }));
    }
    {
        SCOPED_TRACE("an unrelated server on the control port");
        Squatter stranger(runtime.control_port, Json::object());
        auto const refusal = fmt::format("端口 {} 已被非 Lumivox Daemon 进程 {} 占用，拒绝覆盖或启动第二个进程", runtime.control_port, stranger.pid());
        Desk desk(runtime);
        join_desktop_clients(desk, runtime);
        EXPECT_EQ(desk.call("stop_daemon"), rejected(refusal));
        ::testing::internal::CaptureStderr();
        auto const exits = close_main_window(desk);
        auto const standard_error = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(exits, ElementsAre(0));
        EXPECT_THAT(standard_error, HasSubstr(refusal));
        EXPECT_THAT(desk.logs(), Contains("[系统] " + refusal));
        EXPECT_THAT(desk.logs(), Not(Contains(HasSubstr("Daemon 停止失败"))));
        EXPECT_TRUE(process_alive(stranger.pid()));
        EXPECT_THAT(stranger.paths(), IsEmpty()) << "the stranger is sent nothing";
    }
    EXPECT_THAT(leases(runtime), IsEmpty()) << "every program took its lease along";
    EXPECT_THAT(management_modes(runtime), ElementsAre("--prepare-bundle", "--activate-shared", "--stop-shared", "--activate-shared",
        "--stop-shared", "--prepare-bundle", "--activate-shared", "--prepare-bundle", "--activate-shared", "--stop-shared"));
}

// Several processes on the control port are no stranger to leave alone: the daemon may be one of them. The exit
// stays open and says why on standard error, in the daemon log and in a message box; once the port is free, the
// next close ends the program.
TEST(DaemonExit, several_listeners_on_the_control_port_keep_the_program_open)
{
    FakeRuntime runtime;
    auto listeners = std::make_unique<Squatter>(runtime.control_port, Json::object(), Squatter::Listeners::Two);
    auto const refusal = fmt::format("端口 {} 存在多个监听进程，拒绝结束或覆盖任何进程", runtime.control_port);
    std::mutex mutex;
    std::vector<std::string> boxes;
    // The failed exit resumes the monitor, whose passes ask the port for the daemon's status as they should. What
    // the listeners received before its first probe is all the exit sent them: whichever looks first fixes it.
    std::optional<std::vector<std::string>> sent_before_the_monitor;
    auto sent_by_the_exit = [&] {
        std::lock_guard lock(mutex);
        if (!sent_before_the_monitor)
            sent_before_the_monitor = listeners->paths();
        return *sent_before_the_monitor;
    };
    service::MonitorSettings monitor;
    monitor.probe = [&] {
        static_cast<void>(sent_by_the_exit());
        return service::probe_alive_daemon();
    };
    Desk desk(runtime);
    join_desktop_clients(desk, runtime, [&](shell::AppHandle&, std::string const& title, std::string const& text) {
        std::lock_guard lock(mutex);
        boxes.push_back(title + "|" + text);
    }, monitor);
    auto shown = [&] {
        std::lock_guard lock(mutex);
        return boxes;
    };

    ::testing::internal::CaptureStderr();
    shell::RunEvent close { shell::RunEvent::Kind::CloseRequested, "main" };
    lib::handle_run_event(desk.app, close);
    EXPECT_TRUE(close.prevented);
    EXPECT_TRUE(eventually([&] { return !shown().empty(); }, std::chrono::seconds(60))) << "no message box";
    auto const standard_error = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(shown(), ElementsAre(std::string(lib::kExitFailureTitle) + "|" + std::string(lib::kExitFailureText)));
    EXPECT_THAT(standard_error, HasSubstr("[KestrinDaemonLauncher] shutdown failed: " + refusal + "\n"));
    EXPECT_THAT(desk.logs(), Contains("[系统] Daemon 停止失败: " + refusal));
    EXPECT_FALSE(EXITING.load());
    EXPECT_FALSE(EXIT_READY.load());
    EXPECT_THAT(desk.app.exit_requests(), IsEmpty()) << "the program stays open";
    EXPECT_THAT(leases(runtime), SizeIs(1));
    EXPECT_TRUE(process_alive(listeners->pid()));
    EXPECT_THAT(sent_by_the_exit(), IsEmpty()) << "the exit sends the listeners nothing";

    listeners.reset();
    EXPECT_THAT(close_main_window(desk), ElementsAre(0));
    EXPECT_THAT(leases(runtime), IsEmpty());
    EXPECT_THAT(shown(), SizeIs(1));
}

TEST(UpdateCheck, stops_only_a_daemon_that_runs_from_outside_the_shared_bundles)
{
    struct Case {
        std::string name;
        bool source_mode;
        bool bundles_elsewhere;
        bool stopped;
    };
    Case const cases[] = {
        { "from the instance root's bundles", false, false, false },
        { "from a bundle elsewhere", false, true, true },
        { "from a source checkout", true, true, false },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        FakeRuntime runtime;
        if (each.bundles_elsewhere)
            runtime.environment.set("FAKE_RUNTIME_BUNDLES_DIR", (runtime.scratch / "elsewhere").string());
        if (each.source_mode) {
            runtime.environment.set("KESTRIN_SERVER_DEV_SOURCE_CODE_RUNTIME", "1");
            // A checkout of the runtime's source only: no packaged program beside it.
            auto const checkout = runtime.scratch / "checkout";
            fs::create_directories(checkout);
            fs::create_directory_symlink(kestrin::testing::fixtures_dir() / "runtime" / "src", checkout / "src");
            runtime.environment.set("KESTRIN_SDK_PROJECT_ROOT", checkout.string());
            runtime.environment.set("KESTRIN_RUNTIME_PYTHON_BIN", "/usr/bin/python3");
        }
        Desk desk(runtime);
        ASSERT_EQ(desk.call("start_daemon").outcome, Outcome::Resolved);
        ASSERT_TRUE(runtime.daemon_pid());

        EXPECT_THAT(service::verify_update_runtime(desk.app, *desk.state), IsOk());
        EXPECT_EQ(runtime.daemon_pid().has_value(), !each.stopped);
        EXPECT_EQ(management_commands(runtime, "--stop-shared"), each.stopped ? 1u : 0u);
        EXPECT_EQ(desk.value_of("is_daemon_running"), !each.stopped);
    }
}

TEST(UpdateCheck, does_nothing_without_a_daemon_and_refuses_what_it_cannot_identify)
{
    FakeRuntime runtime;
    Desk desk(runtime);
    EXPECT_THAT(service::verify_update_runtime(desk.app, *desk.state), IsOk());
    EXPECT_THAT(runtime.records("command"), IsEmpty());

    Squatter squatter(runtime.control_port, Json::object());
    EXPECT_THAT(service::verify_update_runtime(desk.app, *desk.state),
        ErrorMessage(fmt::format("端口 {} 的服务返回 HTTP 404，无法确认它是当前 Lumivox Daemon，拒绝覆盖或启动第二个进程", runtime.control_port)));
    EXPECT_THAT(runtime.records("command"), IsEmpty());
    EXPECT_TRUE(process_alive(squatter.pid()));
}

TEST(RuntimeVersion, is_read_from_the_packaged_build_record_or_the_source_checkout)
{
    FakeRuntime runtime;
    Desk desk(runtime);
    auto const record = runtime.packaged / "runtime-build.json";
    struct Case {
        std::optional<std::string> contents;
        Reply reply;
    };
    Case const cases[] = {
        { R"({"sdk_version": "2.4.0-rc1", "commit": "x"})", { Outcome::Resolved, R"("2.4.0-rc1")" } },
        { R"({"sdk_version": " "})", { Outcome::Resolved, R"(" ")" } },
        { R"({"sdk_version": ""})", rejected("Bundled Runtime version unavailable") },
        { R"({"sdk_version": 2})", rejected("Bundled Runtime version unavailable") },
        { R"({})", rejected("Bundled Runtime version unavailable") },
        { std::nullopt, rejected("No such file or directory") },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.contents.value_or("(no file)"));
        fs::remove(record);
        if (each.contents)
            write_file(record, *each.contents);
        EXPECT_EQ(desk.call("bundled_runtime_version"), each.reply);
    }
    write_file(record, "{not json");
    EXPECT_EQ(desk.call("bundled_runtime_version").outcome, Outcome::Rejected);

    // Source mode: the checkout's declaration.
    runtime.environment.set("KESTRIN_SERVER_DEV_SOURCE_CODE_RUNTIME", " 1 ");
    auto const checkout = runtime.scratch / "checkout";
    write_file(checkout / "src/lumivox/runtime/daemon/__main__.py", "");
    runtime.environment.set("KESTRIN_SDK_PROJECT_ROOT", checkout.string());
    EXPECT_THAT(desk.call("bundled_runtime_version").json, HasSubstr("读取 SDK 源码版本失败: No such file or directory"));
    write_file(checkout / "src/lumivox/__init__.py", "\"\"\"Runtime.\"\"\"\n__version__ = \"3.1.0\"  # release\n");
    EXPECT_EQ(desk.call("bundled_runtime_version"), (Reply { Outcome::Resolved, R"("3.1.0")" }));
}

}
}
