// kestrin-desktop as a user runs it: a child process with a real window under X, its own home and data
// directories, and the shared runtime instance root where the desktop programs keep their leases.

#include "desktop_program.h"
#include "packaged_runtime.h"
#include "program.h"
#include "shared/spawn.h"
#include "support/test_support.h"
#include "support_http/http_fixture.h"
#include "support/test_command.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/utsname.h>
#include <fmt/format.h>
#include <thread>

namespace kestrin::desktop {
namespace {

using namespace std::chrono_literals;
using lib::testing::EnvironmentChanges;
using shared::process::Child;
using shared::process::Ending;
using shared::process::Output;
using ::testing::ElementsAre;

using testing::kProgramDeadline;
using testing::percent_decoded;
constexpr auto kLeasePatience = 30s;

class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    }

    std::filesystem::path clients_dir() const { return scratch / "instance" / "desktop-clients"; }

    // Starts `program` with a home and data directories of its own below the test's scratch directory. With
    // `on_stderr_line`, standard error goes there line by line instead of into the Output.
    std::unique_ptr<Child> start(std::string const& program, EnvironmentChanges changes = {}, std::function<void(std::string_view)> on_stderr_line = {})
    {
        return testing::start_program(scratch.path(), program, std::move(changes), std::move(on_stderr_line));
    }

    std::vector<std::string> leases() const
    {
        std::error_code error;
        if (!std::filesystem::is_directory(clients_dir(), error))
            return {};
        auto names = lib::testing::names_in(clients_dir());
        std::erase_if(names, [](std::string const& name) { return !name.ends_with(".lease"); });
        return names;
    }

    // Setup has taken the lease, so the program's window and its signal handling are in place.
    bool wait_for_leases(std::size_t count) const
    {
        return kestrin::testing::eventually([&] { return leases().size() == count; }, kLeasePatience);
    }

    void expect_clean_exit(Output const& output)
    {
        EXPECT_EQ(output.ending, Ending::Exited) << output.stderr_bytes;
        EXPECT_EQ(output.exit_code, 0) << output.stderr_bytes;
    }

    kestrin::testing::TempDir scratch;
};

TEST_F(Desktop, the_smoke_exit_timer_ends_the_program_in_order_with_code_0)
{
    auto program = start(KESTRIN_DESKTOP, { { "KESTRIN_DESKTOP_DAEMON_SMOKE_EXIT_AFTER_MS", "500" } });
    ASSERT_TRUE(program);
    expect_clean_exit(program->wait());
    EXPECT_THAT(lib::testing::names_in(clients_dir()), ElementsAre("clients.lock"));
}

TEST_F(Desktop, termination_signals_take_the_same_road_out)
{
    for (int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(strsignal(signal));
        auto program = start(KESTRIN_DESKTOP);
        ASSERT_TRUE(program);
        ASSERT_TRUE(wait_for_leases(1));
        ASSERT_EQ(::kill(program->pid(), signal), 0);
        expect_clean_exit(program->wait());
        EXPECT_THAT(lib::testing::names_in(clients_dir()), ElementsAre("clients.lock"));
    }
}

// Another user's server on the control port is no daemon of ours: the exit does not ask it anything, logs why it
// leaves it alone, and the program ends as it would without it.
TEST_F(Desktop, a_foreign_server_on_the_control_port_does_not_keep_the_program_open)
{
    auto foreign = kestrin::testing::HttpFixture::start({ { "*", { { "body", "{}" } } } });
    ASSERT_THAT(foreign, kestrin::testing::IsOk());
    auto program = start(KESTRIN_DESKTOP, { { "KESTRIN_RUNTIME_CONTROL_PORT", std::to_string((*foreign)->port()) } });
    ASSERT_TRUE(program);
    ASSERT_TRUE(wait_for_leases(1));
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);

    // The exit that stayed open would wait for the foreign server for ever: give up long before the deadline.
    if (!kestrin::testing::eventually([&] { return program->has_exited().value_or(true); }, kLeasePatience))
        program->kill();
    auto const output = program->wait();
    expect_clean_exit(output);
    EXPECT_THAT(output.stderr_bytes, ::testing::HasSubstr("已被非 Lumivox Daemon 进程"));
    EXPECT_THAT(leases(), ::testing::IsEmpty());
    EXPECT_THAT(MUST((*foreign)->request_log()), ::testing::IsEmpty()) << "the foreign server is not asked";
}

