#include "modules/local_mcp/stdio/process.h"

#include "shared/env.h"
#include "shared/spawn.h"
#include "shared/text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <csignal>
#include <sys/stat.h>

namespace kestrin::modules::local_mcp::stdio::process {

namespace {

namespace fs = std::filesystem;

using shared::process::ChildProcess;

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

ProcessKiller::ProcessKiller(std::shared_ptr<ChildProcess> child)
    : m_pgid(child ? child->pid() : 0)
    , m_child(std::move(child))
{
    m_armed = m_pgid > 1;
}

bool ProcessKiller::signal(int signal, Then then)
{
    {
        std::lock_guard lock(m_mutex);
        bool const armed = then == Then::Disarm ? std::exchange(m_armed, false) : m_armed;
        if (!armed || m_pgid <= 1)
            return false;
    }
    return m_child->signal_group(signal);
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

SpawnedChild::SpawnedChild(std::shared_ptr<ChildProcess> process, Pipe stdin_pipe, Pipe stdout_pipe, Pipe stderr_pipe,
    std::shared_ptr<ProcessKiller> killer, std::uint64_t registration)
    : m_process(std::move(process))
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
    {
        std::lock_guard lock(m_mutex);
        if (m_terminated)
            return;
    }
    kill_group(*m_killer);
    m_process->kill();
    // A process that takes a while to die (a core dump, say) is reaped on the blocking pool.
    ChildProcess::reap_when_exited(m_process);
    m_killer->on_child_reaped();
}

std::optional<Pipe> SpawnedChild::take_stdin() { return std::exchange(m_stdin, std::nullopt); }
std::optional<Pipe> SpawnedChild::take_stdout() { return std::exchange(m_stdout, std::nullopt); }
std::optional<Pipe> SpawnedChild::take_stderr() { return std::exchange(m_stderr, std::nullopt); }

bool SpawnedChild::try_has_exited()
{
    auto exited = m_process->has_exited();
    if (exited && !*exited)
        return false;
    // The reap kills the group first; a failed check leaves nothing that may be signalled.
    if (exited)
        (void)m_process->reap();
    m_killer->on_child_reaped();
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
    using namespace asio::experimental::awaitable_operators;
    shared::async::Timer timer(co_await asio::this_coro::executor, limit);
    co_await (m_process->exited() || timer.async_wait());
    auto exited = m_process->has_exited();
    co_return !exited || *exited;
}

shared::async::Task<void> SpawnedChild::terminate(std::chrono::milliseconds grace)
{
    unregister_once();
    if (m_killer->signal(SIGTERM, ProcessKiller::Then::StayArmed)) {
        bool const exited = co_await wait_for_exit(grace);
        // Whatever the wait gave: helpers the server started must not outlive it.
        kill_group(*m_killer);
        if (!exited) {
            m_process->kill();
            co_await wait_for_exit(grace);
        }
    } else {
        m_process->kill();
        co_await wait_for_exit(grace);
    }
    m_killer->on_child_reaped();
    ChildProcess::reap_when_exited(m_process);
    std::lock_guard lock(m_mutex);
    m_terminated = true;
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
    auto process = started->process;
    auto killer = std::make_shared<ProcessKiller>(process);
    if (started->stdin_write < 0 || started->stdout_read < 0 || started->stderr_read < 0) {
        kill_group(*killer);
        process->kill();
        ChildProcess::reap_when_exited(process);
        return spawn_failed();
    }
    Pipe stdin_pipe(executor, std::exchange(started->stdin_write, -1));
    Pipe stdout_pipe(executor, std::exchange(started->stdout_read, -1));
    Pipe stderr_pipe(executor, std::exchange(started->stderr_read, -1));
    auto registration = LIVE_CHILDREN().add(killer);
    return std::make_unique<SpawnedChild>(std::move(process), std::move(stdin_pipe), std::move(stdout_pipe), std::move(stderr_pipe),
        std::move(killer), registration);
}

}
