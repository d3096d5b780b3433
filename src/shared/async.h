#pragma once
// The async runtime's building blocks: coroutine tasks on an io_context with worker threads, a growable pool
// for blocking work, and an async mutex. I/O completes with `as_tuple(use_awaitable)` so errors arrive as values.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kestrin::shared::async {

namespace asio = boost::asio;

template<typename T = void>
using Task = asio::awaitable<T>;

// The default completion token: results as tuples, never exceptions.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using DefaultToken = asio::as_tuple_t<asio::use_awaitable_t<>>;
using Timer = DefaultToken::as_default_on_t<asio::steady_timer>;

// An io_context run by a few worker threads; stop() (or destruction) ends them.
class Runtime {
public:
    explicit Runtime(unsigned worker_count = 0);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    asio::any_io_executor executor() { return m_context.get_executor(); }
    asio::io_context& context() { return m_context; }
    void stop();

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_workers;
};

// Runs `job` on the process-wide blocking pool, which grows a thread whenever none is idle.
void run_blocking(std::move_only_function<void()> job);

namespace detail {

// A job that takes a std::stop_token is handed one; any other is called without.
template<typename Function>
inline constexpr bool kStoppableJob = std::is_invocable_v<Function&, std::stop_token>;

template<typename Function>
using BlockingResult = typename std::conditional_t<kStoppableJob<Function>, std::invoke_result<Function&, std::stop_token>,
    std::invoke_result<Function&>>::type;

template<typename Result>
struct BlockingSignature {
    using Type = void(std::exception_ptr, Result);
};
template<>
struct BlockingSignature<void> {
    using Type = void(std::exception_ptr);
};

template<typename Function>
BlockingResult<Function> call_job(Function& function, std::stop_token stop)
{
    if constexpr (kStoppableJob<Function>)
        return function(std::move(stop));
    else
        return function();
}

}

// A claim that work outside a runtime (a blocking job, a D-Bus callback) holds on the runtime's io_context, taken
// where the work is submitted, while the executor is known to be alive. Its posts reach the context while it
// lives; once the context is being destroyed they are dropped, and what they carry is kept until the process
// ends: a suspended coroutine, whose destruction would touch the context (its strand, timers and sockets). All its
// frame owns is kept with it: memory, open descriptors, and children that are neither killed nor reaped. Destroying
// a Runtime never waits for the work itself: a job may be waiting for the thread that destroys it (a dialog on the
// main thread); it waits only for a post or the end of a claim under way.
class OutsideWork {
public:
    explicit OutsideWork(asio::any_io_executor executor);
    OutsideWork(OutsideWork const&) = default;
    OutsideWork(OutsideWork&&) noexcept = default;
    OutsideWork& operator=(OutsideWork const&) = delete;
    OutsideWork& operator=(OutsideWork&&) = delete;
    // The executor too may belong to the context (a strand): it is ended while the context is known to be alive,
    // else kept, not destroyed.
    ~OutsideWork();

    // What a post that comes too late does with its completion: keeps it, or destroys it at once when that is
    // known to touch nothing of the context.
    enum class Late { Keep, Destroy };

    // May run on any thread, also after the Runtime is gone.
    template<typename Completion>
    void post(Completion completion, Late late = Late::Keep) const
    {
        auto open = enter();
        if (open.owns_lock())
            asio::post(m_executor, std::move(completion));
        else if (late == Late::Keep)
            keep_for_ever(std::move_only_function<void()>(std::move(completion)));
    }

    struct Gate;

private:
    // Held while a post is under way; not held once the context is closed.
    std::shared_lock<std::shared_mutex> enter() const;
    static void keep_for_ever(std::move_only_function<void()> dropped);

    std::shared_ptr<Gate> m_gate;
    asio::any_io_executor m_executor;
};

