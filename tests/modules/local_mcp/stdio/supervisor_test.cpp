#include "modules/local_mcp/stdio/supervisor.h"

#include "stdio_test_support.h"
#include "support/test_support.h"

#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

// Every group signal this executable sends, and whether the group's leader, a child of ours, had already been
// reaped: its group id was then free for reuse.
struct GroupSignal {
    pid_t group;
    int signal;
    bool leader_reaped;
};

std::mutex g_group_signals_mutex;
std::vector<GroupSignal> g_group_signals;

std::vector<GroupSignal> take_group_signals()
{
    std::lock_guard lock(g_group_signals_mutex);
    return std::exchange(g_group_signals, {});
}

}

// Stands in for the C library's killpg in this executable: records, then signals as killpg does.
extern "C" int killpg(pid_t group, int signal) noexcept
{
    siginfo_t info {};
    bool const reaped = ::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    {
        std::lock_guard lock(g_group_signals_mutex);
        g_group_signals.push_back({ group, signal, reaped });
    }
    return ::kill(-group, signal);
}

namespace kestrin::modules::local_mcp::stdio {
namespace {

using namespace std::chrono_literals;
using namespace kestrin::modules::local_mcp::stdio::testing;
using kestrin::testing::ErrorIs;
using kestrin::testing::IsOk;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

std::string const kConnection = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

class SupervisorTest : public ::testing::Test {
protected:
    Supervisor make(SupervisorConfig config = short_config())
    {
        return Supervisor::with_config(runtime.executor(), config, [this] { return clock_now(); });
    }

    static SupervisorConfig short_config()
    {
        SupervisorConfig config;
        config.idle_timeout = 60s;
        return config;
    }

    Clock::time_point clock_now() const
    {
        std::lock_guard lock(m_clock_mutex);
        return m_fake_now.value_or(Clock::now());
    }
    void set_clock(Clock::time_point now)
    {
        std::lock_guard lock(m_clock_mutex);
        m_fake_now = now;
    }

    StdioLaunchSpec launch(std::vector<std::string> args)
    {
        args.insert(args.begin(), { "--marker", marker });
        return MUST(prepare_approved_spec(true, fixture_server().native(), args, std::nullopt, std::nullopt));
    }

    // A start as a tool call makes it: under the slot's lock, with the generation noted first; the session is left
    // warm in the slot, whose lock the returned guard still holds, so the reaper cannot end it while the test uses it.
    shared::async::Task<ErrorOr<shared::async::AsyncMutex::Guard>> start_held(Supervisor supervisor, std::string id, StdioLaunchSpec spec)
    {
        supervisor.ensure_reaper();
        auto& inner = supervisor.inner();
        auto slot = inner.session_slot(id);
        auto guard = co_await slot->lock.lock();
        auto generation = inner.current_generation(id);
        if (auto refused = inner.check_backoff(id))
            co_return launch_error("stdio_crash_backoff");
        auto started = co_await start_session(runtime.executor(), std::move(spec), inner.stderr_ring(id),
            SessionRegistration { supervisor.shared_inner(), id, generation });
        if (!started) {
            inner.record_handshake_failure(id, generation);
            co_return std::unexpected(started.error());
        }
        auto& session = **started;
        if (!inner.record_handshake_success_if_gen(id, generation, session.child().registration(), session.child().killer())) {
            co_await session.shutdown();
            co_return launch_error("desktop_mcp_unavailable");
        }
        session.last_used = inner.now();
        slot->session = std::move(*started);
        co_return std::move(guard);
    }

    // `start_held`, the slot's lock let go at once.
    shared::async::Task<ErrorOr<void>> start_warm(Supervisor supervisor, std::string id, StdioLaunchSpec spec)
    {
        CO_TRY(co_await start_held(std::move(supervisor), std::move(id), std::move(spec)));
        co_return ErrorOr<void> {};
    }

    bool slot_is_empty(Supervisor& supervisor, std::string const& id)
    {
        auto slot = supervisor.inner().session_slot(id);
        auto guard = slot->lock.try_lock();
        return guard && !slot->session;
    }

    bool no_fixture_left() { return eventually([&] { return processes_with_marker(marker).empty(); }); }

