// Finding the runtime and running its management command, against the fake kestrin-runtime. These tests change
// the process environment, so they run in an executable of their own.

#include "modules/daemon/runtime.h"

#include "fake_runtime.h"
#include "lib/invoke_handler.h"
#include "modules/daemon/service.h"

#include <fmt/format.h>
#include <future>
#include <sys/stat.h>

namespace kestrin::modules::daemon::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Pair;
using ::testing::StartsWith;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using kestrin::testing::write_file;
using Json = shared::json::Json;

service::RuntimeSettings settings_for(fs::path app_root = "/nonexistent/bin")
{
    service::RuntimeSettings settings;
    settings.app_root = std::move(app_root);
    return settings;
}

std::vector<std::string> log_messages(shell::testing::FakeApp const& app)
{
    std::vector<std::string> messages;
    for (auto const& event : app.events_named("daemon-log"))
        messages.push_back(Json::parse(event.payload)["message"]);
    return messages;
}

TEST(PreparedBundlePath, is_one_absolute_line)
{
    struct Case {
        std::string output;
        std::optional<std::string> path;
        std::string error;
    };
    Case const cases[] = {
        { "/srv/bundles/one\r\n", "/srv/bundles/one", "" },
        { "/srv/bundles/one\n\n\r", "/srv/bundles/one", "" },
        { " /srv/bundles/one", std::nullopt, "Runtime 返回路径无效：要求绝对路径" },
        { "bundles/one\n", std::nullopt, "Runtime 返回路径无效：要求绝对路径" },
        { "/a\n/b\n", std::nullopt, "Runtime 返回路径无效：要求单行非空绝对路径" },
        { "/a\rb", std::nullopt, "Runtime 返回路径无效：要求单行非空绝对路径" },
        { std::string("/a\0b", 4), std::nullopt, "Runtime 返回路径无效：要求单行非空绝对路径" },
        { "", std::nullopt, "Runtime 返回路径无效：要求单行非空绝对路径" },
        { "\r\n", std::nullopt, "Runtime 返回路径无效：要求单行非空绝对路径" },
        { "/srv/\xff", std::nullopt, "Runtime 输出编码错误：共享目录路径必须为 UTF-8" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.output);
        auto parsed = service::parse_prepared_bundle_path(each.output);
        if (each.path)
            EXPECT_THAT(parsed, IsOkAndHolds(fs::path(*each.path)));
        else
            EXPECT_THAT(parsed, ErrorMessage(StartsWith(each.error)));
    }
}

TEST(RuntimeRoot, takes_the_first_candidate_that_holds_a_runtime)
{
    FakeRuntime runtime;
    shell::testing::FakeApp app(runtime.app_options());
    auto const module_root = runtime.scratch / "checkout";
    write_file(module_root / "src/lumivox/runtime/daemon/__main__.py", "");
    auto const executable_root = runtime.scratch / "exe";
    write_file(executable_root / "kestrin-runtime.exe", "", 0755);
    auto const sibling = runtime.scratch / "a" / "Lumivox_python_sdk";
    write_file(sibling / "kestrin-runtime", "", 0755);
    fs::create_directories(runtime.scratch / "empty");

    // The packaged runtime below the resource directory.
    EXPECT_EQ(service::locate_runtime_root(app, settings_for()), runtime.packaged);
    // The variables go first, trimmed; one that holds nothing is passed over.
    runtime.environment.set("KESTRIN_RUNTIME_RESOURCE_ROOT", " " + executable_root.string() + "\t");
    EXPECT_EQ(service::locate_runtime_root(app, settings_for()), executable_root);
    runtime.environment.set("KESTRIN_SDK_PROJECT_ROOT", (runtime.scratch / "empty").string());
    EXPECT_EQ(service::locate_runtime_root(app, settings_for()), executable_root);
    runtime.environment.set("KESTRIN_SDK_PROJECT_ROOT", module_root.string());
    EXPECT_EQ(service::locate_runtime_root(app, settings_for()), module_root);

    // Without any of them, the checkout two levels above the application root.
    runtime.environment.unset("KESTRIN_SDK_PROJECT_ROOT");
    runtime.environment.unset("KESTRIN_RUNTIME_RESOURCE_ROOT");
    shell::testing::FakeApp bare;
    EXPECT_EQ(service::locate_runtime_root(bare, settings_for(runtime.scratch / "a" / "b" / "bin")), sibling);
    EXPECT_EQ(service::locate_runtime_root(bare, settings_for(runtime.scratch / "bin")), std::nullopt);
    EXPECT_EQ(service::find_daemon_executable(executable_root), executable_root / "kestrin-runtime.exe");
}

