#include "shared/spawn.h"

#include "shared/process.h"
#include "support/ignored_child_signals.h"
#include "support/test_command.h"
#include "support/test_support.h"
#include "support_spawn/injected_stream_fault.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kestrin::shared::process {
namespace {

using namespace std::chrono_literals;
using kestrin::testing::ErrorIs;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IgnoredChildSignals;
using kestrin::testing::IsOk;
using kestrin::testing::TempDir;
using kestrin::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

Command shell(std::string script) { return kestrin::testing::test_command({ "/bin/sh", "-c", std::move(script) }); }

// True once the process is no longer running: gone from /proc, or a zombie waiting for whoever adopted it.
bool gone_within(pid_t pid, std::chrono::milliseconds limit)
{
    return kestrin::testing::eventually(
        [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!stat || !std::getline(stat, line))
                return true;
            auto after_name = line.rfind(')');
            return after_name != std::string::npos && after_name + 2 < line.size()
                && (line[after_name + 2] == 'Z' || line[after_name + 2] == 'X');
        },
        limit);
}

// The process id a script printed at the start of `text` (`echo $!`), ended by a line feed or the text's end; none
// when the text starts otherwise, as it does when the child was killed before it printed.
std::optional<pid_t> printed_pid(std::string_view text)
{
    pid_t pid = 0;
    auto const end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, pid);
    if (error != std::errc {} || pid <= 0 || (stop != end && *stop != '\n'))
        return std::nullopt;
    return pid;
}

// Runs `command` with its deadline `limit` after the start, and again with twice the limit, up to three times,
// while the child printed nothing before it: the deadline under test is short, and a loaded machine may not have
// run the script's first command by then.
ErrorOr<Output> run_until_printed_before_the_deadline(Command command, std::chrono::milliseconds limit)
{
    for (int attempt = 0;; ++attempt, limit *= 2) {
        command.deadline = Clock::now() + limit;
        auto output = run(command);
        if (!output || !output->stdout_bytes.empty() || attempt == 3)
            return output;
    }
}

struct EndingCase {
    char const* script;
    Ending ending;
    int exit_code;
    int signal;
    char const* stdout_bytes;
    char const* stderr_bytes;
};

TEST(Spawn, reports_how_the_child_ended_and_keeps_its_streams_apart)
{
    EndingCase const cases[] = {
        { "printf out; printf err >&2", Ending::Exited, 0, 0, "out", "err" },
        { "echo partial; exit 3", Ending::Exited, 3, 0, "partial\n", "" },
        { "kill -TERM $$", Ending::Signaled, -1, SIGTERM, "", "" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.script);
        auto output = run(shell(test.script));
        ASSERT_THAT(output, IsOk());
        EXPECT_EQ(output->ending, test.ending);
        EXPECT_EQ(output->exit_code, test.exit_code);
        EXPECT_EQ(output->signal, test.signal);
        EXPECT_EQ(output->stdout_bytes, test.stdout_bytes);
        EXPECT_EQ(output->stderr_bytes, test.stderr_bytes);
        EXPECT_EQ(output->success(), test.ending == Ending::Exited && test.exit_code == 0);
    }
}

TEST(Spawn, inherited_output_goes_to_our_own_streams)
{
    // Point our stdout at a file for the duration, as a parent's terminal would be.
    kestrin::testing::TempDir dir;
    auto file = dir / "out.txt";
    int saved = ::dup(1);
    int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(target, 1);
    auto command = shell("printf inherited");
    command.stdout_policy = StreamPolicy::inherit();
    command.stderr_policy = StreamPolicy::inherit();
    auto output = run(command);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(target);
    ASSERT_THAT(output, IsOk());
    EXPECT_TRUE(output->success());
    EXPECT_EQ(output->stdout_bytes, "");
    EXPECT_EQ(kestrin::testing::read_file(file), "inherited");
}

TEST(Spawn, a_grandchild_holding_the_output_pipe_dies_with_the_group)
{
    auto started = Clock::now();
    auto output = run(shell("sleep 30 & echo $!"));
    ASSERT_THAT(output, IsOk());
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_TRUE(output->success());
    auto grandchild = printed_pid(output->stdout_bytes);
    ASSERT_TRUE(grandchild.has_value()) << "no process id printed: " << output->stdout_bytes;
    EXPECT_TRUE(gone_within(*grandchild, 10s));
}