// Several processes on the control port may have the daemon among them: the exit neither stops nor leaves them,
// and the program stays open with its lease, saying why (and showing a message box).
TEST_F(Desktop, several_listeners_on_the_control_port_keep_the_program_open)
{
    auto const port = kestrin::testing::closed_loopback_port();
    auto squatter = kestrin::testing::test_command({ "/usr/bin/python3", (kestrin::testing::fixtures_dir() / "control_squatter.py").string(),
        std::to_string(port), "{}", (scratch / "squatter.jsonl").string(), "--two-listeners" });
    auto listeners = Child::start(squatter);
    ASSERT_THAT(listeners, kestrin::testing::IsOk());
    std::atomic<bool> listening { false };
    (*listeners)->read_stdout_lines([&](std::string_view line) { listening = listening || line == "ready"; });
    (*listeners)->read_stderr();
    ASSERT_TRUE(kestrin::testing::eventually([&] { return listening.load(); }, kLeasePatience));

    std::mutex mutex;
    std::vector<std::string> errors;
    auto program = start(KESTRIN_DESKTOP, { { "KESTRIN_RUNTIME_CONTROL_PORT", std::to_string(port) } }, [&](std::string_view line) {
        std::lock_guard lock(mutex);
        errors.emplace_back(line);
    });
    ASSERT_TRUE(program);
    ASSERT_TRUE(wait_for_leases(1));
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);

    auto const failure = fmt::format("[KestrinDaemonLauncher] shutdown failed: 端口 {} 存在多个监听进程，拒绝结束或覆盖任何进程", port);
    EXPECT_TRUE(kestrin::testing::eventually([&] {
        std::lock_guard lock(mutex);
        return std::ranges::find(errors, failure) != errors.end();
    }, kLeasePatience)) << "no failure on standard error";
    EXPECT_EQ(program->has_exited().value_or(true), false) << "the program stays open";
    EXPECT_THAT(leases(), ::testing::SizeIs(1));
    program->kill();
    static_cast<void>(program->wait());
    (*listeners)->kill();
    static_cast<void>((*listeners)->wait());
}

// Whether the process, once it runs kestrin-desktop, catches `signal`, as the program does from the first line of
// `main` on. (Before that, while the dynamic loader maps the libraries and their constructors run, no program of
// this kind can do anything about a signal; a mask held for a moment there says nothing.)
bool catches(pid_t pid, int signal)
{
    std::error_code error;
    auto const running = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
    if (error || running != std::filesystem::canonical(KESTRIN_DESKTOP, error))
        return false;
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("SigCgt:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    }
    return false;
}

// While the window is built, while setup takes the lease: whatever the moment after `main` took the signal over,
// the program ends with status 0 and leaves no lease behind. (The moments count from then: on a busy machine a
// child may wait longer than 20 ms for its first turn on a processor.)
TEST_F(Desktop, a_termination_signal_at_any_moment_after_start_ends_the_program_with_status_0)
{
    std::pair<int, std::chrono::milliseconds> const moments[] = {
        { SIGTERM, 0ms },
        { SIGTERM, 20ms },
        { SIGTERM, 200ms },
        { SIGINT, 20ms },
    };
    for (auto const& [signal, delay] : moments) {
        SCOPED_TRACE(fmt::format("{} after {} ms", strsignal(signal), delay.count()));
        auto program = start(KESTRIN_DESKTOP);
        ASSERT_TRUE(program);
        auto const give_up = std::chrono::steady_clock::now() + 10s;
        while (!catches(program->pid(), signal) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::yield();
        ASSERT_TRUE(catches(program->pid(), signal)) << "the program never took the signal over";
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(::kill(program->pid(), signal), 0);
        expect_clean_exit(program->wait());
        EXPECT_THAT(leases(), ::testing::IsEmpty());
    }
}

TEST_F(Desktop, a_second_program_keeps_its_lease_while_the_first_ends)
{
    auto staying = start(KESTRIN_DESKTOP);
    ASSERT_TRUE(staying);
    ASSERT_TRUE(wait_for_leases(1));
    auto const staying_lease = leases();

    auto leaving = start(KESTRIN_DESKTOP, { { "KESTRIN_DESKTOP_DAEMON_SMOKE_EXIT_AFTER_MS", "0" } });
    ASSERT_TRUE(leaving);
    expect_clean_exit(leaving->wait());
    EXPECT_EQ(leases(), staying_lease);

    ASSERT_EQ(::kill(staying->pid(), SIGTERM), 0);
    expect_clean_exit(staying->wait());
    EXPECT_THAT(lib::testing::names_in(clients_dir()), ElementsAre("clients.lock"));
}

// The program installed with the fake runtime as its packaged runtime: <prefix>/bin/kestrin-desktop and
// <prefix>/share/kestrin-desktop/server/<platform>/kestrin-runtime.
class DesktopWithRuntime : public Desktop {
protected:
    void SetUp() override
    {
        Desktop::SetUp();
        if (IsSkipped())
            return;
        auto const prefix = scratch / "prefix";
        std::filesystem::create_directories(prefix / "bin");
        std::filesystem::path const built = KESTRIN_DESKTOP;
        std::error_code error;
        std::filesystem::create_hard_link(built, prefix / "bin" / "kestrin-desktop", error);
        if (error)
            std::filesystem::copy_file(built, prefix / "bin" / "kestrin-desktop");
        modules::daemon::testing::write_packaged_runtime(prefix / "share" / "kestrin-desktop" / "server" / ("linux-" + machine_name()));
    }

    void TearDown() override
    {
        // Whatever the test's outcome, no daemon outlives it.
        if (auto pid = daemon_pid())
            ::kill(*pid, SIGKILL);
    }

    static std::string machine_name()
    {
        utsname system {};
        ::uname(&system);
        return system.machine;
    }

    EnvironmentChanges runtime_environment() const
    {
        return {
            { "KESTRIN_DAEMON_DISABLE_AUTO_START", std::nullopt },
            { "KESTRIN_RUNTIME_CONTROL_PORT", std::to_string(control_port) },
            { "KESTRIN_RUNTIME_EXTERNAL_PORT", std::nullopt },
            { "KESTRIN_SERVER_DEV_SOURCE_CODE_RUNTIME", std::nullopt },
            { "FAKE_RUNTIME_RECORD", (scratch / "runtime-record.jsonl").string() },
            { "FAKE_RUNTIME_SCENARIO", std::nullopt },
        };
    }

    // The daemon the fake runtime started, while it is alive (a zombie counts as gone).
    std::optional<pid_t> daemon_pid() const
    {
        std::ifstream file(scratch / "data" / "com.kestrin.desktop.cn" / "runtime" / "fake-daemon.pid");
        pid_t pid = 0;
        if (!(file >> pid) || pid <= 0 || ::kill(pid, 0) != 0)
            return std::nullopt;
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto end = text.rfind(") ");
        if (end != std::string::npos && text.substr(end + 2, 1) == "Z")
            return std::nullopt;
        return pid;
    }

    // How many management commands with this mode flag the fake runtime received.
    std::size_t runtime_commands(std::string_view mode) const
    {
        std::ifstream file(scratch / "runtime-record.jsonl");
        std::size_t count = 0;
        std::string line;
        while (std::getline(file, line)) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("event", "") == "command" && entry["argv"].size() > 1 && entry["argv"][1] == mode)
                ++count;
        }
        return count;
    }

    static bool eventually(std::function<bool()> const& condition) { return kestrin::testing::eventually(condition, kLeasePatience); }

    std::filesystem::path program = scratch / "prefix" / "bin" / "kestrin-desktop";
    std::uint16_t control_port = kestrin::testing::closed_loopback_port();
};

