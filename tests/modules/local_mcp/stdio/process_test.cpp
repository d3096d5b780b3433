#include "modules/local_mcp/stdio/process.h"

#include "stdio_test_support.h"
#include "support/test_support.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kestrin::modules::local_mcp::stdio::process {
namespace {

using namespace std::chrono_literals;
using namespace kestrin::modules::local_mcp::stdio::testing;
using kestrin::testing::ErrorIs;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using kestrin::testing::TempDir;
using kestrin::testing::write_file;
using ::testing::_;
namespace fs = std::filesystem;

// Reads a pipe line by line.
struct LineReader {
    Pipe pipe;
    asio::streambuf buffer {};

    // The rest of the first line that starts with `prefix`, or nothing at the end of the stream.
    shared::async::Task<std::optional<std::string>> starting_with(std::string prefix)
    {
        for (;;) {
            auto [error, count] = co_await asio::async_read_until(pipe, buffer, '\n', shared::async::use_tuple);
            if (error)
                co_return std::nullopt;
            std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(count) - 1);
            buffer.consume(count);
            if (line.starts_with(prefix))
                co_return line.substr(prefix.size());
        }
    }
};

class ProcessTree : public ::testing::Test {
protected:
    std::unique_ptr<SpawnedChild> spawn(std::vector<std::string> args, Environment env = {})
    {
        auto child = spawn_process_tree(runtime.executor(), fixture_server(), args, env);
        if (!child) {
            ADD_FAILURE() << child.error().code;
            return nullptr;
        }
        return std::move(*child);
    }

    pid_t grandchild_of(SpawnedChild& child)
    {
        LineReader out { std::move(*child.take_stdout()) };
        auto text = run_task(runtime, out.starting_with("grandchild "));
        EXPECT_TRUE(text);
        return text ? static_cast<pid_t>(std::stol(*text)) : -1;
    }

    shared::async::Runtime runtime { 2 };
};

TEST(ResolveExecutable, finds_tool_directories_and_skips_what_is_not_an_executable_file)
{
    TempDir home;
    auto tool = write_file(home / ".local" / "bin" / "npx", "#!/bin/sh\n", 0755);
    auto first = home / "first";
    fs::create_directories(first / "tool");
    auto second = write_file(home / "second" / "tool", "#!/bin/sh\n", 0755);
    write_file(home / "plain" / "tool", "#!/bin/sh\n", 0644);
    auto plain = home / "plain" / "tool";
    fs::create_symlink(second, home / "link");
    shared::env::MapEnvironment environment { { "PATH", (first.native() + ":" + (home / "second").native()) } };
    paths::Context context { environment, home.path() };

    struct Case {
        std::string command;
        std::string expected;
    };
    Case const cases[] = {
        // Not on PATH, but in a tool directory below the home directory.
        { "npx", tool.native() },
        { " npx ", tool.native() },
        // first/tool is a directory, so the search goes on.
        { "tool", second.native() },
        { (home / "link").native(), (home / "link").native() },
        { plain.native(), "error stdio_command_not_found" },
        { (home / "first" / "tool").native(), "error stdio_command_not_found" },
        { (home / "missing").native(), "error stdio_command_not_found" },
        { "missing", "error stdio_command_not_found" },
        { "  ", "error stdio_invalid_command" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.command);
        auto resolved = resolve_executable(test.command, context);
        EXPECT_EQ(resolved ? resolved->native() : "error " + resolved.error().code, test.expected);
    }

    // Without an execute bit a file is not found through PATH either.
    shared::env::MapEnvironment plain_only { { "PATH", (home / "plain").native() } };
    EXPECT_THAT(resolve_executable("tool", paths::Context { plain_only, std::nullopt }), ErrorIs("stdio_command_not_found", _));
}

TEST(ResolveExecutable, a_relative_path_is_taken_from_the_current_directory)
{
    TempDir scratch;
    auto tool = write_file(scratch / "bin" / "tool", "#!/bin/sh\n", 0755);
    auto relative = fs::relative(tool, fs::current_path());
    ASSERT_FALSE(relative.empty());
    ASSERT_TRUE(relative.is_relative());
    auto resolved = resolve_executable(relative.native());
    ASSERT_THAT(resolved, IsOk());
    EXPECT_TRUE(resolved->is_absolute());
    EXPECT_TRUE(fs::equivalent(*resolved, tool));
}