TEST(Spawn, a_grandchild_we_may_not_kill_does_not_hang_us_and_the_output_before_exit_is_kept)
{
    auto command = shell("echo first; sleep 30 & echo $!; printf last");
    command.group = ProcessGroup::Inherit;
    auto started = Clock::now();
    auto output = run(command);
    ASSERT_THAT(output, IsOk());
    EXPECT_LT(Clock::now() - started, 10s);
    ASSERT_THAT(output->stdout_bytes, HasSubstr("first\n"));
    EXPECT_THAT(output->stdout_bytes, HasSubstr("last"));
    auto grandchild = printed_pid(std::string_view(output->stdout_bytes).substr(output->stdout_bytes.find('\n') + 1));
    ASSERT_TRUE(grandchild.has_value()) << "no process id printed: " << output->stdout_bytes;
    EXPECT_FALSE(gone_within(*grandchild, 0ms)); // it was not ours to kill
    ::kill(*grandchild, SIGKILL);
}

TEST(Spawn, a_child_past_its_deadline_is_killed_with_its_group)
{
    auto started = Clock::now();
    auto output = run_until_printed_before_the_deadline(shell("sleep 30 & echo $!; wait"), 300ms);
    ASSERT_THAT(output, IsOk());
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(output->ending, Ending::TimedOut);
    EXPECT_EQ(output->signal, SIGKILL);
    EXPECT_FALSE(output->success());
    auto grandchild = printed_pid(output->stdout_bytes);
    ASSERT_TRUE(grandchild.has_value()) << "no process id printed: " << output->stdout_bytes;
    EXPECT_TRUE(gone_within(*grandchild, 10s));
}

TEST(Spawn, cancel_kills_a_running_child)
{
    TempDir directory;
    auto const started = directory / "started";
    auto command = shell("touch '" + started.string() + "'; exec sleep 30");
    command.cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([flag = command.cancel, started] {
        EXPECT_TRUE(kestrin::testing::eventually([&] { return std::filesystem::exists(started); }));
        flag->store(true);
    });
    auto output = run(command);
    canceller.join();
    ASSERT_THAT(output, IsOk());
    EXPECT_EQ(output->ending, Ending::Cancelled);
    EXPECT_EQ(output->signal, SIGKILL);
}

TEST(Spawn, output_beyond_the_caps_is_read_and_dropped)
{
    auto command = shell("head -c 100000 /dev/zero; head -c 5000 /dev/zero >&2; printf abc >&2");
    command.stdout_policy = StreamPolicy::keep_head(1000);
    command.stderr_policy = StreamPolicy::keep_head(5003);
    auto output = run(command);
    ASSERT_THAT(output, IsOk());
    EXPECT_TRUE(output->success()); // the child was never blocked on a full pipe
    EXPECT_EQ(output->stdout_bytes, std::string(1000, '\0'));
    EXPECT_TRUE(output->stdout_truncated);
    EXPECT_EQ(output->stderr_bytes.size(), 5003u);
    EXPECT_TRUE(output->stderr_bytes.ends_with("abc"));
    EXPECT_FALSE(output->stderr_truncated);
}

