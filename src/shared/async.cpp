#include "shared/async.h"

#include "shared/log.h"
#include "shared/outside_work_seam.h"
#include "shared/thread.h"

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <deque>
#include <mutex>

namespace kestrin::shared::async {

namespace {

void seam(int point)
{
    if (kestrin_outside_work_seam)
        kestrin_outside_work_seam(point);
}

}

Runtime::Runtime(unsigned worker_count)
    : m_work(asio::make_work_guard(m_context))
{
    if (worker_count == 0)
        worker_count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < worker_count; ++i)
        m_workers.emplace_back([this] { m_context.run(); });
}

struct OutsideWork::Gate {
    std::shared_mutex mutex;
    bool closed { false };

    void close()
    {
        // Waits for the posts and the ends of executors under way.
        std::unique_lock lock(mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            seam(outside_work_seam::kCloseWaits);
            lock.lock();
        }
        closed = true;
    }
};

namespace {

// One gate per io_context, closed at the latest when the context begins its destruction (services shut down
// before its queues are emptied and its memory is freed).
class OutsideWorkGate final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit OutsideWorkGate(asio::execution_context& context)
        : asio::execution_context::service(context)
    {
    }

    std::shared_ptr<OutsideWork::Gate> const& gate() const { return m_gate; }

private:
    void shutdown() override { m_gate->close(); }

    std::shared_ptr<OutsideWork::Gate> m_gate { std::make_shared<OutsideWork::Gate>() };
};

}

// Closed before the context shuts its services down, whatever order they were made in: a post into a strand
// already shut down would destroy its completion on the posting thread while this thread destroys the rest.
Runtime::~Runtime()
{
    stop();
    asio::use_service<OutsideWorkGate>(m_context).gate()->close();
}

OutsideWork::OutsideWork(asio::any_io_executor executor)
    : m_gate(asio::use_service<OutsideWorkGate>(asio::query(executor, asio::execution::context)).gate())
    , m_executor(std::move(executor))
{
}

OutsideWork::~OutsideWork()
{
    if (!m_gate)
        return;
    auto open = enter();
    if (!open.owns_lock()) {
        keep_for_ever([executor = std::move(m_executor)] {});
        return;
    }
    seam(outside_work_seam::kExecutorChecked);
    // Under the lock: a Runtime that closes the gate meanwhile waits for this, its context still alive.
    m_executor = nullptr;
}

std::shared_lock<std::shared_mutex> OutsideWork::enter() const
{
    std::shared_lock lock(m_gate->mutex);
    if (m_gate->closed)
        lock.unlock();
    return lock;
}

void OutsideWork::keep_for_ever(std::move_only_function<void()> dropped)
{
    // Never destroyed, like what it keeps.
    static auto* mutex = new std::mutex;
    static auto* kept = new std::vector<std::move_only_function<void()>>;
    std::lock_guard lock(*mutex);
    kept->push_back(std::move(dropped));
}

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
// How long a thread that ran out of work watches for the next job before it sleeps. Jobs come in runs (a
// request, then its reply's follow-up), and waking a sleeping thread costs tens of microseconds.
constexpr auto kSpinTime = std::chrono::microseconds(50);

