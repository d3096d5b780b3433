#include "shared/child_process.h"

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace kestrin::shared::process {

namespace {

Error wait_failed(int error) { return Error::with_code("wait_failed", std::strerror(error)); }

// Asks about the child through its pidfd while `through_pidfd`, else through its pid (which only we reap); clears
// `through_pidfd` when the kernel cannot wait on pidfds (before 5.4 it refuses them with EINVAL). 0 or the errno.
int query(pid_t pid, int pidfd, std::atomic<bool>& through_pidfd, siginfo_t& info, int options)
{
    for (;;) {
        info = {};
        bool const by_pidfd = pidfd >= 0 && through_pidfd.load();
        int rc = by_pidfd ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, options) : ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
        if (rc == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (by_pidfd && errno == EINVAL) {
            through_pidfd.store(false);
            continue;
        }
        // A pidfd whose open file was made non-blocking refuses to wait for a running child: its readability is
        // the exit. Never a lost status.
        if (by_pidfd && errno == EAGAIN) {
            pollfd exit { pidfd, POLLIN, 0 };
            (void)::poll(&exit, 1, -1);
            continue;
        }
        return errno;
    }
}

ExitStatus status_of(siginfo_t const& info)
{
    if (info.si_code == CLD_EXITED)
        return { Ending::Exited, info.si_status, 0 };
    return { Ending::Signaled, -1, info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? info.si_status : 0 };
}

}

struct ChildProcess::State {
    State(pid_t pid, int pidfd, ProcessGroup group)
        : pid(pid)
        , pidfd(pidfd)
        , group(group)
    {
    }
    ~State()
    {
        for (int fd : { pidfd, exit_event }) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    State(State const&) = delete;
    State& operator=(State const&) = delete;

    pid_t const pid;
    int const pidfd;
    ProcessGroup const group;
    // False once waitid refused the pidfd; then the pid is asked.
    std::atomic<bool> pidfd_waitable { true };
    // Guards what follows; every signal and the reap are made under it.
    std::mutex mutex;
    bool reaped { false };
    ExitStatus status;
    // The errno of a query that found the status no longer ours.
    int lost { 0 };
    // Waits for the exit made without the lock. The reap frees the pid for reuse, so it waits for them to end
    // (they end at once after the exit): none can then wait on whoever holds the pid next.
    unsigned waits { 0 };
    std::condition_variable waits_ended;
    // Made at the first ask where there is no pidfd to poll; set at the exit, the reap or the loss.
    int exit_event { -1 };

    int query_locked(siginfo_t& info, int options) { return query(pid, pidfd, pidfd_waitable, info, options); }

    void exit_known_locked()
    {
        std::uint64_t one = 1;
        if (exit_event >= 0)
            (void)!::write(exit_event, &one, sizeof one);
    }

    void lose_locked(int error)
    {
        lost = error;
        exit_known_locked();
    }

    bool holds_exit_locked()
    {
        if (reaped || lost != 0)
            return false;
        siginfo_t info;
        if (int error = query_locked(info, WEXITED | WNOHANG | WNOWAIT)) {
            lose_locked(error);
            return false;
        }
        return true;
    }

    // Blocks until the child has exited, without taking the status; 0, or the errno of the loss.
    int wait_for_exit()
    {
        {
            std::lock_guard lock(mutex);
            if (reaped || lost != 0)
                return lost;
            ++waits;
        }
        siginfo_t info;
        int const error = query(pid, pidfd, pidfd_waitable, info, WEXITED | WNOWAIT);
        std::lock_guard lock(mutex);
        if (--waits == 0)
            waits_ended.notify_all();
        if (error != 0 && !reaped && lost == 0)
            lose_locked(error);
        return lost;
    }

    void kill()
    {
        std::lock_guard lock(mutex);
        if (!holds_exit_locked())
            return;
        // The group first, then the child itself: a child that left its group is not reached by killpg.
        if (group != ProcessGroup::Inherit)
            ::killpg(pid, SIGKILL);
        if (pidfd >= 0)
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        else
            ::kill(pid, SIGKILL);
    }

    ErrorOr<ExitStatus> reap()
    {
        // The exit is waited for without the lock (WNOWAIT takes nothing), so signals are not held up meanwhile.
        if (int error = wait_for_exit())
            return wait_failed(error);
        std::unique_lock lock(mutex);
        waits_ended.wait(lock, [this] { return waits == 0; });
        if (reaped)
            return status;
        if (lost != 0)
            return wait_failed(lost);
        // After the exit a supervised group still goes: nothing it started may outlive it or hold our pipes.
        if (group == ProcessGroup::Supervised)
            ::killpg(pid, SIGKILL);
        siginfo_t info;
        if (int error = query_locked(info, WEXITED)) {
            lose_locked(error);
            return wait_failed(error);
        }
        reaped = true;
        status = status_of(info);
        exit_known_locked();
        return status;
    }
};

ChildProcess::ChildProcess(pid_t pid, int pidfd, ProcessGroup group)
    : m_state(std::make_shared<State>(pid, pidfd, group))
{
}

ChildProcess::~ChildProcess()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->reaped || m_state->lost != 0)
            return;
    }
    m_state->kill();
    async::run_blocking([state = std::move(m_state)] { (void)state->reap(); });
}