TEST(Spawn, each_stream_has_its_own_cap_and_policy)
{
    struct Case {
        char const* script;
        StreamPolicy out;
        StreamPolicy err;
        bool success;
        std::string stdout_bytes;
        bool stdout_truncated;
        std::string stderr_bytes;
        bool stderr_truncated;
    } const cases[] = {
        // Two thousand progress lines, then the cause: the end is what is kept.
        { "i=0; while [ $i -lt 2000 ]; do echo \"progress line $i\" >&2; i=$((i+1)); done; echo 'the cause' >&2; printf answer",
            StreamPolicy::keep_head(64), StreamPolicy::keep_tail(29), true, "answer", false, "progress line 1999\nthe cause\n", true },
        { "printf 'short' >&2", StreamPolicy::keep_head(64), StreamPolicy::keep_tail(24), true, "", false, "short", false },
        // Exactly the cap is not past it; one byte more kills the child however long it meant to run.
        { "printf 0123456789", StreamPolicy::kill_past(10), StreamPolicy::keep_head(64), true, "0123456789", false, "", false },
        { "printf 0123456789x; exec sleep 30", StreamPolicy::kill_past(10), StreamPolicy::keep_head(64), false, "0123456789", true, "", false },
        // Standard error goes to nothing: a warning there is no failure and is never read.
        { "echo warning >&2 || exit 7; readlink /proc/self/fd/2", StreamPolicy::keep_head(64), StreamPolicy::null_device(), true, "/dev/null\n", false, "",
            false },
        { "link=$(readlink /proc/$$/fd/1); echo \"$link\" >&2", StreamPolicy::null_device(), StreamPolicy::keep_head(64), true, "", false, "/dev/null\n", false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.script);
        auto command = shell(test.script);
        command.stdout_policy = test.out;
        command.stderr_policy = test.err;
        auto output = run(command);
        ASSERT_THAT(output, IsOk());
        EXPECT_EQ(output->success(), test.success);
        EXPECT_EQ(output->stdout_bytes, test.stdout_bytes);
        EXPECT_EQ(output->stdout_truncated, test.stdout_truncated);
        EXPECT_EQ(output->stderr_bytes, test.stderr_bytes);
        EXPECT_EQ(output->stderr_truncated, test.stderr_truncated);
        EXPECT_EQ(output->stream_failure(), std::nullopt);
    }
}

TEST(Spawn, the_group_outlives_a_normal_exit_only_when_the_caller_says_so)
{
    struct Case {
        ProcessGroup group;
        bool deadline;
        bool grandchild_survives;
    } const cases[] = {
        { ProcessGroup::Supervised, false, false },
        { ProcessGroup::LeftAfterExit, false, true },
        // A command that does not end in time takes its group along whatever it was meant to leave.
        { ProcessGroup::LeftAfterExit, true, false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.group) * 10 + test.deadline);
        // The grandchild holds none of our pipes, as a daemon would not.
        auto command = shell(test.deadline ? "sleep 30 >/dev/null 2>&1 & echo $!; exec sleep 30" : "sleep 30 >/dev/null 2>&1 & echo $!");
        command.group = test.group;
        auto output = test.deadline ? run_until_printed_before_the_deadline(command, 500ms) : run(command);
        ASSERT_THAT(output, IsOk());
        EXPECT_EQ(output->ending, test.deadline ? Ending::TimedOut : Ending::Exited);
        auto grandchild = printed_pid(output->stdout_bytes);
        ASSERT_TRUE(grandchild.has_value()) << "no process id printed: " << output->stdout_bytes;
        EXPECT_EQ(!gone_within(*grandchild, test.grandchild_survives ? 0ms : 5s), test.grandchild_survives);
        ::kill(*grandchild, SIGKILL);
    }
}

TEST(Spawn, a_child_that_left_its_group_is_still_killed)
{
    // A group leader cannot start a session of its own, but it can join another group of its session: ours.
    constexpr char const* kLeaveGroup = "import os, sys, time\nos.setpgid(0, os.getpgid(os.getppid()))\nprint(os.getpid(), flush=True)\ntime.sleep(60)\n";
    for (bool cancelled : { false, true }) {
        SCOPED_TRACE(cancelled ? "cancelled" : "timed out");
        auto command = kestrin::testing::test_command({ "/usr/bin/python3", "-c", kLeaveGroup });
        if (cancelled) {
            command.cancel = std::make_shared<std::atomic<bool>>(false);
            auto child = Child::start(command);
            ASSERT_THAT(child, IsOk());
            std::atomic<pid_t> printed { 0 };
            (*child)->read_stdout_lines([&](std::string_view line) { printed = printed_pid(line).value_or(-1); });
            while (printed.load() == 0 && !*(*child)->has_exited())
                std::this_thread::sleep_for(5ms);
            ASSERT_GT(printed.load(), 0) << "no process id printed";
            command.cancel->store(true);
            auto output = (*child)->wait();
            EXPECT_EQ(output.ending, Ending::Cancelled);
            EXPECT_TRUE(gone_within(printed.load(), 5s));
            continue;
        }
        command.deadline = Clock::now() + 4s;
        auto output = run(command);
        ASSERT_THAT(output, IsOk());
        EXPECT_EQ(output->ending, Ending::TimedOut);
        auto moved = printed_pid(output->stdout_bytes);
        ASSERT_TRUE(moved.has_value()) << "it moved before the deadline: " << output->stdout_bytes;
        EXPECT_TRUE(gone_within(*moved, 5s));
    }
}

