#include "shared/child_process.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace kestrin::shared::process {

namespace {

Error system_error(std::string code, int error) { return Error::with_code(std::move(code), std::strerror(error)); }

// Owns a descriptor that a blocking-pool job takes along.
class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&&) = delete;

    int get() const { return m_fd; }

private:
    int m_fd;
};

}

namespace {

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

ChildProcess::ChildProcess(pid_t pid, int pidfd, ProcessGroup group)
    : m_pid(pid)
    , m_pidfd(pidfd)
    , m_group(group)
{
}

ChildProcess::~ChildProcess()
{
    if (m_exit_event >= 0)
        ::close(m_exit_event);
    bool reaped = false;
    {
        std::lock_guard lock(m_mutex);
        reaped = m_reaped || m_lost != 0;
    }
    if (reaped) {
        if (m_pidfd >= 0)
            ::close(m_pidfd);
        return;
    }
    kill();
    // The job is the child's last owner: the pidfd goes with it.
    async::run_blocking([pid = m_pid, pidfd = Fd(m_pidfd), waitable = m_pidfd_waitable.load()] {
        std::atomic<bool> through_pidfd { waitable };
        siginfo_t info;
        (void)query(pid, pidfd.get(), through_pidfd, info, WEXITED);
    });
}

int ChildProcess::query_locked(siginfo_t& info, int options) { return query(m_pid, m_pidfd, m_pidfd_waitable, info, options); }

bool ChildProcess::holds_exit_locked()
{
    if (m_reaped || m_lost != 0)
        return false;
    siginfo_t info;
    if (int error = query_locked(info, WEXITED | WNOHANG | WNOWAIT)) {
        m_lost = error;
        return false;
    }
    return true;
}

ErrorOr<bool> ChildProcess::has_exited()
{
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return true;
    if (m_lost != 0)
        return system_error("wait_failed", m_lost);
    siginfo_t info;
    if (int error = query_locked(info, WEXITED | WNOHANG | WNOWAIT)) {
        m_lost = error;
        return system_error("wait_failed", error);
    }
    return info.si_pid != 0;
}

bool ChildProcess::signal_group(int signal)
{
    std::lock_guard lock(m_mutex);
    if (m_group == ProcessGroup::Inherit || !holds_exit_locked())
        return false;
    return ::killpg(m_pid, signal) == 0;
}

void ChildProcess::kill()
{
    std::lock_guard lock(m_mutex);
    if (!holds_exit_locked())
        return;
    // The group first, then the child itself: a child that left its group is not reached by killpg.
    if (m_group != ProcessGroup::Inherit)
        ::killpg(m_pid, SIGKILL);
    if (m_pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
    else
        ::kill(m_pid, SIGKILL);
}

int ChildProcess::exit_descriptor()
{
    if (m_pidfd >= 0)
        return m_pidfd;
    std::lock_guard lock(m_mutex);
    if (m_exit_event >= 0)
        return m_exit_event;
    m_exit_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_exit_event < 0)
        return -1;
    // Without a pidfd, a blocking-pool job waits for the exit (without taking it) and then sets the event. A
    // duplicate of the event outlives us if the job does.
    Fd event(::fcntl(m_exit_event, F_DUPFD_CLOEXEC, 3));
    async::run_blocking([pid = m_pid, event = std::move(event)] {
        siginfo_t info {};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) { }
        std::uint64_t one = 1;
        if (event.get() >= 0)
            (void)!::write(event.get(), &one, sizeof one);
    });
    return m_exit_event;
}

async::Task<void> ChildProcess::exited()
{
    auto executor = co_await async::asio::this_coro::executor;
    int const exit = exit_descriptor();
    int const watched = exit < 0 ? -1 : ::fcntl(exit, F_DUPFD_CLOEXEC, 3);
    async::asio::posix::stream_descriptor descriptor(executor);
    boost::system::error_code error;
    if (watched >= 0)
        descriptor.assign(watched, error);
    if (watched < 0 || error) {
        if (watched >= 0)
            ::close(watched);
        co_return;
    }
    co_await descriptor.async_wait(async::asio::posix::stream_descriptor::wait_read, async::use_tuple);
}

ErrorOr<ExitStatus> ChildProcess::reap()
{
    // The exit is waited for without the lock (WNOWAIT takes nothing), so signals are not held up meanwhile.
    siginfo_t info;
    {
        std::lock_guard lock(m_mutex);
        if (m_reaped)
            return m_status;
        if (m_lost != 0)
            return system_error("wait_failed", m_lost);
    }
    int error = query(m_pid, m_pidfd, m_pidfd_waitable, info, WEXITED | WNOWAIT);
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return m_status;
    if (error == 0 && m_lost == 0) {
        // After the exit a supervised group still goes: nothing it started may outlive it or hold our pipes.
        if (m_group == ProcessGroup::Supervised)
            ::killpg(m_pid, SIGKILL);
        error = query_locked(info, WEXITED);
    }
    if (m_lost != 0)
        error = m_lost;
    if (error != 0) {
        m_lost = error;
        return system_error("wait_failed", error);
    }
    m_reaped = true;
    m_status = status_of(info);
    return m_status;
}

void ChildProcess::reap_when_exited(std::shared_ptr<ChildProcess> process)
{
    auto exited = process->has_exited();
    if (!exited || *exited) {
        (void)process->reap();
        return;
    }
    async::run_blocking([process = std::move(process)] { (void)process->reap(); });
}

}