    shared::async::Runtime runtime { 2 };
    std::string marker = "stdio-supervisor-test-" + std::to_string(::getpid());
    ProcessSweep sweep { marker };

private:
    mutable std::mutex m_clock_mutex;
    std::optional<Clock::time_point> m_fake_now;
};

TEST_F(SupervisorTest, the_crash_backoff_doubles_up_to_its_cap_and_resets)
{
    auto supervisor = make();
    auto& inner = supervisor.inner();
    auto const start = Clock::now();
    set_clock(start);
    inner.stderr_ring(kConnection)->push("boom: missing module");

    std::vector<std::chrono::seconds> const delays = { 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s };
    for (std::size_t failure = 0; failure < delays.size(); ++failure) {
        SCOPED_TRACE(failure + 1);
        set_clock(start);
        EXPECT_EQ(inner.record_handshake_failure(kConnection, inner.current_generation(kConnection)), "boom: missing module");
        set_clock(start + delays[failure] - 1ms);
        auto refused = inner.check_backoff(kConnection);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->latest_stderr, "boom: missing module");
        set_clock(start + delays[failure]);
        EXPECT_FALSE(inner.check_backoff(kConnection));
    }

    // A success starts the count again.
    set_clock(start);
    auto killer = std::make_shared<process::ProcessKiller>(nullptr);
    EXPECT_TRUE(inner.record_handshake_success_if_gen(kConnection, inner.current_generation(kConnection), 1, killer));
    EXPECT_FALSE(inner.check_backoff(kConnection));
    inner.record_handshake_failure(kConnection, inner.current_generation(kConnection));
    set_clock(start + 1s);
    EXPECT_FALSE(inner.check_backoff(kConnection));

    // So does a reset; a failure of an older generation is not counted at all.
    set_clock(start);
    inner.record_handshake_failure(kConnection, inner.current_generation(kConnection));
    EXPECT_TRUE(inner.check_backoff(kConnection));
    supervisor.reset_backoff(kConnection);
    EXPECT_FALSE(inner.check_backoff(kConnection));
    auto stale = inner.current_generation(kConnection);
    run_task(runtime, supervisor.stop_connection(kConnection));
    EXPECT_EQ(inner.record_handshake_failure(kConnection, stale), std::nullopt);
    EXPECT_FALSE(inner.check_backoff(kConnection));
    EXPECT_FALSE(inner.record_handshake_success_if_gen(kConnection, stale, 2, killer));