TEST(Spawn, write_and_read_failures_come_back_to_the_caller)
{
    // A child that exits without reading: the write of more than a pipe holds fails for real.
    auto quitter = shell("exit 0");
    quitter.stdin_mode = Stdin::Pipe;
    quitter.stdin_data = std::string(1 << 20, 'q');
    auto output = run(quitter);
    ASSERT_THAT(output, IsOk());
    EXPECT_TRUE(output->success());
    ASSERT_TRUE(output->stream_failure());
    EXPECT_EQ(output->stream_failure()->code, "write_failed");
    EXPECT_THAT(output->stream_failure()->message, HasSubstr("Broken pipe"));

    // Pipes never fail to read on their own; the injected fault shows what the caller is told.
    TempDir directory;
    auto program = write_file(directory / "talker", "#!/bin/sh\nread line\necho \"$line\"\necho warning >&2\n", 0755);
    struct Case {
        testing::StreamFault fault;
        char const* code;
    } const cases[] = {
        { testing::StreamFault::StdinWrite, "write_failed" },
        { testing::StreamFault::StdoutRead, "read_failed" },
        { testing::StreamFault::StderrRead, "read_failed" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.code);
        testing::InjectedStreamFault fault(program, test.fault);
        auto command = kestrin::testing::test_command({ program.string() });
        command.stdin_mode = Stdin::Pipe;
        command.stdin_data = "hello\n";
        auto failed = run(command);
        ASSERT_THAT(failed, IsOk());
        ASSERT_TRUE(failed->stream_failure());
        EXPECT_EQ(failed->stream_failure()->code, test.code);
    }
    auto command = kestrin::testing::test_command({ program.string() });
    command.stdin_mode = Stdin::Pipe;
    command.stdin_data = "hello\n";
    auto whole = run(command);
    ASSERT_THAT(whole, IsOk());
    EXPECT_EQ(whole->stream_failure(), std::nullopt) << "the fault ends with its guard";
    EXPECT_EQ(whole->stdout_bytes, "hello\n");
}