class BlockingPool {
public:
    void submit(std::move_only_function<void()> job)
    {
        std::unique_lock lock(m_mutex);
        m_jobs.push_back(std::move(job));
        m_queued.store(m_jobs.size(), std::memory_order_release);
        // Every queued job needs a thread of its own: a job may wait for another one to finish.
        if (m_jobs.size() <= m_spinning)
            return;
        if (m_jobs.size() <= m_spinning + m_idle) {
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
                ++m_spinning;
                lock.unlock();
                auto const until = std::chrono::steady_clock::now() + kSpinTime;
                while (m_queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                lock.lock();
                --m_spinning;
            }
            if (m_jobs.empty()) {
                ++m_idle;
                bool woken = m_wake.wait_for(lock, kIdleLifetime, [this] { return !m_jobs.empty(); });
                --m_idle;
                if (!woken)
                    return;
            }
            auto job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_queued.store(m_jobs.size(), std::memory_order_release);
            lock.unlock();
            // A job that throws must not take the program (or this worker) with it.
            (void)thread::run_guarded("async", "a blocking job", [&job] { job(); });
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::move_only_function<void()>> m_jobs;
    // m_jobs.size(), for spinning threads to watch without the lock.
    std::atomic<std::size_t> m_queued { 0 };
    unsigned m_idle { 0 };
    unsigned m_spinning { 0 };
};

}

void run_blocking(std::move_only_function<void()> job)
{
    // Never destroyed: detached workers may still be finishing a job while the process exits.
    static auto* pool = new BlockingPool;
    pool->submit(std::move(job));
}

// The runtime has several threads. A task's own steps follow one another, but the branches of a parallel wait
// (a call against its time-out) complete on any of them, and the cancellation one branch emits would run while
// the other completes and clears its cancellation slot, which asio does not allow. On a strand of its own every
// step of the task, its branches and their cancellations included, runs one at a time.
asio::any_io_executor serialised(asio::any_io_executor executor)
{
    if (executor.target<asio::strand<asio::any_io_executor>>() || executor.target<asio::strand<asio::io_context::executor_type>>())
        return executor;
    return asio::make_strand(std::move(executor));
}

void spawn_detached(asio::any_io_executor executor, Task<void> task, std::string name)
{
    asio::co_spawn(serialised(std::move(executor)), std::move(task), [name = std::move(name)](std::exception_ptr failure) {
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

struct WatchSender::State {
    using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    std::mutex mutex;
    std::uint64_t version { 0 };
    bool closed { false };
    // One single-slot channel per suspended wait; a wake-up sent before the wait suspends stays buffered.
    std::vector<std::shared_ptr<Wakeup>> waiters;

    void wake_all(std::unique_lock<std::mutex>& lock)
    {
        auto woken = std::exchange(waiters, {});
        lock.unlock();
        for (auto& waiter : woken)
            waiter->try_send(boost::system::error_code {});
    }

    // Removes one wait's channel when the wait ends, however it ends (a wake-up has removed it already).
    struct Registration {
        std::shared_ptr<State> state;
        std::shared_ptr<Wakeup> wakeup;

        ~Registration()
        {
            std::lock_guard lock(state->mutex);
            std::erase(state->waiters, wakeup);
        }
    };
};

WatchSender::WatchSender()
    : m_state(std::make_shared<State>())
{
}

WatchSender::~WatchSender()
{
    std::unique_lock lock(m_state->mutex);
    m_state->closed = true;
    m_state->wake_all(lock);
}

void WatchSender::send()
{
    std::unique_lock lock(m_state->mutex);
    ++m_state->version;
    m_state->wake_all(lock);
}

std::size_t WatchSender::waiting() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->waiters.size();
}

WatchReceiver WatchSender::subscribe() const
{
    std::lock_guard lock(m_state->mutex);
    return WatchReceiver(m_state, m_state->version);
}

WatchReceiver::WatchReceiver(std::shared_ptr<WatchSender::State> state, std::uint64_t seen)
    : m_state(std::move(state))
    , m_seen(seen)
{
}

bool WatchReceiver::has_changed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->version != m_seen;
}

Task<bool> WatchReceiver::changed()
{
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        std::shared_ptr<WatchSender::State::Wakeup> wakeup;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->version != m_seen) {
                m_seen = m_state->version;
                co_return true;
            }
            if (m_state->closed)
                co_return false;
            wakeup = std::make_shared<WatchSender::State::Wakeup>(executor, 1);
            m_state->waiters.push_back(wakeup);
        }
        // A cancelled or abandoned wait takes its channel back out; otherwise every cancelled wait stays behind.
        WatchSender::State::Registration const registration { m_state, wakeup };
        auto [error] = co_await wakeup->async_receive(use_tuple);
        if (error)
            throw boost::system::system_error(error); // the wait was cancelled
    }
}

}