    // An overflowing delay is bounded by the cap.
    SupervisorConfig huge;
    huge.backoff_base = std::chrono::milliseconds::max() / 3;
    huge.backoff_cap = 30s;
    auto bounded = make(huge);
    for (int i = 0; i < 3; ++i)
        bounded.inner().record_handshake_failure(kConnection, 0);
    set_clock(start + 30s);
    EXPECT_FALSE(bounded.inner().check_backoff(kConnection));
}

TEST_F(SupervisorTest, a_stop_before_the_registration_kills_the_new_group_and_nothing_is_recorded)
{
    auto supervisor = make();
    auto& inner = supervisor.inner();
    auto generation = inner.current_generation(kConnection);
    run_task(runtime, supervisor.stop_connection(kConnection));
    auto started = run_task(runtime, start_session(runtime.executor(), launch({ "--grandchild", "serve" }), inner.stderr_ring(kConnection),
        SessionRegistration { supervisor.shared_inner(), kConnection, generation }));
    EXPECT_THAT(started, ErrorIs("desktop_mcp_unavailable", _));
    EXPECT_EQ(inner.record_handshake_failure(kConnection, generation), std::nullopt);
    EXPECT_FALSE(inner.check_backoff(kConnection));
    EXPECT_TRUE(no_fixture_left());
}

TEST_F(SupervisorTest, a_stop_during_the_handshake_kills_the_registered_group_and_nothing_is_recorded)
{
    auto supervisor = make();
    auto& inner = supervisor.inner();
    auto generation = inner.current_generation(kConnection);
    auto start = asio::co_spawn(shared::async::serialised(runtime.executor()),
        start_session(runtime.executor(), launch({ "--grandchild", "serve", "slow-handshake=30" }), inner.stderr_ring(kConnection),
            SessionRegistration { supervisor.shared_inner(), kConnection, generation }),
        asio::use_future);
    // The grandchild exists once the server runs, and the registration follows the spawn without a wait.
    ASSERT_TRUE(eventually([&] { return processes_with_marker(marker).size() == 2; }));
    run_task(runtime, supervisor.stop_connection(kConnection));
    ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(start.get(), ErrorIs("stdio_handshake_failed", _));
    EXPECT_EQ(inner.record_handshake_failure(kConnection, generation), std::nullopt);
    EXPECT_FALSE(inner.check_backoff(kConnection));
    EXPECT_TRUE(no_fixture_left());
}

TEST_F(SupervisorTest, the_reaper_ends_idle_and_dead_sessions_but_leaves_a_slot_in_use)
{
    SupervisorConfig config;
    config.idle_timeout = 400ms; // ticks every 100 ms
    auto supervisor = make(config);

    // Measured from the session's last use, read while the slot is still held.
    auto idle = run_task(runtime, start_held(supervisor, "idle", launch({ "serve" })));
    ASSERT_THAT(idle, IsOk());
    auto const idle_since = supervisor.inner().session_slot("idle")->session->last_used;
    idle->release();
    EXPECT_TRUE(eventually([&] { return slot_is_empty(supervisor, "idle"); }));
    EXPECT_GE(Clock::now() - idle_since, 400ms);

    // A server that died is closed at the next tick, long before it would count as idle.
    SupervisorConfig patient;
    patient.idle_timeout = 4s; // ticks every second
    auto other = make(patient);
    {
        auto guard = run_task(runtime, start_held(other, "dead", launch({ "--grandchild", "serve", "crash-after=0" })));
        ASSERT_THAT(guard, IsOk());
        auto slot = other.inner().session_slot("dead");
        EXPECT_EQ(run_task(runtime, slot->session->call_tool("echo", {})).error(), StdioRequestError::code("stdio_eof"));
        slot->session->last_used = Clock::now();
    }
    auto crashed = Clock::now();
    EXPECT_TRUE(eventually([&] { return slot_is_empty(other, "dead"); }));
    EXPECT_LT(Clock::now() - crashed, 3s);
    // Its helper went with it.
    EXPECT_TRUE(no_fixture_left());

    // A slot in use is only tried, never waited for: a server that went idle after it is ended while the one in
    // use stays.
    auto guard = run_task(runtime, start_held(supervisor, "busy", launch({ "serve" })));
    ASSERT_THAT(guard, IsOk());
    auto slot = supervisor.inner().session_slot("busy");
    slot->session->last_used = Clock::now();
    ASSERT_THAT(run_task(runtime, start_warm(supervisor, "witness", launch({ "serve" }))), IsOk());
    EXPECT_TRUE(eventually([&] { return slot_is_empty(supervisor, "witness"); }));
    EXPECT_TRUE(slot->session);
    guard->release();
    EXPECT_TRUE(eventually([&] { return slot_is_empty(supervisor, "busy"); }));
    EXPECT_TRUE(no_fixture_left());
}

TEST_F(SupervisorTest, a_stop_sends_nothing_to_a_group_whose_leader_the_reaper_took_during_the_grace)
{
    SupervisorConfig config;
    config.idle_timeout = 60ms; // the reaper looks every 15 ms; with the clock held, only for dead servers
    config.stop_grace = 2s;     // room for the reaper to take the server that the stop's SIGTERM ended
    set_clock(Clock::now());
    auto supervisor = make(config);
    ASSERT_THAT(run_task(runtime, start_warm(supervisor, kConnection, launch({ "serve" }))), IsOk());
    (void)take_group_signals();

    run_task(runtime, supervisor.stop_connection(kConnection));
    auto const sent = take_group_signals();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().signal, SIGTERM);
    for (auto const& signal : sent)
        EXPECT_FALSE(signal.leader_reaped) << "signal " << signal.signal << " to the freed group " << signal.group;
    EXPECT_TRUE(slot_is_empty(supervisor, kConnection));
    EXPECT_TRUE(no_fixture_left());
}

TEST_F(SupervisorTest, one_reaper_runs_however_often_it_is_asked_for)
{
    SupervisorConfig config;
    config.idle_timeout = 100ms;
    auto supervisor = make(config);
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([supervisor]() mutable {
            for (int j = 0; j < 20; ++j)
                supervisor.ensure_reaper();
        });
    for (auto& caller : callers)
        caller.join();
    ASSERT_TRUE(eventually([&] { return supervisor.inner().reaper_tasks.load() >= 1; }));
    // Time for a second reaper, had one been started, to count itself.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(supervisor.inner().reaper_tasks.load(), 1u);
    EXPECT_EQ(reaper_interval(300s), 15s);
    EXPECT_EQ(reaper_interval(40ms), 15ms);
    EXPECT_EQ(reaper_interval(1h), 15s);
    EXPECT_EQ(reaper_interval(2s), 500ms);
}