TEST_F(DesktopWithRuntime, the_daemon_starts_with_the_program_and_stops_with_the_last_one_to_exit)
{
    auto first = start(program.string(), runtime_environment());
    ASSERT_TRUE(first);
    if (!eventually([&] { return daemon_pid().has_value(); })) {
        first->kill();
        FAIL() << "the program did not start the daemon at start-up: " << first->wait().stderr_bytes;
    }
    auto const daemon = *daemon_pid();

    auto second = start(program.string(), runtime_environment());
    ASSERT_TRUE(second);
    ASSERT_TRUE(wait_for_leases(2));
    // The second program takes the same daemon over.
    ASSERT_TRUE(eventually([&] { return runtime_commands("--activate-shared") == 2; }));

    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    expect_clean_exit(first->wait());
    EXPECT_EQ(daemon_pid(), daemon) << "another program still uses the daemon";
    EXPECT_EQ(runtime_commands("--stop-shared"), 0u);

    ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
    expect_clean_exit(second->wait());
    EXPECT_EQ(daemon_pid(), std::nullopt) << "the last program stops the daemon";
    EXPECT_EQ(runtime_commands("--stop-shared"), 1u);
    EXPECT_THAT(lib::testing::names_in(clients_dir()), ElementsAre("clients.lock"));
}

