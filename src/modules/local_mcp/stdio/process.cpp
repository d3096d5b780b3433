#include "modules/local_mcp/stdio/process.h"

#include "shared/env.h"
#include "shared/spawn.h"
#include "shared/text.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrin::modules::local_mcp::stdio::process {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kGraceful = 250ms;
constexpr auto kExitPoll = 5ms;

// Blocks until the killed child is gone, on the blocking pool: a process that takes a while to die (a core
// dump, say) must not hold up the runtime's threads.
void reap_in_background(pid_t pid)
{
    shared::async::run_blocking([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    });
}

Environment inherited_environment()
{
    return shared::env::process_variables();
}

fs::path working_directory_for(paths::Context const& context)
{
    std::error_code error;
    if (context.home)
        return fs::is_directory(*context.home, error) ? *context.home : fs::current_path(error);
    auto temporary = fs::temp_directory_path(error);
    if (!error && fs::is_directory(temporary, error))
        return temporary;
    return fs::current_path(error);
}

Error spawn_failed() { return launch_error("stdio_spawn_failed"); }

}

ProcessKiller::ProcessKiller(pid_t pgid)
    : m_armed(pgid > 1)
    , m_pgid(pgid)
{
}

bool ProcessKiller::signal(int signal, Then then)
{
    std::lock_guard lock(m_mutex);
    bool const armed = then == Then::Disarm ? std::exchange(m_armed, false) : m_armed;
    if (!armed || m_pgid <= 1)
        return false;
    ::killpg(m_pgid, signal);
    return true;
}

void ProcessKiller::on_child_reaped()
{
    std::lock_guard lock(m_mutex);
    m_armed = false;
}

void kill_group(ProcessKiller& killer) { (void)killer.signal(SIGKILL, ProcessKiller::Then::Disarm); }

std::uint64_t LiveChildren::add(std::shared_ptr<ProcessKiller> killer)
{
    std::lock_guard lock(m_mutex);
    auto registration = m_next++;
    m_children.emplace(registration, std::move(killer));
    return registration;
}

void LiveChildren::remove(std::uint64_t registration)
{
    std::lock_guard lock(m_mutex);
    m_children.erase(registration);
}

void LiveChildren::drain()
{
    std::map<std::uint64_t, std::shared_ptr<ProcessKiller>> taken;
    {
        std::lock_guard lock(m_mutex);
        taken.swap(m_children);
    }
    for (auto& [registration, killer] : taken)
        kill_group(*killer);
}

std::size_t LiveChildren::size()
{
    std::lock_guard lock(m_mutex);
    return m_children.size();
}

LiveChildren& LIVE_CHILDREN()
{
    // Never destroyed: the exit may drain it from a pool thread while static objects are torn down.
    static auto* registry = new LiveChildren;
    return *registry;
}

SpawnedChild::SpawnedChild(asio::any_io_executor executor, pid_t pid, int pidfd, Pipe stdin_pipe, Pipe stdout_pipe, Pipe stderr_pipe,
    std::shared_ptr<ProcessKiller> killer, std::uint64_t registration)
    : m_executor(std::move(executor))
    , m_pid(pid)
    , m_pidfd(pidfd)
    , m_stdin(std::move(stdin_pipe))
    , m_stdout(std::move(stdout_pipe))
    , m_stderr(std::move(stderr_pipe))
    , m_killer(std::move(killer))
    , m_registration(registration)
{
}

SpawnedChild::~SpawnedChild()
{
    unregister_once();
    bool reaped = false;
    {
        std::lock_guard lock(m_mutex);
        reaped = m_reaped;
    }
    if (!reaped) {
        switch (check_exit()) {
        case Exit::Exited:
            finish_exited();
            break;
        case Exit::Running: {
            kill_group(*m_killer);
            kill_child();
            std::lock_guard lock(m_mutex);
            m_reaped = true;
            reap_in_background(m_pid);
            break;
        }
        case Exit::Gone:
            break;
        }
    }
    m_killer->on_child_reaped();
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

std::optional<Pipe> SpawnedChild::take_stdin() { return std::exchange(m_stdin, std::nullopt); }
std::optional<Pipe> SpawnedChild::take_stdout() { return std::exchange(m_stdout, std::nullopt); }
std::optional<Pipe> SpawnedChild::take_stderr() { return std::exchange(m_stderr, std::nullopt); }

SpawnedChild::Exit SpawnedChild::check_exit()
{
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return Exit::Gone;
    for (;;) {
        siginfo_t info {};
        if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == m_pid ? Exit::Exited : Exit::Running;
        if (errno != EINTR)
            return Exit::Gone;
    }
}

void SpawnedChild::finish_exited()
{
    // The zombie still holds the group id, so the group cannot have been reused.
    kill_group(*m_killer);
    {
        std::lock_guard lock(m_mutex);
        if (!m_reaped) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
            m_reaped = true;
        }
    }
    m_killer->on_child_reaped();
}

void SpawnedChild::kill_child()
{
    std::lock_guard lock(m_mutex);
    if (m_reaped)
        return;
    if (m_pidfd >= 0)
        ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
    else
        ::kill(m_pid, SIGKILL);
}

