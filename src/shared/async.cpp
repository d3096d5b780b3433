#include "shared/async.h"

#include "shared/log.h"

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <deque>
#include <mutex>

namespace kestrin::shared::async {

Runtime::Runtime(unsigned worker_count)
    : m_work(asio::make_work_guard(m_context))
{
    if (worker_count == 0)
        worker_count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < worker_count; ++i)
        m_workers.emplace_back([this] { m_context.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop()
{
    m_work.reset();
    m_context.stop();
    for (auto& worker : m_workers) {
        if (worker.joinable())
            worker.join();
    }
    m_workers.clear();
}

namespace {

// Threads that sit idle this long end; a burst of blocking work does not pin threads for ever.
constexpr auto kIdleLifetime = std::chrono::seconds(10);

class BlockingPool {
public:
    void submit(std::move_only_function<void()> job)
    {
        std::unique_lock lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // Every queued job needs a thread of its own: a job may wait for another one to finish.
        if (m_jobs.size() <= m_idle) {
            m_wake.notify_one();
            return;
        }
        std::thread([this] { work(); }).detach();
    }

private:
    void work()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            if (m_jobs.empty()) {
                ++m_idle;
                bool woken = m_wake.wait_for(lock, kIdleLifetime, [this] { return !m_jobs.empty(); });
                --m_idle;
                if (!woken)
                    return;
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::move_only_function<void()>> m_jobs;
    unsigned m_idle { 0 };
};

}

void run_blocking(std::move_only_function<void()> job)
{
    // Never destroyed: detached workers may still be finishing a job while the process exits.
    static auto* pool = new BlockingPool;
    pool->submit(std::move(job));
}

void spawn_detached(asio::any_io_executor executor, Task<void> task, std::string name)
{
    asio::co_spawn(std::move(executor), std::move(task), [name = std::move(name)](std::exception_ptr failure) {
        if (!failure)
            return;
        try {
            std::rethrow_exception(failure);
        } catch (std::exception const& error) {
            log::info("async", fmt::format("task {} failed: {}", name, error.what()));
        } catch (...) {
            log::info("async", fmt::format("task {} failed", name));
        }
    });
}

}