// Awaits `function()` run on the blocking pool; an exception it throws is rethrown in the awaiting coroutine. A
// function that takes a std::stop_token gets one that is stopped when the awaiting coroutine is cancelled while
// the job runs (asio cancellation), so that it can give up early; the await still lasts until the job returns.
template<typename Function>
auto spawn_blocking(Function function) -> Task<detail::BlockingResult<Function>>
{
    using Result = detail::BlockingResult<Function>;
    static_assert(std::is_void_v<Result> || std::is_default_constructible_v<Result>, "spawn_blocking needs a default-constructible result");
    using Signature = typename detail::BlockingSignature<Result>::Type;
    return asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        [function = std::move(function)](auto handler) mutable {
            OutsideWork outside(asio::get_associated_executor(handler));
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::stop_source stop { std::nostopstate };
            if (detail::kStoppableJob<Function> && slot.is_connected()) {
                stop = std::stop_source {};
                slot.assign([stop](asio::cancellation_type) mutable { stop.request_stop(); });
            }
            run_blocking([function = std::move(function), handler = std::move(handler), outside = std::move(outside), stop]() mutable {
                auto complete = [&](auto... outcome) {
                    outside.post([handler = std::move(handler), stop, ... outcome = std::move(outcome)]() mutable {
                        // Cleared on the awaiting coroutine's executor, where cancellations are emitted.
                        if (stop.stop_possible())
                            asio::get_associated_cancellation_slot(handler).clear();
                        std::move(handler)(std::move(outcome)...);
                    });
                };
                std::exception_ptr failure;
                if constexpr (std::is_void_v<Result>) {
                    try {
                        detail::call_job(function, stop.get_token());
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    // Moved, not copied: the exception's last owner is the awaiting side.
                    complete(std::move(failure));
                } else {
                    std::optional<Result> result;
                    try {
                        result.emplace(detail::call_job(function, stop.get_token()));
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    if (failure)
                        complete(std::move(failure), Result {});
                    else
                        complete(std::exception_ptr(), std::move(*result));
                }
            });
        },
        asio::use_awaitable);
}

// Whether the calling coroutine has been cancelled (its caller stopped waiting). For coroutines that look at
// cancellation rather than have it thrown: a step that would start new work checks this first.
inline Task<bool> cancelled()
{
    auto const state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// A mutex for coroutines: waiting for it suspends the coroutine, not the thread.
class AsyncMutex {
public:
    explicit AsyncMutex(asio::any_io_executor executor)
        : m_slot(std::move(executor), 1)
    {
    }

    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex)
            : m_mutex(mutex)
        {
        }
        Guard(Guard&& other) noexcept
            : m_mutex(std::exchange(other.m_mutex, nullptr))
        {
        }
        Guard& operator=(Guard&& other) noexcept
        {
            if (this != &other) {
                release();
                m_mutex = std::exchange(other.m_mutex, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release()
        {
            if (m_mutex)
                std::exchange(m_mutex, nullptr)->unlock();
        }
        explicit operator bool() const { return m_mutex != nullptr; }

    private:
        AsyncMutex* m_mutex { nullptr };
    };

    Task<Guard> lock()
    {
        // A free mutex is taken at once: even an immediate completion would hand the coroutine to another thread.
        if (m_slot.try_send(boost::system::error_code {}))
            co_return Guard { this };
        co_await m_slot.async_send(boost::system::error_code {}, asio::use_awaitable);
        co_return Guard { this };
    }
    // An empty guard when the mutex is held.
    Guard try_lock() { return m_slot.try_send(boost::system::error_code {}) ? Guard { this } : Guard {}; }

private:
    void unlock()
    {
        m_slot.try_receive([](boost::system::error_code) {});
    }

    asio::experimental::concurrent_channel<void(boost::system::error_code)> m_slot;
};

// A change-notification channel without payload. A send marks every subscriber changed, whether or not it saw
// the previous change; a new subscription starts with the current state counted as seen, so it sees only later
// sends. Several sends before a wait wake it once. Destroying the sender closes the channel: waits then end at
// once with `false` (after reporting a change that was still unseen).
class WatchReceiver;

class WatchSender {
public:
    WatchSender();
    ~WatchSender();
    WatchSender(WatchSender const&) = delete;
    WatchSender& operator=(WatchSender const&) = delete;

    void send();
    WatchReceiver subscribe() const;
    // How many waits are suspended on this channel now.
    std::size_t waiting() const;

private:
    struct State;
    friend class WatchReceiver;
    std::shared_ptr<State> m_state;
};

class WatchReceiver {
public:
    // True when a send came since this receiver last looked (the wait marks it seen); false once the sender is
    // gone. Runs on the awaiting coroutine's executor; the receiver must outlive the wait.
    Task<bool> changed();
    // Whether a send is unseen, without waiting or marking it seen.
    bool has_changed() const;

private:
    friend class WatchSender;
    WatchReceiver(std::shared_ptr<WatchSender::State> state, std::uint64_t seen);

    std::shared_ptr<WatchSender::State> m_state;
    std::uint64_t m_seen;
};

// The runtime has several threads: a task runs on a strand, `executor` itself when it is one, else a new one over
// it. Whoever starts a task by other means than spawn_detached starts it there too.
asio::any_io_executor serialised(asio::any_io_executor executor);

// Starts a coroutine, on a strand of its own unless `executor` is one, whose escaped exception is logged under
// `name` instead of being rethrown.
void spawn_detached(asio::any_io_executor executor, Task<void> task, std::string name);

}