TEST(ManagementCommand, packaged_activation_and_stop_run_the_prepared_bundle)
{
    FakeRuntime runtime;
    shell::testing::FakeApp app(runtime.app_options());
    DaemonState state;
    ASSERT_THAT(service::activate_runtime(app, state, settings_for()), IsOk());
    EXPECT_TRUE(runtime.daemon_pid().has_value());

    auto commands = runtime.records("command");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["argv"], Json({ (runtime.packaged / "kestrin-runtime").string(), "--prepare-bundle", runtime.packaged.string() }));
    auto const& activation = commands[1];
    auto const port = std::to_string(runtime.control_port);
    EXPECT_EQ(activation["argv"],
        Json({ (runtime.bundle / "kestrin-runtime").string(), "--activate-shared", "--state-root", (runtime.data / "runtime").string(),
            "--external-port", "8765", "--control-port", port, "--pairing-port", "37021", "--managed-app-root",
            (runtime.data / "cn" / "application-store").string(), "--bundled-resource-root", runtime.bundle.string() }));
    EXPECT_EQ(activation["cwd"], runtime.bundle.string());
    auto const& environment = activation["env"];
    EXPECT_EQ(environment["KESTRIN_SERVER_ROOT"], runtime.bundle.string());
    EXPECT_EQ(environment["KESTRIN_SERVER_SOURCE_KIND"], "binary");
    EXPECT_EQ(environment["KESTRIN_SERVER_CONFIG_ROOT"], (runtime.data / "kestrin-server-runtime" / "config").string());
    EXPECT_EQ(environment["PYTHONUTF8"], "1");

    // The activation's cancel file: named after this process, in a directory only we may enter, gone afterwards.
    ASSERT_TRUE(environment.contains("KESTRIN_RUNTIME_CANCEL_FILE"));
    fs::path const cancel_file = environment["KESTRIN_RUNTIME_CANCEL_FILE"].get<std::string>();
    EXPECT_THAT(cancel_file.filename().string(), MatchesRegex("kestrin-activation-" + std::to_string(::getpid()) + "-[0-9]+\\.cancel"));
    struct stat directory {};
    ASSERT_EQ(::lstat(cancel_file.parent_path().c_str(), &directory), 0);
    EXPECT_TRUE(S_ISDIR(directory.st_mode));
    EXPECT_EQ(directory.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(cancel_file));
    EXPECT_EQ(commands[0]["env"]["KESTRIN_RUNTIME_CANCEL_FILE"], cancel_file.string());
    EXPECT_EQ(*MUST(state.activation_cancel_file->lock()), std::nullopt);

    EXPECT_THAT(MUST(service::default_application_environment()), Contains(Pair("KESTRIN_SERVER_ROOT", runtime.bundle.string())));
    EXPECT_THAT(log_messages(app),
        ElementsAre("[启动] 正在准备 Runtime 资源", MatchesRegex("\\[启动\\] Runtime 资源已准备，耗时 [0-9]+\\.[0-9]{2} 秒；正在等待服务就绪"),
            MatchesRegex("\\[启动\\] Runtime 管理命令结束，耗时 [0-9]+\\.[0-9]{2} 秒，退出状态 exit status: 0")));

    // The stop reuses the prepared bundle and carries no cancel file.
    ASSERT_THAT(service::run_runtime_management_command(app, state, service::kStopShared, settings_for()), IsOk());
    commands = runtime.records("command");
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[2]["argv"][1], "--stop-shared");
    EXPECT_FALSE(commands[2]["env"].contains("KESTRIN_RUNTIME_CANCEL_FILE"));
    EXPECT_EQ(runtime.daemon_pid(), std::nullopt);

    // A bundle that lost its executable is prepared again.
    fs::remove(runtime.bundle / "kestrin-runtime");
    ASSERT_THAT(service::run_runtime_management_command(app, state, service::kStopShared, settings_for()), IsOk());
    commands = runtime.records("command");
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[3]["argv"][1], "--prepare-bundle");
    EXPECT_EQ(commands[4]["argv"][0], (runtime.bundle / "kestrin-runtime").string());
}