bool SpawnedChild::try_has_exited()
{
    switch (check_exit()) {
    case Exit::Running:
        return false;
    case Exit::Exited:
        finish_exited();
        break;
    case Exit::Gone: {
        // Already reaped, or the query failed: nothing may be signalled through the pid any more.
        std::lock_guard lock(m_mutex);
        m_reaped = true;
    }
        m_killer->on_child_reaped();
        break;
    }
    unregister_once();
    return true;
}

void SpawnedChild::unregister_once()
{
    {
        std::lock_guard lock(m_mutex);
        if (std::exchange(m_unregistered, true))
            return;
    }
    LIVE_CHILDREN().remove(m_registration);
}

shared::async::Task<bool> SpawnedChild::wait_for_exit(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (check_exit() != Exit::Running)
            co_return true;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;
        shared::async::Timer timer(m_executor, kExitPoll);
        co_await timer.async_wait();
    }
}

shared::async::Task<void> SpawnedChild::terminate()
{
    unregister_once();
    bool exited = false;
    if (m_killer->signal(SIGTERM, ProcessKiller::Then::StayArmed)) {
        exited = co_await wait_for_exit(kGraceful);
        // Whatever the wait gave: helpers the server started must not outlive it. Nothing is sent when whoever
        // reaped the leader meanwhile (killing the group first) disarmed the killer.
        kill_group(*m_killer);
        if (!exited) {
            kill_child();
            exited = co_await wait_for_exit(kGraceful);
        }
    } else {
        kill_child();
        exited = co_await wait_for_exit(kGraceful);
    }
    m_killer->on_child_reaped();
    {
        std::lock_guard lock(m_mutex);
        if (!m_reaped) {
            int status = 0;
            if (exited) {
                while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
            } else {
                reap_in_background(m_pid);
            }
            m_reaped = true;
        }
    }
}

paths::PathList executable_search_dirs(paths::Context const& context)
{
    paths::PathList dirs;
    if (auto path = context.environment.raw("PATH")) {
        for (auto entry : shared::text::split(*path, ':')) {
            if (!entry.empty())
                paths::push_unique_path(dirs, fs::path(entry));
        }
    }
    for (auto const& candidate : paths::tool_path_candidates(context))
        paths::push_unique_path(dirs, candidate);
    return dirs;
}

bool has_path_separator(std::string_view command) { return command.find_first_of("/\\") != std::string_view::npos; }

bool is_executable_file(fs::path const& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

ErrorOr<fs::path> resolve_executable(std::string_view command, paths::Context const& context)
{
    auto trimmed = shared::text::trim(command);
    if (trimmed.empty())
        return launch_error("stdio_invalid_command");
    std::error_code error;
    if (has_path_separator(trimmed)) {
        // Relative to our directory now, not to the home directory the child later runs in.
        auto path = fs::absolute(fs::path(trimmed), error);
        if (error || !is_executable_file(path))
            return launch_error("stdio_command_not_found");
        return path;
    }
    for (auto const& dir : executable_search_dirs(context)) {
        if (!fs::is_directory(dir, error))
            continue;
        auto candidate = dir / fs::path(trimmed);
        if (is_executable_file(candidate))
            return fs::absolute(candidate, error);
    }
    return launch_error("stdio_command_not_found");
}

ErrorOr<std::unique_ptr<SpawnedChild>> spawn_process_tree(asio::any_io_executor executor, fs::path const& executable,
    std::vector<std::string> const& args, Environment const& env, paths::Context const& context)
{
    // A server that dies while we write to it must cost that write an error, not end this program.
    static std::once_flag ignore_broken_pipes;
    std::call_once(ignore_broken_pipes, [] { ::signal(SIGPIPE, SIG_IGN); });

    std::vector<std::string> argv { executable.native() };
    argv.insert(argv.end(), args.begin(), args.end());
    // The caller reads both pipes itself.
    shared::process::Command command(std::move(argv), shared::process::ProcessGroup::Supervised, shared::process::StreamPolicy::read_by_caller(),
        shared::process::StreamPolicy::read_by_caller());
    auto environment = inherited_environment();
    if (auto path = paths::augmented_path(context))
        environment["PATH"] = *path;
    for (auto const& [name, value] : env)
        environment[name] = value;
    command.environment = std::move(environment);
    command.working_directory = working_directory_for(context);

    auto started = shared::process::start_async(command);
    if (!started)
        return spawn_failed();
    auto killer = std::make_shared<ProcessKiller>(started->pid);
    if (started->stdin_write < 0 || started->stdout_read < 0 || started->stderr_read < 0) {
        kill_group(*killer);
        ::kill(started->pid, SIGKILL);
        reap_in_background(started->pid);
        return spawn_failed();
    }
    int pidfd = std::exchange(started->pidfd, -1);
    Pipe stdin_pipe(executor, std::exchange(started->stdin_write, -1));
    Pipe stdout_pipe(executor, std::exchange(started->stdout_read, -1));
    Pipe stderr_pipe(executor, std::exchange(started->stderr_read, -1));
    auto registration = LIVE_CHILDREN().add(killer);
    return std::make_unique<SpawnedChild>(executor, started->pid, pidfd, std::move(stdin_pipe), std::move(stdout_pipe),
        std::move(stderr_pipe), std::move(killer), registration);
}

}