TEST(ResolveExecutable, search_directories_are_listed_once_whatever_their_spelling)
{
    TempDir home;
    fs::create_directories(home / ".local" / "bin");
    auto local_bin = (home / ".local" / "bin").native();
    shared::env::MapEnvironment environment { { "PATH", "/usr/bin:/usr//bin/:" + local_bin + "/:/bin" } };
    auto dirs = executable_search_dirs(paths::Context { environment, home.path() });
    ASSERT_GE(dirs.size(), 3u);
    EXPECT_EQ(dirs[0], fs::path("/usr/bin"));
    EXPECT_EQ(dirs[1], fs::path(local_bin + "/"));
    EXPECT_EQ(dirs[2], fs::path("/bin"));
    EXPECT_EQ(std::count_if(dirs.begin(), dirs.end(), [&](auto const& dir) { return paths::same_entry(dir, local_bin); }), 1);
}

// Signal 0 sends nothing: only whether the killer would have signalled is seen.
TEST_F(ProcessTree, a_killer_takes_its_group_once_and_only_while_the_leader_is_unreaped)
{
    using Then = ProcessKiller::Then;
    auto child = spawn({ "wait" });
    ASSERT_TRUE(child);
    auto& killer = *child->killer();
    EXPECT_TRUE(killer.signal(0, Then::StayArmed));
    EXPECT_TRUE(killer.signal(0, Then::Disarm));
    EXPECT_FALSE(killer.signal(0, Then::Disarm));
    EXPECT_FALSE(killer.signal(0, Then::StayArmed));
    ProcessKiller told_reaped(child->process());
    told_reaped.on_child_reaped();
    EXPECT_FALSE(told_reaped.signal(0, Then::Disarm));

    // Armed, but the leader is reaped: its group id may belong to someone else by now.
    ProcessKiller late(child->process());
    run_task(runtime, child->terminate());
    EXPECT_FALSE(late.signal(0, Then::StayArmed));
}

TEST(ProcessKiller, never_signals_an_unknown_or_low_group)
{
    EXPECT_FALSE(ProcessKiller(nullptr).signal(0, ProcessKiller::Then::Disarm));
    for (pid_t low : { -1, 0, 1 }) {
        ProcessKiller killer_of_low(std::make_shared<shared::process::ChildProcess>(low, -1, shared::process::ProcessGroup::Supervised));
        EXPECT_FALSE(killer_of_low.signal(0, ProcessKiller::Then::Disarm));
    }
}

TEST_F(ProcessTree, the_child_gets_the_tool_path_its_variables_and_the_home_directory)
{
    TempDir home;
    fs::create_directories(home / ".local" / "bin");
    shared::env::MapEnvironment environment { { "PATH", "/usr/bin:/bin" } };
    paths::Context context { environment, home.path() };
    auto spawned = spawn_process_tree(runtime.executor(), fixture_server(), { "env" }, { { "MEMORY_FILE_PATH", "/tmp/m.json" } }, context);
    ASSERT_THAT(spawned, IsOk());
    auto child = std::move(*spawned);
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    auto pipe = child->take_stderr();
    ASSERT_TRUE(pipe);
    EXPECT_FALSE(child->take_stderr());
    LineReader err { std::move(*pipe) };
    EXPECT_EQ(run_task(runtime, err.starting_with("MEMORY_FILE_PATH=")), "/tmp/m.json");
    auto path = run_task(runtime, err.starting_with("PATH="));
    EXPECT_EQ(path, paths::augmented_path(context));
    EXPECT_THAT(path.value_or(""), ::testing::StartsWith((home / ".local" / "bin").native() + ":"));
    EXPECT_THAT(path.value_or(""), ::testing::EndsWith(":/usr/bin:/bin"));
    EXPECT_EQ(run_task(runtime, err.starting_with("cwd=")), home.path().native());
    run_task(runtime, child->terminate());
}

