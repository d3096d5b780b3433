#pragma once
// A stdio tool server as a process tree: the command resolved through PATH and the tool directories, the
// child started as the leader of its own process group, a shared `ProcessKiller` that signals that group at
// most once, and the process-wide registry `LIVE_CHILDREN` that the graceful exit drains.
//
// A child's exit is always observed without reaping it (waitid with WNOWAIT): the zombie leader keeps the group
// id, the group gets SIGKILL through the killer (helpers the server left behind die with it), and only then is
// the leader reaped. A child is reaped only through its own pid; nothing here waits for "any child". Every group
// signal goes out under the killer's lock while it is armed, and whoever reaps the leader disarms it first, so
// no signal can reach a group id that was freed by the reap.

#include "modules/local_mcp/stdio/launch.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/paths.h"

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

// Signals a child's process group while its leader is unreaped, and kills it at most once; shared between the
// child, the registry and the supervisor.
class ProcessKiller {
public:
    enum class Then { StayArmed, Disarm };

    explicit ProcessKiller(pid_t pgid);

    // Sends `signal` to the group, under the lock, when armed (and its id is above 1); whether it was sent.
    bool signal(int signal, Then);
    // Disarms: the leader is about to be reaped (or is gone), and its group id may then be reused.
    void on_child_reaped();

private:
    std::mutex m_mutex;
    bool m_armed;
    pid_t m_pgid;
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

// One started server. Its pipes are taken over by the session and the standard-error pump. Dropping a child that
// was not terminated ends its life: unregistered, its group killed, itself killed unless reaped, then reaped.
class SpawnedChild {
public:
    SpawnedChild(asio::any_io_executor, pid_t pid, int pidfd, Pipe stdin_pipe, Pipe stdout_pipe, Pipe stderr_pipe,
        std::shared_ptr<ProcessKiller>, std::uint64_t registration);
    ~SpawnedChild();
    SpawnedChild(SpawnedChild const&) = delete;
    SpawnedChild& operator=(SpawnedChild const&) = delete;

    pid_t pid() const { return m_pid; }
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
    // SIGTERM to the group, up to 250 ms for the exit, SIGKILL to the group (and to the child when it did not
    // exit), then the child is reaped. Never fails.
    shared::async::Task<void> terminate();

private:
    enum class Exit { Running, Exited, Gone };
    Exit check_exit();
    // After an exit was observed: the group through the killer, then the reap.
    void finish_exited();
    void kill_child();
    shared::async::Task<bool> wait_for_exit(std::chrono::milliseconds);
    // Reaps in the background once the child has been killed but has not yet exited.
    void reap_later();

    asio::any_io_executor m_executor;
    pid_t m_pid;
    int m_pidfd;
    std::optional<Pipe> m_stdin;
    std::optional<Pipe> m_stdout;
    std::optional<Pipe> m_stderr;
    std::shared_ptr<ProcessKiller> m_killer;
    std::uint64_t m_registration;
    std::mutex m_mutex; // guards the flags below
    bool m_unregistered { false };
    bool m_reaped { false };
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
