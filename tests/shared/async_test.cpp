#include "shared/async.h"

#include "shared/outside_work_seam.h"
#include "support/test_support.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <stop_token>

namespace kestrin::shared::async {
namespace {

template<typename T>
T run_to_end(Runtime& runtime, Task<T> task)
{
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

TEST(Async, spawn_blocking_returns_values_and_rethrows_failures)
{
    Runtime runtime(2);
    auto caller = std::this_thread::get_id();
    auto value = run_to_end(runtime, []() -> Task<std::thread::id> {
        co_return co_await spawn_blocking([] { return std::this_thread::get_id(); });
    }());
    EXPECT_NE(value, caller);
    // A closure holding a short string (kept inline by the string) survives the trip to the pool.
    auto echoed = run_to_end(runtime, []() -> Task<std::string> {
        std::string word = "short";
        auto job = [word] { return word + "!"; };
        co_return co_await spawn_blocking(std::move(job));
    }());
    EXPECT_EQ(echoed, "short!");
    EXPECT_THROW(run_to_end(runtime, []() -> Task<int> {
        co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("no"); });
    }()),
        std::runtime_error);
}

TEST(Async, a_cancelled_await_stops_the_blocking_job_it_waits_for)
{
    Runtime runtime(2);
    auto strand = asio::make_strand(runtime.executor());
    asio::cancellation_signal signal;
    std::promise<void> started;
    auto task = [&]() -> Task<std::pair<bool, bool>> {
        co_await asio::this_coro::throw_if_cancelled(false);
        bool const stopped = co_await spawn_blocking([&](std::stop_token stop) {
            started.set_value();
            std::mutex mutex;
            std::condition_variable_any never;
            std::unique_lock lock(mutex);
            return never.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; }) || stop.stop_requested();
        });
        co_return std::pair { stopped, co_await cancelled() };
    };
    auto outcome = asio::co_spawn(strand, task(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    started.get_future().wait();
    asio::dispatch(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(outcome.get(), std::pair(true, true));

    // Without a cancellation the job runs to its end and the coroutine goes on as usual.
    auto untouched = run_to_end(runtime, []() -> Task<std::pair<bool, bool>> {
        bool const stopped = co_await spawn_blocking([](std::stop_token stop) { return stop.stop_requested(); });
        co_return std::pair { stopped, co_await cancelled() };
    }());
    EXPECT_EQ(untouched, std::pair(false, false));
}

// The job waits for the thread that destroys the runtime, as a dialog on the main thread does: the destruction must
// not wait for it, and the job's late result must neither resume the coroutine nor reach the destroyed context.
// The coroutine holds a strand and a timer of that context, which its destruction would touch.
TEST(Async, a_runtime_destroyed_under_a_running_blocking_job_drops_the_late_result)
{
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> resumed { false };
    std::atomic<bool> job_gone { false };
    {
        Runtime runtime(2);
        // Its deleter runs once the job's closure is gone, which is after the job has posted its result.
        std::shared_ptr<void> sentinel(nullptr, [&job_gone](void*) { job_gone = true; });
        spawn_detached(runtime.executor(), [](auto& started, auto released, auto& resumed, std::shared_ptr<void> sentinel) -> Task<void> {
            Timer timer(co_await asio::this_coro::executor);
            co_await spawn_blocking([&started, released, sentinel = std::move(sentinel)] {
                started.set_value();
                released.wait();
            });
            resumed = true;
        }(started, release.get_future().share(), resumed, std::move(sentinel)), "outlived");
        started.get_future().wait();
    }
    release.set_value();
    EXPECT_TRUE(kestrin::testing::eventually([&] { return job_gone.load(); }));
    EXPECT_FALSE(resumed);
}

// The moment a blocking job's hold on its runtime ends, held open by the seam until the runtime's destruction has
// either passed or is waiting for it.
struct EndOfAHold {
    std::atomic<bool> armed { false };
    std::atomic<bool> checked { false };
    std::atomic<bool> close_waits { false };
    std::atomic<bool> runtime_gone { false };
};
EndOfAHold g_end_of_a_hold;

// The job's hold on the context ends when the runtime is destroyed; the hold's executor is a strand of the context,
// whose end after the context's would touch freed memory (AddressSanitizer reports it).
TEST(Async, a_runtime_destroyed_while_a_blocking_job_ends_waits_for_the_jobs_hold_on_its_context)
{
    auto& hold = g_end_of_a_hold;
    std::promise<void> release;
    std::atomic<bool> job_gone { false };
    auto runtime = std::make_unique<Runtime>(2);
    std::shared_ptr<void> sentinel(nullptr, [&job_gone](void*) { job_gone = true; });
    spawn_detached(runtime->executor(), [](std::shared_future<void> released, std::shared_ptr<void> sentinel) -> Task<void> {
        co_await spawn_blocking([released, sentinel = std::move(sentinel)] { released.wait(); });
    }(release.get_future().share(), std::move(sentinel)), "ending");
    hold.armed = true;
    release.set_value();
    ASSERT_TRUE(kestrin::testing::eventually([&] { return hold.checked.load(); }));
    runtime.reset();
    hold.runtime_gone = true;
    EXPECT_TRUE(hold.close_waits);
    EXPECT_TRUE(kestrin::testing::eventually([&] { return job_gone.load(); }));
}

TEST(Async, many_blocking_jobs_run_at_once)
{
    // Each job waits for all the others: a fixed-size pool would deadlock here.
    constexpr int kJobs = 24;
    std::atomic<int> arrived { 0 };
    std::vector<std::future<void>> done;
    for (int i = 0; i < kJobs; ++i) {
        auto promise = std::make_shared<std::promise<void>>();
        done.push_back(promise->get_future());
        run_blocking([&arrived, promise] {
            ++arrived;
            while (arrived.load() < kJobs)
                std::this_thread::yield();
            promise->set_value();
        });
    }
    for (auto& future : done)
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(Async, mutex_admits_one_holder_at_a_time)
{
    Runtime runtime(4);
    AsyncMutex mutex(runtime.executor());
    int inside = 0;
    int most_inside = 0;
    auto worker = [&]() -> Task<void> {
        for (int i = 0; i < 50; ++i) {
            auto guard = co_await mutex.lock();
            most_inside = std::max(most_inside, ++inside);
            Timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50));
            co_await timer.async_wait();
            --inside;
        }
    };
    std::vector<std::future<void>> workers;
    for (int i = 0; i < 4; ++i)
        workers.push_back(asio::co_spawn(runtime.executor(), worker(), asio::use_future));
    for (auto& future : workers)
        future.get();
    EXPECT_EQ(most_inside, 1);
    auto guard = mutex.try_lock();
    EXPECT_TRUE(guard);
    EXPECT_FALSE(mutex.try_lock());
}

// Runs `task` on the runtime and waits at most two seconds for it; nothing when it did not finish.
template<typename T>
std::optional<T> finish(Runtime& runtime, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(2))
{
    auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

TEST(Async, watch_subscription_sees_only_later_sends)
{
    Runtime runtime(2);
    WatchSender sender;
    sender.send();
    auto receiver = sender.subscribe();
    EXPECT_FALSE(receiver.has_changed());
    auto waiting = asio::co_spawn(runtime.executor(), receiver.changed(), asio::use_future);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    sender.send();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
}

TEST(Async, watch_sends_before_a_wait_wake_it_once)
{
    Runtime runtime(2);
    WatchSender sender;
    auto first = sender.subscribe();
    auto second = sender.subscribe();
    sender.send();
    sender.send();
    EXPECT_EQ(finish(runtime, first.changed()), std::optional<bool>(true));
    EXPECT_FALSE(first.has_changed());
    auto pending = asio::co_spawn(runtime.executor(), first.changed(), asio::use_future);
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout); // nothing new
    // Every subscriber is marked, whichever looked first.
    EXPECT_EQ(finish(runtime, second.changed()), std::optional<bool>(true));
    // The pending wait ends before its receiver goes.
    sender.send();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(pending.get());
}

TEST(Async, watch_wait_ends_without_a_change_once_the_sender_is_gone)
{
    Runtime runtime(2);
    auto sender = std::make_unique<WatchSender>();
    auto waiting_receiver = sender->subscribe();
    auto late_receiver = sender->subscribe();
    auto waiting = asio::co_spawn(runtime.executor(), waiting_receiver.changed(), asio::use_future);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    sender.reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(finish(runtime, late_receiver.changed()), std::optional<bool>(false));
}

TEST(Async, watch_wakes_every_waiter_across_threads)
{
    Runtime runtime(4);
    auto sender = std::make_unique<WatchSender>();
    std::atomic<int> woken = 0;
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 16; ++i) {
        auto receiver = sender->subscribe();
        // Everything as parameters: the coroutine frame owns them, while a capture would die with the closure.
        auto waiter = [](WatchReceiver receiver, std::atomic<int>* woken) -> Task<void> {
            while (co_await receiver.changed())
                ++*woken;
        };
        waiters.push_back(asio::co_spawn(runtime.executor(), waiter(receiver, &woken), asio::use_future));
    }
    // Sends race with the waits; whatever the interleaving, no wake-up is lost and every waiter ends once the
    // sender closes.
    for (int i = 0; i < 200; ++i)
        sender->send();
    sender.reset();
    for (auto& waiter : waiters)
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_GE(woken.load(), 16);
}