TEST_F(SupervisorTest, forgetting_a_connection_forgets_its_lines_and_stopping_keeps_them)
{
    auto supervisor = make();
    EXPECT_THAT(supervisor.recent_stderr("kept"), IsEmpty());
    EXPECT_EQ(supervisor.inner().latest_stderr("kept"), std::nullopt);
    for (auto const* id : { "kept", "forgotten" }) {
        supervisor.inner().stderr_ring(id)->push("first");
        supervisor.inner().stderr_ring(id)->push("second");
    }
    run_task(runtime, supervisor.stop_connection("kept"));
    run_task(runtime, supervisor.stop_and_forget("forgotten"));
    EXPECT_THAT(supervisor.recent_stderr("kept"), ElementsAre("first", "second"));
    EXPECT_EQ(supervisor.inner().latest_stderr("kept"), "second");
    EXPECT_THAT(supervisor.recent_stderr("forgotten"), IsEmpty());
    // The generation outlives the forgetting, so a start from before it still cannot register.
    EXPECT_EQ(supervisor.inner().current_generation("forgotten"), 2u);
    EXPECT_EQ(remaining_budget(Clock::now()), std::nullopt);
    EXPECT_TRUE(remaining_budget(Clock::now() + 1s));
}

TEST_F(SupervisorTest, shutdown_kills_warm_and_starting_servers_without_touching_the_slots)
{
    auto supervisor = make();
    auto& inner = supervisor.inner();
    ASSERT_THAT(run_task(runtime, start_warm(supervisor, "warm", launch({ "--grandchild", "serve" }))), IsOk());
    auto starting = asio::co_spawn(shared::async::serialised(runtime.executor()),
        start_session(runtime.executor(), launch({ "serve", "slow-handshake=30", "note-initialize" }), inner.stderr_ring("starting"),
            SessionRegistration { supervisor.shared_inner(), "starting", inner.current_generation("starting") }),
        asio::use_future);
    // The handshake follows the registration, so a server that has its initialize request is registered.
    ASSERT_TRUE(eventually([&] { return !inner.stderr_ring("starting")->lines().empty(); }));
    ASSERT_TRUE(eventually([&] { return processes_with_marker(marker).size() == 3; }));

    // A user holds the warm slot: the shutdown must not wait for it.
    auto slot = inner.session_slot("warm");
    auto guard = run_task(runtime, slot->lock.lock());
    supervisor.shutdown_all_sync();
    EXPECT_TRUE(eventually([&] {
        auto left = processes_with_marker(marker);
        return std::ranges::all_of(left, [](pid_t pid) { return process_state(pid) == 'Z'; });
    }));
    EXPECT_TRUE(slot->session);
    ASSERT_EQ(starting.wait_for(10s), std::future_status::ready);
    EXPECT_THAT(starting.get(), ErrorIs("stdio_handshake_failed", _));

    process::LIVE_CHILDREN().drain();
    auto session = std::move(slot->session);
    ASSERT_TRUE(session);
    run_task(runtime, session->shutdown());
    guard.release();
    EXPECT_TRUE(no_fixture_left());
    EXPECT_THAT(zombie_children(), IsEmpty());
}

// Warm sessions of a server with a helper process, ended every way the program ends them.
TEST_F(SupervisorTest, hundred_cycles_leave_no_process_and_no_zombie)
{
    SupervisorConfig config;
    config.idle_timeout = 60ms; // ticks every 15 ms
    auto supervisor = make(config);
    for (int cycle = 0; cycle < 100; ++cycle) {
        SCOPED_TRACE(cycle);
        auto id = "connection-" + std::to_string(cycle % 4);
        auto way = cycle % 4;
        std::vector<std::string> args = { "--grandchild", "serve" };
        if (way == 2)
            args.push_back("crash-after=0");
        // Idle ends come from the reaper; the other ways must be quicker than it.
        auto& inner = supervisor.inner();
        ASSERT_THAT(run_task(runtime, start_warm(supervisor, id, launch(args))), IsOk());
        switch (way) {
        case 0:
            run_task(runtime, supervisor.stop_connection(id));
            break;
        case 1:
            ASSERT_TRUE(eventually([&] { return slot_is_empty(supervisor, id); }));
            break;
        case 2: {
            auto slot = inner.session_slot(id);
            auto guard = run_task(runtime, slot->lock.lock());
            if (slot->session) {
                EXPECT_FALSE(run_task(runtime, slot->session->call_tool("echo", {})));
                slot->session->last_used = Clock::now();
            }
            guard.release();
            ASSERT_TRUE(eventually([&] { return slot_is_empty(supervisor, id); }));
            break;
        }
        case 3:
            supervisor.shutdown_all_sync();
            process::LIVE_CHILDREN().drain();
            // The program would end here; the test closes what the exit leaves in the slot.
            run_task(runtime, supervisor.stop_connection(id));
            break;
        }
        ASSERT_TRUE(no_fixture_left());
    }
    EXPECT_TRUE(no_fixture_left());
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); }));
}

}
}
