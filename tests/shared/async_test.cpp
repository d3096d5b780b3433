#include "shared/async.h"

#include "support/test_support.h"

#include <future>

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

}
}