TEST(ManagementCommand, source_mode_runs_the_python_module_of_the_checkout)
{
    FakeRuntime runtime;
    shell::testing::FakeApp app(runtime.app_options());
    DaemonState state;
    auto const checkout = runtime.scratch / "checkout";
    fs::create_directories(checkout);
    fs::create_directory_symlink(kestrin::testing::fixtures_dir() / "runtime" / "src", checkout / "src");
    auto const default_application = runtime.scratch / "default-app";
    write_file(default_application / "app.json", "{}");
    runtime.environment.set("KESTRIN_SERVER_DEV_SOURCE_CODE_RUNTIME", "1");
    runtime.environment.set("KESTRIN_SDK_PROJECT_ROOT", checkout.string());
    runtime.environment.set("KESTRIN_DEFAULT_APPLICATION_ROOT", default_application.string());

    // Without an interpreter nothing runs.
    EXPECT_THAT(service::activate_runtime(app, state, settings_for()), ErrorMessage("源码开发模式未配置 Python 运行时"));
    EXPECT_TRUE(runtime.records("command").empty());

    runtime.environment.set("KESTRIN_RUNTIME_PYTHON_BIN", "/usr/bin/python3");
    auto const common = std::vector<std::string> { "/usr/bin/python3", "-m", "lumivox.runtime.daemon", "--activate-shared", "--state-root",
        (runtime.data / "runtime").string(), "--external-port", "8765", "--control-port", std::to_string(runtime.control_port),
        "--pairing-port", "37021", "--managed-app-root", (runtime.data / "cn" / "application-store").string(), "--bundled-resource-root" };

    // A default Application without app.py is not used.
    ASSERT_THAT(service::activate_runtime(app, state, settings_for()), IsOk());
    auto commands = runtime.records("command");
    ASSERT_EQ(commands.size(), 1u);
    auto expected = common;
    expected.push_back(checkout.string());
    EXPECT_EQ(commands[0]["argv"].back(), checkout.string());
    EXPECT_TRUE(commands[0]["as_module"].get<bool>());
    EXPECT_EQ(commands[0]["cwd"], checkout.string());
    EXPECT_EQ(commands[0]["env"]["PYTHONPATH"], (checkout / "src").string());
    EXPECT_FALSE(commands[0]["env"].contains("KESTRIN_SERVER_ROOT")) << "a checkout is not seeded";
    ASSERT_TRUE(runtime.daemon_pid().has_value());
    runtime.kill_daemon();

    write_file(default_application / "app.py", "");
    ASSERT_THAT(service::activate_runtime(app, state, settings_for()), IsOk());
    commands = runtime.records("command");
    ASSERT_EQ(commands.size(), 2u);
    expected = common;
    expected.insert(expected.end(), { default_application.string(), "--source-default-application-root", default_application.string(),
                                        "--source-default-launcher", "/usr/bin/python3" });
    // The recorded argv starts with the module's own path where the interpreter ran it.
    auto recorded = commands[1]["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(recorded.size(), expected.size() - 2);
    EXPECT_EQ(std::vector<std::string>(recorded.begin() + 1, recorded.end()), std::vector<std::string>(expected.begin() + 3, expected.end()));
}

TEST(ManagementCommand, failures_name_the_mode_status_and_redacted_output)
{
    struct Case {
        char const* scenario;
        std::string prepare_output;
        std::string error;
        bool prepared = false;
    };
    Case const cases[] = {
        { "fail-activate", "", "Runtime --activate-shared 失败（exit status: 2）；stderr: runtime refused --activate-shared: token=[redacted] detail；stdout: partial output of --activate-shared", true },
        { "fail-prepare", "", "Runtime 共享目录准备失败 (exit status: 2): runtime refused --prepare-bundle: token=[redacted] detail\n" },
        { "", "relative/bundle\n", "Runtime 返回路径无效：要求绝对路径" },
        { "", "/\n", "Runtime 返回路径无效：目录中缺少 Daemon 可执行文件 (/)" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.error);
        FakeRuntime runtime(each.scenario);
        if (!each.prepare_output.empty())
            runtime.environment.set("FAKE_RUNTIME_PREPARE_OUTPUT", each.prepare_output);
        shell::testing::FakeApp app(runtime.app_options());
        DaemonState state;
        EXPECT_THAT(service::activate_runtime(app, state, settings_for()), ErrorMessage(each.error));
        EXPECT_EQ(MUST(state.prepared_bundle->lock())->has_value(), each.prepared) << "a failed preparation leaves no cache";
    }
}

// The text of the page's rejection of "activate_daemon_runtime"; empty when the command was not rejected in time.
std::string activation_rejection(FakeRuntime& runtime)
{
    shell::testing::FakeApp app(runtime.app_options());
    app.manage(std::make_shared<DaemonState>());
    auto answer = std::make_shared<std::promise<shell::Reply>>();
    auto reply = answer->get_future();
    EXPECT_TRUE(lib::invoke_handler(shell::Call(app, "activate_daemon_runtime", Json::object(), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return {};
    auto const rejected = reply.get();
    EXPECT_EQ(rejected.outcome, shell::Outcome::Rejected);
    return rejected.outcome == shell::Outcome::Rejected ? Json::parse(rejected.json).get<std::string>() : std::string();
}

// 2,000 progress lines are more than is kept of a stream (64 KiB of its end): the page's rejection shows every line
// that was kept, from the first whole one to the cause, and nothing past the bound.
TEST(ManagementCommand, a_failure_text_shows_all_that_was_kept_of_a_long_standard_error)
{
    FakeRuntime runtime("fail-activate");
    runtime.environment.set("FAKE_RUNTIME_PROGRESS_LINES", "2000");
    auto const text = activation_rejection(runtime);
    ASSERT_FALSE(text.empty());

    EXPECT_THAT(text, StartsWith("Runtime --activate-shared 失败（exit status: 2）；stderr: "));
    EXPECT_THAT(text, HasSubstr("progress 1999: copying runtime resources\nruntime refused --activate-shared: token=[redacted] detail；stdout: partial output of --activate-shared"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("progress 0000"))) << "the capture keeps its bound";
    EXPECT_THAT(text, ::testing::Not(HasSubstr("..."))) << "nothing kept is cut from the text";
    std::size_t first_kept = 0;
    while (first_kept < 2000 && !text.contains(fmt::format("progress {:04}: copying runtime resources", first_kept)))
        ++first_kept;
    ASSERT_LT(first_kept, 1000u) << "most of the 82,000 bytes are kept";
    for (auto line = first_kept; line < 2000; ++line)
        ASSERT_THAT(text, HasSubstr(fmt::format("progress {:04}: copying runtime resources\n", line)));
}

// With these line lengths the 64 KiB cut falls right after "token=" of a progress line: the kept bytes begin with
// the value, whose key is gone.
TEST(ManagementCommand, a_cut_between_a_key_and_its_value_shows_no_part_of_the_value)
{
    std::string const secret = "cut-secret-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGH";
    ASSERT_EQ(secret.size(), 57u);
    FakeRuntime runtime("fail-activate");
    runtime.environment.set("FAKE_RUNTIME_PROGRESS_LINES", "2000");
    runtime.environment.set("FAKE_RUNTIME_PROGRESS_TEXT", "token=" + secret);
    auto const text = activation_rejection(runtime);
    EXPECT_THAT(text, StartsWith("Runtime --activate-shared 失败（exit status: 2）；stderr: progress "));
    EXPECT_THAT(text, HasSubstr("progress 1999: token=[redacted]\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr(secret.substr(secret.size() - 8))));
}

TEST(ManagementCommand, a_hung_stop_or_preparation_is_ended_after_its_limit)
{
    for (auto const* scenario : { "hang-stop", "hang-prepare" }) {
        SCOPED_TRACE(scenario);
        FakeRuntime runtime(scenario);
        shell::testing::FakeApp app(runtime.app_options());
        DaemonState state;
        bool const hung_stop = std::string_view(scenario) == "hang-stop";
        auto settings = settings_for();
        // Only the hung step gets the short limit: a loaded machine may take longer for the other.
        (hung_stop ? settings.stop_time_limit : settings.bundle_time_limit) = std::chrono::seconds(1);
        auto stopped = service::run_runtime_management_command(app, state, service::kStopShared, settings);
        if (hung_stop)
            EXPECT_THAT(stopped, ErrorMessage("Runtime --stop-shared 失败（timed out after 1 s）；stderr: ；stdout: "));
        else
            EXPECT_THAT(stopped, ErrorMessage("Runtime 共享目录准备失败 (timed out after 1 s): "));
    }
}

TEST(ManagementCommand, missing_pieces_have_their_own_texts)
{
    FakeRuntime runtime;
    DaemonState state;
    shell::testing::FakeApp without_resources(shell::testing::FakeApp::Options { .app_data_dir = runtime.data });
    EXPECT_THAT(service::run_runtime_management_command(without_resources, state, service::kStopShared, settings_for()),
        ErrorMessage("未找到可用的 Kestrin Daemon 源码目录或打包运行时"));

    runtime.environment.set("KESTRIN_RUNTIME_RESOURCE_ROOT", runtime.packaged.string());
    EXPECT_THAT(service::run_runtime_management_command(without_resources, state, service::kStopShared, settings_for()),
        ErrorMessage("Packaged Application resources are unavailable"));

    shell::testing::FakeApp without_data(shell::testing::FakeApp::Options { .resource_dir = runtime.resources });
    EXPECT_THAT(service::run_runtime_management_command(without_data, state, service::kStopShared, settings_for()),
        ErrorMessage(StartsWith("无法解析桌面数据目录: ")));

    fs::remove_all(runtime.data / "runtime");
    write_file(runtime.data / "runtime", "a file where the state root belongs");
    shell::testing::FakeApp blocked(runtime.app_options());
    EXPECT_THAT(service::run_runtime_management_command(blocked, state, service::kStopShared, settings_for()),
        ErrorMessage(StartsWith("无法创建 SDK Runtime 数据目录: ")));

    fs::remove(runtime.data / "runtime");
    fs::remove(runtime.packaged / "kestrin-runtime");
    write_file(runtime.packaged / "src/lumivox/runtime/daemon/__main__.py", "");
    EXPECT_THAT(service::run_runtime_management_command(blocked, state, service::kStopShared, settings_for()),
        ErrorMessage("Bundled SDK Runtime is unavailable"));
    EXPECT_TRUE(runtime.records("command").empty());
}

TEST(Activation, a_cancel_request_ends_a_running_activation)
{
    FakeRuntime runtime("hang-activate");
    shell::testing::FakeApp app(runtime.app_options());
    DaemonState state;
    auto activation = std::async(std::launch::async, [&] { return service::activate_runtime(app, state, settings_for()); });
    ASSERT_TRUE(eventually([&] { return runtime.records("command").size() >= 2; }));
    ASSERT_EQ(runtime.records("command").size(), 2u);
    fs::path const cancel_file = runtime.records("command")[1]["env"]["KESTRIN_RUNTIME_CANCEL_FILE"].get<std::string>();

    ASSERT_THAT(service::request_daemon_cancel(state), IsOk());
    ASSERT_EQ(activation.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_THAT(activation.get(), ErrorMessage("Runtime --activate-shared 失败（exit status: 3）；stderr: activation cancelled；stdout: "));
    EXPECT_TRUE(*MUST(state.stop_requested->lock()));
    EXPECT_FALSE(fs::exists(cancel_file));

    // Once a stop was requested, or while the program exits, no activation begins.
    auto const before = runtime.records("command").size();
    EXPECT_THAT(service::activate_runtime(app, state, settings_for()), ErrorMessage("Desktop is exiting"));
    *MUST(state.stop_requested->lock()) = false;
    EXITING = true;
    EXPECT_THAT(service::activate_runtime(app, state, settings_for()), ErrorMessage("Desktop is exiting"));
    EXITING = false;
    EXPECT_EQ(runtime.records("command").size(), before);
}

TEST(Activation, the_cancel_request_never_writes_through_a_link)
{
    kestrin::testing::TempDir scratch;
    DaemonState state;
    auto const victim = write_file(scratch / "victim", "keep");
    fs::create_symlink(victim, scratch / "planted.cancel");
    *MUST(state.activation_cancel_file->lock()) = scratch / "planted.cancel";
    EXPECT_THAT(service::request_daemon_cancel(state), ErrorMessage(std::strerror(ELOOP)));
    EXPECT_EQ(kestrin::testing::read_file(victim), "keep");

    *MUST(state.activation_cancel_file->lock()) = scratch / "fresh.cancel";
    ASSERT_THAT(service::request_daemon_cancel(state), IsOk());
    EXPECT_EQ(kestrin::testing::read_file(scratch / "fresh.cancel"), "cancel");
    EXPECT_TRUE(*MUST(state.stop_requested->lock()));
}

TEST(Activation, a_name_taken_first_in_the_shared_temporary_directory_does_not_block_it)
{
    FakeRuntime runtime;
    kestrin::testing::TempDir temporary;
    write_file(temporary / ("kestrin-desktop-" + std::to_string(::geteuid())), "taken");
    runtime.environment.unset("XDG_RUNTIME_DIR");
    runtime.environment.set("TMPDIR", temporary.path().string());
    shell::testing::FakeApp app(runtime.app_options());
    DaemonState state;

    ASSERT_THAT(service::activate_runtime(app, state, settings_for()), IsOk());
    fs::path const cancel_file = runtime.records("command")[1]["env"]["KESTRIN_RUNTIME_CANCEL_FILE"].get<std::string>();
    EXPECT_EQ(cancel_file.parent_path(), runtime.instance_root / "private");
    struct stat directory {};
    ASSERT_EQ(::lstat(cancel_file.parent_path().c_str(), &directory), 0);
    EXPECT_TRUE(S_ISDIR(directory.st_mode));
    EXPECT_EQ(directory.st_mode & 0777, 0700u);
}

TEST(ActivateCommand, activates_through_the_dispatcher)
{
    FakeRuntime runtime;
    shell::testing::FakeApp app(runtime.app_options());
    app.manage(std::make_shared<DaemonState>());
    auto answer = std::make_shared<std::promise<shell::Reply>>();
    auto reply = answer->get_future();
    ASSERT_TRUE(lib::invoke_handler(shell::Call(app, "activate_daemon_runtime", Json::object(), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reply.get(), (shell::Reply { shell::Outcome::Resolved, "null" }));
    EXPECT_TRUE(runtime.daemon_pid().has_value());
    EXPECT_EQ(app.events_named("daemon-log").size(), 3u);
}

}
}