TEST(Async, cancelled_watch_waits_leave_no_waiter_behind)
{
    Runtime runtime(2);
    WatchSender sender;
    auto receiver = sender.subscribe();
    auto strand = asio::make_strand(runtime.executor());
    for (int round = 0; round < 200; ++round) {
        asio::cancellation_signal cancel;
        auto waiting = asio::co_spawn(strand, receiver.changed(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (sender.waiting() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(sender.waiting(), 1u);
        // The cancellation slot belongs to the wait's strand.
        asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_THROW(waiting.get(), boost::system::system_error);
    }
    EXPECT_EQ(sender.waiting(), 0u);
    // A wait after all those cancellations still sees the next change.
    auto waiting = asio::co_spawn(runtime.executor(), receiver.changed(), asio::use_future);
    sender.send();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(sender.waiting(), 0u);
}

}
}

extern "C" void kestrin_outside_work_seam(int point)
{
    namespace seam = kestrin::shared::async::outside_work_seam;
    auto& hold = kestrin::shared::async::g_end_of_a_hold;
    if (point == seam::kCloseWaits) {
        if (hold.checked && !hold.runtime_gone)
            hold.close_waits = true;
        return;
    }
    bool armed = true;
    if (point != seam::kExecutorChecked || !hold.armed.compare_exchange_strong(armed, false))
        return;
    hold.checked = true;
    (void)kestrin::testing::eventually([&] { return hold.close_waits.load() || hold.runtime_gone.load(); });
}
