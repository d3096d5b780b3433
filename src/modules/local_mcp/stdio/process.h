#pragma once
// A stdio tool server as a process tree: the command resolved through PATH and the tool directories, the
// child started by the spawn helper as the leader of its own process group, a shared `ProcessKiller` that signals
// that group at most once, and the process-wide registry `LIVE_CHILDREN` that the graceful exit drains.
//
// The child is the spawn helper's `ChildProcess`: every query, signal and reap goes through it, so the group is
// signalled only while the leader's exit is unreaped (the zombie keeps the group id), the group gets SIGKILL when
// the leader's exit is taken (helpers the server left behind die with it), and the leader is reaped once. Exits
// are awaited on the runtime (ChildProcess::exited), never polled.

#include "modules/local_mcp/stdio/launch.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/paths.h"
#include "shared/spawn.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestrin::modules::local_mcp::stdio::process {

namespace paths = shared::paths;

namespace asio = shared::async::asio;
using Pipe = asio::posix::stream_descriptor;

// Takes a child's process group at most once, for a signal; shared between the child, the registry and the
// supervisor. The signal itself goes through the child, which sends it only while the leader is unreaped.
class ProcessKiller {
public:
    enum class Then { StayArmed, Disarm };

    // Armed when the child is known and its id (the group's) is above 1.
    explicit ProcessKiller(std::shared_ptr<shared::process::ChildProcess>);

    // Sends `signal` to the group when armed and the leader is unreaped; whether it was sent.
    bool signal(int signal, Then);
    // Disarms: the leader is reaped, or about to be.
    void on_child_reaped();

private:
    std::mutex m_mutex;
    bool m_armed;
    pid_t m_pgid;
    std::shared_ptr<shared::process::ChildProcess> m_child;
};

// SIGKILL to the group the killer yields, when it yields one.
void kill_group(ProcessKiller&);

// Every child that is running or not yet accounted for, by registration number (never reused).
class LiveChildren {
public:
    std::uint64_t add(std::shared_ptr<ProcessKiller>);
    void remove(std::uint64_t registration);
    // Takes every entry out (the registry is left empty) and kills each group a killer still yields.
    void drain();
    std::size_t size();

private:
    std::mutex m_mutex;
    std::uint64_t m_next { 0 };
    std::map<std::uint64_t, std::shared_ptr<ProcessKiller>> m_children;
};

// The process-wide registry, created on first use and never destroyed.
LiveChildren& LIVE_CHILDREN();

// How long terminate() waits for the exit after each signal.
inline constexpr std::chrono::milliseconds kTerminateGrace { 250 };

// One started server. Its pipes are taken over by the session and the standard-error pump. Dropping a child that
// was not terminated ends its life: unregistered, its group killed, itself killed unless reaped, then reaped.
class SpawnedChild {
public:
    SpawnedChild(std::shared_ptr<shared::process::ChildProcess>, Pipe stdin_pipe, Pipe stdout_pipe, Pipe stderr_pipe,
        std::shared_ptr<ProcessKiller>, std::uint64_t registration);
    ~SpawnedChild();
    SpawnedChild(SpawnedChild const&) = delete;
    SpawnedChild& operator=(SpawnedChild const&) = delete;

    pid_t pid() const { return m_process->pid(); }
    std::shared_ptr<shared::process::ChildProcess> const& process() const { return m_process; }
    std::shared_ptr<ProcessKiller> const& killer() const { return m_killer; }
    std::uint64_t registration() const { return m_registration; }

    // Each pipe can be taken once; later calls give nothing.
    std::optional<Pipe> take_stdin();
    std::optional<Pipe> take_stdout();
    std::optional<Pipe> take_stderr();

    // Whether the child has exited, without waiting. An exit is handled at once: the group is killed, the child
    // reaped and unregistered. A failing check counts as gone.
    bool try_has_exited();
    void unregister_once();
    // SIGTERM to the group, up to `grace` for the exit, SIGKILL to the group (and to the child when it did not
    // exit) and up to `grace` again, then the child is reaped (on the blocking pool when it has not exited yet).
    // Never fails.
    shared::async::Task<void> terminate(std::chrono::milliseconds grace = kTerminateGrace);

private:
    // Whether the child exited within `limit`.
    shared::async::Task<bool> wait_for_exit(std::chrono::milliseconds limit);

    std::shared_ptr<shared::process::ChildProcess> m_process;
    std::optional<Pipe> m_stdin;
    std::optional<Pipe> m_stdout;
    std::optional<Pipe> m_stderr;
    std::shared_ptr<ProcessKiller> m_killer;
    std::uint64_t m_registration;
    std::mutex m_mutex; // guards the flags below
    bool m_unregistered { false };
    bool m_terminated { false };
};

// The directories searched for a bare command: PATH's entries, then the tool directories, each once.
paths::PathList executable_search_dirs(paths::Context const& = paths::process_context());
// True when the text holds "/" or "\".
bool has_path_separator(std::string_view);
// A regular file (following links) with at least one execute bit.
bool is_executable_file(std::filesystem::path const&);
// The executable's path (a relative path command is made absolute against the current directory), or
// "stdio_invalid_command" / "stdio_command_not_found".
ErrorOr<std::filesystem::path> resolve_executable(std::string_view command, paths::Context const& = paths::process_context());
// Starts the executable as the leader of a new group, with pipes, the tool PATH and the launch's variables over
// the inherited environment, in the home directory (else the temporary one, else ours). "stdio_spawn_failed".
ErrorOr<std::unique_ptr<SpawnedChild>> spawn_process_tree(asio::any_io_executor, std::filesystem::path const& executable,
    std::vector<std::string> const& args, Environment const& env, paths::Context const& = paths::process_context());

}
