#include "lib/startup.h"

#include "lib/graceful_exit.h"
#include "program.h"
#include "support/test_support.h"

#include <algorithm>

namespace kestrin::lib {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using testing::Program;
using testing::names_in;
using testing::program_environment;

std::vector<std::string> lease_names(std::filesystem::path const& root)
{
    auto names = names_in(root / "desktop-clients");
    std::erase(names, "clients.lock");
    return names;
}

// The steps of the exit sequence that run in order (the gateway disconnect runs beside them).
std::vector<std::string> exit_steps(Program const& program)
{
    std::vector<std::string> steps;
    for (auto const& line : program.lines("step ")) {
        if (line.starts_with("step tool_hub.stop_servers") || line.starts_with("step publisher.") || line.starts_with("step daemon.request_cancel")
            || line.starts_with("step daemon.stop") || line.starts_with("step daemon.withdraw_cancel") || line.starts_with("step dialogs."))
            steps.push_back(line.substr(5));
    }
    return steps;
}

// A program whose setup has finished.
std::unique_ptr<Program> start(std::filesystem::path const& root)
{
    auto program = std::make_unique<Program>(std::vector<std::string> { "program" }, program_environment(root));
    program->send("ping");
    program->next("pong");
    return program;
}

// Closes the main window of the last program on `root`, which stops the daemon, leaves no lease behind and
// ends with code 0.
void close_last_program(Program& program, std::filesystem::path const& root)
{
    program.send("close main");
    auto ended = program.finish();
    EXPECT_TRUE(ended.success()) << ended.stderr_bytes;
    EXPECT_THAT(exit_steps(program), Contains("daemon.stop"));
    EXPECT_THAT(names_in(root / "desktop-clients"), ElementsAre("clients.lock"));
}

TEST(Lifecycle, close_requests_run_one_exit_sequence_in_order_and_end_with_code_0)
{
    kestrin::testing::TempDir root;
    auto program = start(root.path());
    EXPECT_THAT(lease_names(root.path()), SizeIs(1));
    EXPECT_TRUE(program->saw("step daemon.start")) << "the daemon auto-start";

    program->send("hold-stop");
    program->send("close main");
    program->next("step daemon.stop");
    // While the sequence runs, further requests are refused and start nothing new.
    program->send("close main");
    program->send("close main");
    program->send("exit 7");
    EXPECT_THAT(program->ask("run-events", "run-event"),
        ElementsAre("run-event ready 0 passed", "run-event close main prevented", "run-event close main prevented",
            "run-event close main prevented", "run-event exit 7 prevented"));
    program->send("flags");
    EXPECT_EQ(program->next("exiting"), "exiting=1 exit_ready=0");
    program->send("release-stop");

    auto ended = program->finish();
    EXPECT_TRUE(ended.success()) << ended.stderr_bytes;
    EXPECT_THAT(exit_steps(*program),
        ElementsAre("tool_hub.stop_servers", "publisher.cancel_and_wait 3000", "daemon.request_cancel", "daemon.stop"));
    EXPECT_THAT(program->lines("step daemon.start"), SizeIs(1));
    EXPECT_THAT(program->lines("step tool_hub.listener"), SizeIs(1));
    EXPECT_THAT(names_in(root / "desktop-clients"), ElementsAre("clients.lock"));
}

TEST(Lifecycle, the_daemon_is_stopped_only_by_the_last_program_to_exit)
{
    kestrin::testing::TempDir root;
    auto first = start(root.path());
    auto second = start(root.path());
    auto both = lease_names(root.path());
    ASSERT_THAT(both, SizeIs(2));

    first->send("close main");
    EXPECT_TRUE(first->finish().success());
    EXPECT_THAT(exit_steps(*first), Not(Contains("daemon.stop")));
    EXPECT_THAT(exit_steps(*first), Contains("daemon.request_cancel"));
    auto remaining = lease_names(root.path());
    ASSERT_THAT(remaining, SizeIs(1));
    EXPECT_THAT(both, Contains(remaining.front()));

    close_last_program(*second, root.path());
}

TEST(Lifecycle, a_killed_program_leaves_a_stale_lease_that_the_next_exit_deletes)
{
    kestrin::testing::TempDir root;
    auto killed = start(root.path());
    auto survivor = start(root.path());
    killed->kill();
    ASSERT_THAT(lease_names(root.path()), SizeIs(2)) << "the killed program's file stays behind";

    close_last_program(*survivor, root.path());
}

TEST(Lifecycle, a_failed_stop_keeps_the_program_open_with_its_lease_until_a_retry_succeeds)
{
    kestrin::testing::TempDir root;
    auto program = start(root.path());
    program->send("stop-fails 1");
    program->send("close main");
    program->next("step dialogs.show_information");

    EXPECT_THAT(exit_steps(*program),
        ElementsAre("tool_hub.stop_servers", "publisher.cancel_and_wait 3000", "daemon.request_cancel", "daemon.stop",
            "daemon.withdraw_cancel exiting=1", std::string("dialogs.show_information ") + std::string(kExitFailureTitle) + "|" + std::string(kExitFailureText)));
    program->send("flags");
    EXPECT_EQ(program->next("exiting"), "exiting=0 exit_ready=0");
    EXPECT_THAT(lease_names(root.path()), SizeIs(1));
    EXPECT_THAT(program->ask("events", "event daemon-log"),
        ElementsAre(AllOf(HasSubstr(R"("id":1)"), HasSubstr(R"("message":"[系统] Daemon 停止失败: stop refused by the test")"))));

    close_last_program(*program, root.path());
    EXPECT_THAT(program->finish().stderr_bytes, HasSubstr("[KestrinDaemonLauncher] shutdown failed: stop refused by the test\n"));
    EXPECT_THAT(program->lines("step daemon.stop"), SizeIs(2));
}

TEST(Lifecycle, a_running_flash_refuses_close_and_exit_without_starting_the_exit)
{
    kestrin::testing::TempDir root;
    auto program = start(root.path());
    program->send("flash on");
    program->send("close main");
    program->send("exit 0");
    program->send("close settings");
    EXPECT_THAT(program->ask("run-events", "run-event"),
        ElementsAre("run-event ready 0 passed", "run-event close main prevented", "run-event exit 0 prevented", "run-event close settings passed"));
    EXPECT_THAT(program->ask("events", "event firmware-exit-blocked"), ElementsAre("event firmware-exit-blocked null", "event firmware-exit-blocked null"));
    EXPECT_THAT(exit_steps(*program), IsEmpty());

    program->send("flash off");
    close_last_program(*program, root.path());
}

TEST(Lifecycle, a_flash_that_starts_after_the_exit_finished_holds_the_exit_until_the_next_close)
{
    kestrin::testing::TempDir root;
    auto program = start(root.path());
    program->send("hold-stop");
    program->send("close main");
    program->next("step daemon.stop");
    program->send("flash on");
    program->send("release-stop");
    // The sequence's own exit request comes back refused.
    std::vector<std::string> blocked;
    static_cast<void>(kestrin::testing::eventually([&] {
        blocked = program->ask("events", "event firmware-exit-blocked");
        return !blocked.empty();
    }));
    ASSERT_THAT(blocked, SizeIs(1));
    program->send("flags");
    EXPECT_EQ(program->next("exiting"), "exiting=1 exit_ready=1");

    program->send("flash off");
    close_last_program(*program, root.path());
    EXPECT_THAT(program->lines("step daemon.stop"), SizeIs(1));
}

TEST(Lifecycle, the_smoke_exit_timer_ends_the_program_through_the_exit_sequence_without_auto_start)
{
    kestrin::testing::TempDir root;
    Program program({ "program" }, program_environment(root.path(), { { "KESTRIN_DAEMON_DISABLE_AUTO_START", " Yes " }, { "KESTRIN_DESKTOP_DAEMON_SMOKE_EXIT_AFTER_MS", "+0" } }));
    auto ended = program.finish();
    EXPECT_TRUE(ended.success()) << ended.stderr_bytes;
    EXPECT_THAT(program.lines("step daemon.start"), IsEmpty());
    EXPECT_THAT(program.lines("step tool_hub.listener"), SizeIs(1));
    EXPECT_THAT(exit_steps(program), Contains("daemon.stop"));
    EXPECT_THAT(names_in(root / "desktop-clients"), ElementsAre("clients.lock"));
}

TEST(Lifecycle, the_page_ready_event_shows_and_focuses_the_main_window_each_time)
{
    kestrin::testing::TempDir root;
    auto program = start(root.path());
    program->send("windows");
    EXPECT_EQ(program->next("window"), "window main");
    program->send("page kestrin-renderer-ready");
    program->send("page kestrin-renderer-ready");
    program->send("windows");
    EXPECT_EQ(program->next("window"), "window main show set_focus show set_focus");
}

TEST(Lifecycle, start_up_failures_end_the_program_with_101)
{
    kestrin::testing::TempDir root;
    kestrin::testing::write_file(root / "plain-file", "");
    struct Case {
        std::vector<std::string> arguments;
        testing::EnvironmentChanges environment;
        std::string message;
    };
    Case const cases[] = {
        { { "program" }, { { "KESTRIN_RUNTIME_INSTANCE_ROOT", std::nullopt }, { "HOME", std::nullopt } }, "HOME is unavailable" },
        { { "program" }, { { "KESTRIN_RUNTIME_INSTANCE_ROOT", (root / "plain-file").string() } }, "(os error 20)" },
        { { "unbuildable" }, program_environment(root.path()), "error while building kestrin desktop: no display for the test" },
    };
    for (auto const& failing : cases) {
        SCOPED_TRACE(failing.message);
        Program program(failing.arguments, failing.environment);
        auto ended = program.finish();
        EXPECT_EQ(ended.ending, shared::process::Ending::Exited);
        EXPECT_EQ(ended.exit_code, 101);
        EXPECT_THAT(ended.stderr_bytes, HasSubstr(failing.message));
        EXPECT_THAT(program.lines("step "), IsEmpty());
    }
}

}
}