TEST(Spawn, no_descriptor_of_ours_reaches_the_child)
{
    TempDir directory;
    auto marker = write_file(directory / "inherited-marker", "x");
    int inherited = ::open(marker.c_str(), O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(inherited, 0);
    int high = ::fcntl(inherited, F_DUPFD, 200);

    auto command = kestrin::testing::test_command({ "ls", "-l", "/proc/self/fd/" });
    auto output = run(command);
    ::close(inherited);
    ::close(high);
    ASSERT_THAT(output, IsOk());
    ASSERT_TRUE(output->success()) << output->stderr_bytes;
    EXPECT_THAT(output->stdout_bytes, HasSubstr(" 0 -> "));
    EXPECT_THAT(output->stdout_bytes, Not(HasSubstr("inherited-marker")));
    EXPECT_THAT(output->stdout_bytes, Not(HasSubstr(" 200 -> ")));
}

TEST(Spawn, stdin_is_empty_or_fed_through_a_pipe)
{
    std::string const large(1 << 20, 'q');
    struct Case {
        char const* script;
        Stdin mode;
        std::string data;
        std::string expected;
    } const cases[] = {
        { "cat", Stdin::Null, "", "" },
        { "cat", Stdin::Pipe, "hello\n", "hello\n" },
        // More than both pipe buffers in each direction: writing and reading must go on at the same time.
        { "cat", Stdin::Pipe, large, large },
        // A child that never reads must not take this program down with SIGPIPE.
        { "exit 0", Stdin::Pipe, large, "" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.data.size());
        auto command = shell(test.script);
        command.stdin_mode = test.mode;
        command.stdin_data = test.data;
        auto output = run(command);
        ASSERT_THAT(output, IsOk());
        EXPECT_TRUE(output->success());
        EXPECT_EQ(output->stdout_bytes, test.expected);
    }
}

TEST(Spawn, a_write_on_the_calling_thread_reports_a_child_that_stopped_reading)
{
    auto reader = shell("cat");
    reader.stdin_mode = Stdin::Pipe;
    auto child = Child::start(reader);
    ASSERT_THAT(child, IsOk());
    (*child)->read_stdout_lines([](std::string_view) { });
    EXPECT_THAT((*child)->write_stdin_now("hello\n"), IsOk());
    EXPECT_TRUE((*child)->wait().success()) << "stdin was closed after the write";

    auto quitter = shell("exec 0<&-; exit 0");
    quitter.stdin_mode = Stdin::Pipe;
    auto gone = Child::start(quitter);
    ASSERT_THAT(gone, IsOk());
    ASSERT_TRUE(kestrin::testing::eventually([&] {
        auto exited = (*gone)->has_exited();
        return exited.has_value() && *exited;
    }));
    EXPECT_THAT((*gone)->write_stdin_now(std::string(1 << 20, 'q')), ErrorIs("write_failed", HasSubstr("Broken pipe")));
    EXPECT_TRUE((*gone)->wait().success());
}

TEST(Spawn, environment_and_working_directory_are_the_given_ones)
{
    TempDir directory;
    write_file(directory / "tools" / "greet", "#!/bin/sh\necho greeted\n", 0755);
    std::filesystem::create_directories(directory / "work");

    auto command = kestrin::testing::test_command({ "sh", "-c", "printf '%s\\n' \"$FOO\" \"${HOME-unset}\" \"$(pwd)\"; greet" });
    command.environment = std::map<std::string, std::string> {
        { "FOO", "bar baz" },
        { "PATH", (directory / "tools").string() + ":/usr/bin:/bin" },
    };
    command.working_directory = directory / "work";
    auto output = run(command);
    ASSERT_THAT(output, IsOk());
    EXPECT_EQ(output->stdout_bytes,
        "bar baz\nunset\n" + std::filesystem::canonical(directory / "work").string() + "\ngreeted\n");
}

TEST(Spawn, a_missing_program_or_directory_is_a_start_failure)
{
    TempDir directory;
    auto missing_name = kestrin::testing::test_command({ "kestrin-no-such-program" });
    missing_name.environment = std::map<std::string, std::string> { { "PATH", directory.path().string() } };
    EXPECT_THAT(run(missing_name), ErrorIs("not_found", "No such file or directory"));

    auto missing_path = kestrin::testing::test_command({ (directory / "absent").string() });
    EXPECT_THAT(run(missing_path), ErrorIs("not_found", "No such file or directory"));

    auto missing_directory = shell("true");
    missing_directory.working_directory = directory / "absent";
    EXPECT_THAT(run(missing_directory), ErrorIs("spawn_failed", "No such file or directory"));
}

TEST(Spawn, a_streamed_child_delivers_lines_and_its_end_kills_the_group)
{
    auto child = Child::start(shell("echo one; echo oops >&2; sleep 30 & echo $!; wait"));
    ASSERT_THAT(child, IsOk());

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    (*child)->read_stdout_lines([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
        changed.notify_all();
    });
    (*child)->read_stderr([&](std::string_view line) {
        std::lock_guard lock(mutex);
        errors.emplace_back(line);
    });
    pid_t grandchild = 0;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return lines.size() == 2; }));
        grandchild = printed_pid(lines[1]).value_or(-1);
        ASSERT_GT(grandchild, 0) << "no process id printed: " << lines[1];
    }
    child->reset(); // the destructor kills and reaps

    EXPECT_EQ(lines.front(), "one");
    EXPECT_EQ(errors, std::vector<std::string> { "oops" });
    EXPECT_TRUE(gone_within(grandchild, 10s));
}

TEST(Spawn, a_last_line_without_a_line_feed_is_delivered)
{
    auto child = Child::start(shell("printf 'a\\n\\nb'"));
    ASSERT_THAT(child, IsOk());
    std::vector<std::string> lines;
    (*child)->read_stdout_lines([&](std::string_view line) { lines.emplace_back(line); });
    auto output = (*child)->wait();
    EXPECT_TRUE(output.success());
    EXPECT_EQ(lines, (std::vector<std::string> { "a", "", "b" }));
}