// The daemon the runtime started on another business port than the configured one is not taken over, and still
// stopped when the last program exits.
TEST_F(DesktopWithRuntime, a_daemon_refused_for_its_business_port_is_stopped_by_the_exit)
{
    auto environment = runtime_environment();
    environment["KESTRIN_RUNTIME_EXTERNAL_PORT"] = "37441";
    environment["FAKE_RUNTIME_EXTERNAL_PORT"] = "37442";
    auto program = start(this->program.string(), environment);
    ASSERT_TRUE(program);
    // The start asks the daemon for its status once its activation has ended; the exit then waits for the start.
    auto const status_asked = [&] {
        std::ifstream file(scratch / "runtime-record.jsonl");
        std::string line;
        while (std::getline(file, line)) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("event", "") == "request" && entry.value("path", "") == "/daemon/status")
                return true;
        }
        return false;
    };
    if (!eventually(status_asked) || !daemon_pid()) {
        program->kill();
        FAIL() << "the program did not activate the runtime at start-up: " << program->wait().stderr_bytes;
    }
    ASSERT_TRUE(wait_for_leases(1));
    auto const daemon = *daemon_pid();

    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    auto const output = program->wait();
    expect_clean_exit(output);
    EXPECT_THAT(output.stderr_bytes, ::testing::HasSubstr("Daemon 业务端口为 37442，与桌面端配置的 37441 不一致，拒绝错误接管"));
    EXPECT_EQ(daemon_pid(), std::nullopt) << "the runtime's daemon " << daemon << " outlived the last program";
    EXPECT_EQ(runtime_commands("--stop-shared"), 1u);
}

// The parent of process `pid` and its command name, from /proc/<pid>/stat (nothing once it is gone).
std::optional<std::pair<pid_t, std::string>> parent_and_name(pid_t pid)
{
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    auto const open = line.find('(');
    auto const close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size())
        return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return std::pair { parent, line.substr(open + 1, close - open - 1) };
}

// A WebKit web process started by `ancestor` (directly or through a sandbox launcher).
std::optional<pid_t> web_process_below(pid_t ancestor)
{
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto const name = entry.path().filename().string();
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        pid_t const pid = std::stoi(name);
        auto const self = parent_and_name(pid);
        if (!self || !self->second.starts_with("WebKitWebProces"))
            continue;
        for (auto up = self; up && up->first > 1; up = parent_and_name(up->first)) {
            if (up->first == ancestor)
                return pid;
        }
    }
    return std::nullopt;
}

TEST_F(Desktop, the_web_process_inherits_no_descriptor_of_the_program)
{
    auto program = start(KESTRIN_DESKTOP);
    ASSERT_TRUE(program);
    ASSERT_TRUE(wait_for_leases(1));
    std::optional<pid_t> web;
    kestrin::testing::eventually([&] {
        web = web_process_below(program->pid());
        return web.has_value();
    }, kLeasePatience);
    ASSERT_TRUE(web) << "no web process";
    // The hub's listeners and any connection are TCP sockets; the program's files (its lease among them) lie in its
    // instance, data and state folders. WebKit's own channels to the web process are neither.
    for (auto const& what : kestrin::testing::describe_descriptors(kestrin::testing::descriptors_above_2(*web))) {
        EXPECT_THAT(what, ::testing::Not(::testing::HasSubstr("TCP socket")));
        for (auto const* folder : { "instance", "data", "state" })
            EXPECT_THAT(what, ::testing::Not(::testing::HasSubstr((scratch / folder).string())));
    }
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    expect_clean_exit(program->wait());
}

TEST_F(Desktop, the_page_calls_built_in_commands_and_its_close_ends_the_program_in_order)
{
    auto server = kestrin::testing::HttpFixture::start({ { "*", { { "body", "" } } },
        { "/files/Demo%20App.kestrinapp", { { "body", "hello" }, { "headers", { { "Content-Type", "application/zip" } } } } } });
    ASSERT_THAT(server, kestrin::testing::IsOk());
    auto program = start(KESTRIN_DESKTOP_FIXTURE_PROGRAM, { { "KESTRIN_APPLICATION_HTTP_PORT", std::to_string((*server)->port()) } });
    ASSERT_TRUE(program);
    expect_clean_exit(program->wait());
    EXPECT_THAT(lib::testing::names_in(clients_dir()), ElementsAre("clients.lock"));

    auto requests = MUST((*server)->request_log());
    auto report = std::find_if(requests.begin(), requests.end(), [](auto const& target) { return target.starts_with("/report?"); });
    ASSERT_NE(report, requests.end());
    auto results = nlohmann::json::parse(percent_decoded(report->substr(std::string_view("/report?").size())));
    auto resolved = [](nlohmann::json value) { return nlohmann::json { { "ok", true }, { "value", std::move(value) } }; };
    EXPECT_EQ(results["name"], resolved("Lumivox Desktop"));
    EXPECT_EQ(results["identifier"], resolved("com.kestrin.desktop.cn"));
    EXPECT_EQ(results["visible"], resolved(true));
    EXPECT_EQ(results["innerSize"], resolved({ { "width", 1200 }, { "height", 800 } }));
    EXPECT_EQ(results["appData"], resolved((scratch / "data" / "com.kestrin.desktop.cn" / "x.json").string()));
    EXPECT_EQ(results["download"], resolved({ { "fileName", "Demo%20App.kestrinapp" }, { "mimeType", "application/zip" },
                                       { "sizeBytes", 5 }, { "base64", "aGVsbG8=" } }));
}

}
}
