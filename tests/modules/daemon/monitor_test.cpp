// The daemon monitor with a scripted probe and a short period: what it tells the page, and that a start racing
// the monitor's end never leaves the daemon unwatched.

#include "modules/daemon/lifecycle.h"

#include "fake_runtime.h"
#include "modules/daemon/runtime.h"
#include "modules/daemon/service.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

namespace kestrin::modules::daemon::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using shared::json::Json;

// Answers the monitor's probes from a script; the last answer repeats. Counts the passes.
class ScriptedProbe {
public:
    void answer(std::vector<std::optional<std::uint32_t>> answers)
    {
        std::lock_guard lock(m_mutex);
        m_answers.assign(answers.begin(), answers.end());
    }

    std::optional<std::uint32_t> next()
    {
        std::lock_guard lock(m_mutex);
        ++m_passes;
        m_passed.notify_all();
        auto answer = m_answers.front();
        if (m_answers.size() > 1)
            m_answers.pop_front();
        return answer;
    }

    int count()
    {
        std::lock_guard lock(m_mutex);
        return m_passes;
    }

    // Waits for `count` more passes.
    bool passes(int count)
    {
        std::unique_lock lock(m_mutex);
        auto const target = m_passes + count;
        return m_passed.wait_for(lock, std::chrono::seconds(10), [&] { return m_passes >= target; });
    }

    service::MonitorSettings settings()
    {
        return { std::chrono::milliseconds(5), [this] { return next(); } };
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_passed;
    std::deque<std::optional<std::uint32_t>> m_answers { std::nullopt };
    int m_passes { 0 };
};

struct Watched {
    Watched() { probe.answer({ std::nullopt }); }

    void start() { service::ensure_daemon_monitor(app, state, probe.settings()); }
    bool running() const { return *MUST(state.running->lock()); }
    std::optional<std::uint32_t> pid() const { return *MUST(state.daemon_pid->lock()); }
    bool monitor_running() const { return *MUST(state.monitor_running->lock()); }
    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (auto const& event : app.events())
            names.push_back(event.name);
        return names;
    }

    ScriptedProbe probe;
    shell::testing::FakeApp app;
    DaemonState state;
    MonitorStop monitor_stop { state };
};

TEST(DaemonMonitor, tells_the_page_once_when_the_daemon_goes_and_when_it_comes_back_under_another_id)
{
    Watched watched;
    watched.probe.answer({ 41 });
    watched.start();
    ASSERT_TRUE(watched.probe.passes(2));
    EXPECT_TRUE(watched.running());
    EXPECT_EQ(watched.pid(), 41u);
    EXPECT_THAT(watched.event_names(), IsEmpty()) << "a daemon found without a known id is adopted silently";

    watched.probe.answer({ std::nullopt });
    ASSERT_TRUE(watched.probe.passes(5));
    EXPECT_FALSE(watched.running());
    EXPECT_EQ(watched.pid(), 41u) << "the last id is kept";
    EXPECT_THAT(watched.event_names(), ElementsAre("daemon-exited"));

    // The same daemon again: running without a word; then another one.
    watched.probe.answer({ 41 });
    ASSERT_TRUE(watched.probe.passes(3));
    EXPECT_TRUE(watched.running());
    EXPECT_THAT(watched.event_names(), ElementsAre("daemon-exited"));
    watched.probe.answer({ 77 });
    ASSERT_TRUE(watched.probe.passes(5));
    EXPECT_EQ(watched.pid(), 77u);
    EXPECT_THAT(watched.event_names(), ElementsAre("daemon-exited", "daemon-log", "daemon-reconnected"));
    auto const logged = Json::parse(watched.app.events_named("daemon-log").front().payload);
    EXPECT_EQ(logged["message"], service::kReconnectedLog);
}

TEST(DaemonMonitor, a_probe_that_throws_costs_one_pass_not_the_program)
{
    std::atomic<int> passes { 0 };
    Watched watched;
    // What the spawn helper's readers would throw when the system runs out of threads.
    service::MonitorSettings settings { std::chrono::milliseconds(5), [&]() -> std::optional<std::uint32_t> {
        if (++passes <= 3)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread for a reader");
        return 41;
    } };
    service::ensure_daemon_monitor(watched.app, watched.state, settings);
    EXPECT_TRUE(eventually([&] { return watched.running(); })) << "the passes after the failures still probe";
    EXPECT_GT(passes.load(), 3);
    EXPECT_EQ(watched.pid(), 41u);
    EXPECT_TRUE(watched.monitor_running());
}

TEST(DaemonMonitor, runs_once_per_process_and_ends_on_a_stop_request)
{
    Watched watched;
    watched.start();
    watched.start();
    ASSERT_TRUE(watched.monitor_running());
    ASSERT_THAT(service::request_daemon_cancel(watched.state), kestrin::testing::IsOk());
    EXPECT_TRUE(eventually([&] { return !watched.monitor_running(); }));
    // Once ended it probes no more.
    auto const passes = watched.probe.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(watched.probe.count(), passes);
}

TEST(DaemonMonitor, a_stop_request_during_a_probe_has_the_last_word_on_running)
{
    // Before the monitor's owner, so they outlive the monitor whatever happens.
    std::atomic<bool> hold { true };
    std::atomic<bool> probing { false };
    Watched watched;
    service::MonitorSettings settings { std::chrono::milliseconds(5), [&]() -> std::optional<std::uint32_t> {
        probing = true;
        while (hold)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 41;
    } };
    service::ensure_daemon_monitor(watched.app, watched.state, settings);
    ASSERT_TRUE(eventually([&] { return probing.load(); }));
    // A stop happens while the probe still sees the old daemon.
    ASSERT_THAT(service::request_daemon_cancel(watched.state), kestrin::testing::IsOk());
    hold = false;
    ASSERT_TRUE(eventually([&] { return !watched.monitor_running(); }));
    EXPECT_FALSE(watched.running());
}

// A start clears the stop request and makes sure a monitor runs, while the old monitor may be ending just then.
// Whatever the interleaving, a monitor must be probing afterwards.
TEST(DaemonMonitor, a_start_racing_the_end_of_the_monitor_always_leaves_one_running)
{
    Watched watched;
    watched.probe.answer({ 41 });
    // Without a pause the monitor checks the stop request all the time, so the start often comes while the
    // monitor is ending.
    auto settings = watched.probe.settings();
    settings.period = std::chrono::milliseconds(0);
    std::mt19937 random(20261214);
    for (int round = 0; round < 20000; ++round) {
        SCOPED_TRACE(round);
        service::ensure_daemon_monitor(watched.app, watched.state, settings);
        ASSERT_THAT(service::request_daemon_cancel(watched.state), kestrin::testing::IsOk());
        for (auto spin = random() % 2000; spin > 0; --spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        service::withdraw_daemon_cancel(watched.app, watched.state, settings);
        ASSERT_TRUE(watched.monitor_running());
        ASSERT_TRUE(watched.probe.passes(2)) << "a monitor is marked as running but none probes";
    }
}

}
}