// Whether a SIGKILL reached the process: gone, dead, exiting, or with the signal still pending. A kill takes
// effect asynchronously, but the signal is pending from the moment kill() returns.
bool was_killed(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line))
        return true;
    auto after_name = line.rfind(')');
    if (after_name == std::string::npos || after_name + 2 >= line.size())
        return true;
    std::istringstream fields(line.substr(after_name + 2));
    std::string state;
    unsigned long skipped = 0;
    unsigned long flags = 0;
    fields >> state;
    for (int field = 4; field <= 8; ++field)
        fields >> skipped;
    fields >> flags;
    constexpr unsigned long kExiting = 0x4; // PF_EXITING
    if (state == "Z" || state == "X" || (flags & kExiting) != 0)
        return true;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string entry; std::getline(status, entry);) {
        if (!entry.starts_with("SigPnd:") && !entry.starts_with("ShdPnd:"))
            continue;
        auto const digits = entry.find_first_not_of(" \t", entry.find(':') + 1);
        unsigned long long pending = 0;
        if (digits == std::string::npos || std::from_chars(entry.data() + digits, entry.data() + entry.size(), pending, 16).ec != std::errc {}) {
            ADD_FAILURE() << "unreadable signal mask: " << entry;
            return false;
        }
        if (pending & (1ull << (SIGKILL - 1)))
            return true;
    }
    return false;
}

TEST(Spawn, a_child_whose_exit_status_someone_else_took_fails_the_wait_and_nothing_is_signalled)
{
    // The sleeper stays in the supervised child's group after the child ends, standing in for whoever gets the
    // freed ids next: without the exit status in hand, neither the group nor the pid may be signalled.
    pid_t sleeper = -1;
    {
        IgnoredChildSignals ignored;
        auto output = run(shell("sleep 60 </dev/null >/dev/null 2>&1 & echo $!"));
        ASSERT_THAT(output, IsOk());
        EXPECT_EQ(output->ending, Ending::WaitFailed);
        EXPECT_FALSE(output->success());
        ASSERT_TRUE(output->wait_failure.has_value());
        EXPECT_EQ(output->wait_failure->code, "wait_failed");
        EXPECT_EQ(output->wait_failure->message, std::strerror(ECHILD));
        sleeper = printed_pid(output->stdout_bytes).value_or(-1);
    }
    ASSERT_GT(sleeper, 1);
    EXPECT_FALSE(was_killed(sleeper));
    ::kill(sleeper, SIGKILL);
}

TEST(Spawn, a_child_whose_exit_status_someone_else_took_makes_a_tool_fail)
{
    IgnoredChildSignals ignored;
    // A failing lsof that prints nothing reads as "no listener": without its exit status, it must not.
    kestrin::testing::TempDir bin;
    write_file(bin / "lsof", "#!/bin/sh\nexit 1\n", 0755);
    ToolOptions options;
    options.environment = std::map<std::string, std::string> { { "PATH", bin.path().string() + ":/usr/bin:/bin" } };
    EXPECT_THAT(listening_pids(8080, options), ErrorMessage(HasSubstr(std::strerror(ECHILD))));
}

// Ends a child that a broken reader would leave blocked for ever, so that the failure shows as an assertion.
class Watchdog {
public:
    explicit Watchdog(std::shared_ptr<std::atomic<bool>> cancel)
        : m_thread([this, cancel = std::move(cancel)] {
            std::unique_lock lock(m_mutex);
            if (!m_done.wait_for(lock, 60s, [this] { return m_finished; }))
                cancel->store(true);
        })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished { false };
    std::thread m_thread;
};