pid_t ChildProcess::pid() const { return m_state->pid; }

ErrorOr<bool> ChildProcess::has_exited()
{
    auto& state = *m_state;
    std::lock_guard lock(state.mutex);
    if (state.reaped)
        return true;
    if (state.lost != 0)
        return wait_failed(state.lost);
    siginfo_t info;
    if (int error = state.query_locked(info, WEXITED | WNOHANG | WNOWAIT)) {
        state.lose_locked(error);
        return wait_failed(error);
    }
    return info.si_pid != 0;
}

bool ChildProcess::signal_group(int signal)
{
    auto& state = *m_state;
    std::lock_guard lock(state.mutex);
    if (state.group == ProcessGroup::Inherit || !state.holds_exit_locked())
        return false;
    return ::killpg(state.pid, signal) == 0;
}

void ChildProcess::kill() { m_state->kill(); }

int ChildProcess::exit_descriptor()
{
    if (m_state->pidfd >= 0)
        return m_state->pidfd;
    std::lock_guard lock(m_state->mutex);
    return exit_event_locked();
}

int ChildProcess::exit_event_locked()
{
    auto& state = *m_state;
    if (state.exit_event >= 0)
        return state.exit_event;
    state.exit_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state.exit_event < 0)
        return -1;
    if (state.reaped || state.lost != 0) {
        state.exit_known_locked();
        return state.exit_event;
    }
    async::run_blocking([state = m_state] {
        (void)state->wait_for_exit();
        std::lock_guard lock(state->mutex);
        state->exit_known_locked();
    });
    return state.exit_event;
}

// A descriptor for the caller alone that turns readable at the exit; -1 when the exit is known already or nothing
// can watch it. A duplicate of the pidfd would share its open file, whose flags the caller's library may change.
int ChildProcess::own_exit_descriptor()
{
    auto& state = *m_state;
    std::lock_guard lock(state.mutex);
    if (!state.holds_exit_locked())
        return -1;
    if (state.pidfd >= 0) {
        int own = open_pidfd(state.pid);
        if (own >= 0)
            return own;
    }
    // The event is non-blocking from its making: a duplicate's flags are already what a library sets.
    int const event = exit_event_locked();
    return event < 0 ? -1 : ::fcntl(event, F_DUPFD_CLOEXEC, 3);
}

async::Task<void> ChildProcess::exited()
{
    auto executor = co_await async::asio::this_coro::executor;
    int const watched = own_exit_descriptor();
    if (watched < 0)
        co_return;
    async::asio::posix::stream_descriptor descriptor(executor);
    boost::system::error_code error;
    descriptor.assign(watched, error);
    if (error) {
        ::close(watched);
        co_return;
    }
    co_await descriptor.async_wait(async::asio::posix::stream_descriptor::wait_read, async::use_tuple);
}

ErrorOr<ExitStatus> ChildProcess::reap() { return m_state->reap(); }

void ChildProcess::reap_when_exited(std::shared_ptr<ChildProcess> process)
{
    auto exited = process->has_exited();
    if (!exited || *exited) {
        (void)process->reap();
        return;
    }
    async::run_blocking([process = std::move(process)] { (void)process->reap(); });
}

int open_pidfd(pid_t pid)
{
    // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}