TEST_F(ProcessTree, terminate_ends_the_server_and_its_grandchild_and_reaps_the_server)
{
    auto child = spawn({ "--grandchild", "wait" });
    ASSERT_TRUE(child);
    auto registered = LIVE_CHILDREN().size();
    auto grandchild = grandchild_of(*child);
    auto pid = child->pid();
    run_task(runtime, child->terminate());
    EXPECT_EQ(LIVE_CHILDREN().size(), registered - 1);
    EXPECT_TRUE(reaped_within(pid, 0ms));
    EXPECT_TRUE(dead_within(grandchild));
    child.reset();
    EXPECT_THAT(zombie_children(), ::testing::IsEmpty());
}

TEST_F(ProcessTree, a_server_that_ignores_sigterm_is_killed_after_the_grace_period)
{
    auto child = spawn({ "ignore-term" });
    ASSERT_TRUE(child);
    LineReader out { std::move(*child->take_stdout()) };
    ASSERT_TRUE(run_task(runtime, out.starting_with("ready")));
    auto pid = child->pid();
    auto started = std::chrono::steady_clock::now();
    run_task(runtime, child->terminate());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_TRUE(reaped_within(pid, 0ms));
}

TEST_F(ProcessTree, a_server_that_outlives_the_waits_of_terminate_is_reaped_once_it_ends)
{
    auto child = spawn({ "ignore-term" });
    ASSERT_TRUE(child);
    LineReader out { std::move(*child->take_stdout()) };
    ASSERT_TRUE(run_task(runtime, out.starting_with("ready")));
    int const flags = ::fcntl(child->process()->exit_descriptor(), F_GETFL);
    auto pid = child->pid();
    // Waits of no length: SIGTERM is ignored, and the server is still dying of SIGKILL when they end.
    run_task(runtime, child->terminate(0ms));
    EXPECT_EQ(::fcntl(child->process()->exit_descriptor(), F_GETFL), flags);
    EXPECT_TRUE(reaped_within(pid));
    child.reset();
    EXPECT_THAT(zombie_children(), ::testing::IsEmpty());
}

TEST_F(ProcessTree, a_grandchild_left_behind_dies_when_the_servers_exit_is_observed)
{
    auto child = spawn({ "--grandchild", "exit" });
    ASSERT_TRUE(child);
    auto grandchild = grandchild_of(*child);
    auto registered = LIVE_CHILDREN().size();
    // The server has exited on its own; until that is observed its helper lives on.
    ASSERT_TRUE(eventually([&] { return process_state(child->pid()) == 'Z'; }));
    EXPECT_NE(process_state(grandchild).value_or('Z'), 'Z');
    EXPECT_TRUE(child->try_has_exited());
    EXPECT_TRUE(dead_within(grandchild));
    EXPECT_TRUE(reaped_within(child->pid(), 0ms));
    EXPECT_EQ(LIVE_CHILDREN().size(), registered - 1);
    EXPECT_TRUE(child->try_has_exited());
}

TEST_F(ProcessTree, a_dropped_child_takes_its_group_with_it)
{
    auto child = spawn({ "--grandchild", "wait" });
    ASSERT_TRUE(child);
    auto grandchild = grandchild_of(*child);
    auto pid = child->pid();
    auto registered = LIVE_CHILDREN().size();
    EXPECT_FALSE(child->try_has_exited());
    child.reset();
    EXPECT_EQ(LIVE_CHILDREN().size(), registered - 1);
    EXPECT_TRUE(dead_within(grandchild));
    EXPECT_TRUE(reaped_within(pid));
}

TEST_F(ProcessTree, the_drain_kills_every_registered_group)
{
    auto running = spawn({ "--grandchild", "wait" });
    auto starting = spawn({ "wait" });
    ASSERT_TRUE(running && starting);
    auto grandchild = grandchild_of(*running);
    LIVE_CHILDREN().drain();
    EXPECT_EQ(LIVE_CHILDREN().size(), 0u);
    EXPECT_TRUE(dead_within(grandchild));
    // Killed, not yet reaped: the handles still own them.
    for (auto* child : { running.get(), starting.get() }) {
        static_cast<void>(eventually([&] { return process_state(child->pid()) == 'Z'; }));
        EXPECT_EQ(process_state(child->pid()), 'Z');
    }
    auto pids = std::vector { running->pid(), starting->pid() };
    running.reset();
    starting.reset();
    for (auto pid : pids)
        EXPECT_TRUE(reaped_within(pid));
}

}
}