TEST(Spawn, a_reader_whose_consumer_throws_kills_the_child_drains_the_pipe_and_ends_as_a_read_failure)
{
    enum class Reader { Lines, Chunks };
    for (auto reader : { Reader::Lines, Reader::Chunks }) {
        SCOPED_TRACE(reader == Reader::Lines ? "lines" : "chunks");
        // Undrained, the flood fills the pipe and blocks the child, and no deadline would end it.
        auto command = shell("while :; do echo flood; done");
        command.stdout_policy = StreamPolicy::read_by_caller();
        command.cancel = std::make_shared<std::atomic<bool>>(false);
        auto child = Child::start(command);
        ASSERT_THAT(child, IsOk());
        std::optional<StreamEnd> ended;
        auto const consumer = [](std::string_view) { throw std::runtime_error("the consumer failed"); };
        if (reader == Reader::Chunks)
            (*child)->read_stdout_chunks(consumer, [&](StreamEnd end) { ended = end; });
        else
            (*child)->read_stdout_lines(consumer);
        Output output;
        {
            Watchdog watchdog(command.cancel);
            output = (*child)->wait();
        }
        EXPECT_EQ(output.ending, Ending::Signaled);
        EXPECT_EQ(output.signal, SIGKILL);
        if (reader == Reader::Chunks) {
            EXPECT_EQ(ended, StreamEnd::ReadError);
        } else {
            EXPECT_EQ(output.stdout_end, StreamEnd::ReadError);
            ASSERT_TRUE(output.stream_failure());
            EXPECT_EQ(output.stream_failure()->code, "read_failed");
        }
    }
}

TEST(Spawn, a_last_line_whose_consumer_throws_ends_the_stream_as_a_read_failure)
{
    auto child = Child::start(shell("printf 'no line feed'"));
    ASSERT_THAT(child, IsOk());
    (*child)->read_stdout_lines([](std::string_view) { throw std::runtime_error("the consumer failed"); });
    EXPECT_EQ((*child)->wait().stdout_end, StreamEnd::ReadError);
}

TEST(Spawn, output_that_ends_while_the_reader_waits_ends_as_end_of_file)
{
    // The reader sits in poll when the child exits; the wait's stop may wake it before it reads the end. A thousand
    // runs, a few at a time.
    constexpr int kThreads = 4;
    constexpr int kRunsEach = 250;
    std::mutex mutex;
    std::vector<std::string> ended_otherwise;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRunsEach; ++round) {
                auto output = run(Command({ "/bin/true" }, ProcessGroup::Supervised, StreamPolicy::keep_head(64), StreamPolicy::keep_head(64)));
                if (output && output->stdout_end == StreamEnd::EndOfFile && output->stderr_end == StreamEnd::EndOfFile)
                    continue;
                std::lock_guard lock(mutex);
                ended_otherwise.push_back(output ? fmt::format("stdout {}, stderr {}", static_cast<int>(output->stdout_end), static_cast<int>(output->stderr_end))
                                                 : output.error().message);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_THAT(ended_otherwise, ::testing::IsEmpty());
}

TEST(Spawn, the_wait_ends_with_the_child_while_a_daemon_it_left_holds_the_pipe_and_other_threads_start_children)
{
    // The other threads' children must never hold a pipe of another child: each of theirs ends at the end of file,
    // and ours, whose daemon still holds the pipe, as stopped, the daemon alive.
    std::atomic<bool> starting { true };
    std::mutex mutex;
    std::vector<std::string> ended_otherwise;
    std::vector<std::thread> starters;
    for (int thread = 0; thread < 4; ++thread) {
        starters.emplace_back([&] {
            while (starting.load()) {
                auto output = run(Command({ "/bin/true" }, ProcessGroup::Supervised, StreamPolicy::keep_head(64), StreamPolicy::keep_head(64)));
                if (output && output->stdout_end == StreamEnd::EndOfFile && output->stderr_end == StreamEnd::EndOfFile)
                    continue;
                std::lock_guard lock(mutex);
                ended_otherwise.push_back(output ? "a sibling's stream did not end at its end of file" : output.error().message);
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto command = shell("sleep 30 & echo $!");
        command.group = ProcessGroup::LeftAfterExit;
        auto output = run(command);
        ASSERT_THAT(output, IsOk());
        EXPECT_TRUE(output->success());
        EXPECT_EQ(output->stdout_end, StreamEnd::Stopped);
        EXPECT_EQ(output->stderr_end, StreamEnd::Stopped);
        auto daemon = printed_pid(output->stdout_bytes);
        ASSERT_TRUE(daemon.has_value()) << "no process id printed: " << output->stdout_bytes;
        EXPECT_FALSE(gone_within(*daemon, 0ms));
        ::kill(*daemon, SIGKILL);
    }
    starting.store(false);
    for (auto& starter : starters)
        starter.join();
    EXPECT_THAT(ended_otherwise, ::testing::IsEmpty());
}

}
}
