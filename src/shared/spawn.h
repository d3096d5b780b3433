#pragma once
// The one way this program starts a child: argv only (no shell), an explicit environment and working directory,
// stdin from /dev/null or a pipe, stdout and stderr read concurrently with byte caps, optionally its own process
// group, a deadline and cancellation. Ending a child: detect its exit with waitid(WNOWAIT), kill the whole group
// with SIGKILL, reap it, then join the readers, so a grandchild that holds a pipe cannot hang us.
// Every descriptor above 2 is closed in the child.

#include "shared/error.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestrin::shared::process {

enum class Stdin { Null, Pipe };
enum class ProcessGroup { Inherit, Own };
// Inherit hands the child our own stdout and stderr (nothing is captured), for children that may outlive us.
enum class OutputStreams { Capture, Inherit };
enum class OverCap { Drop, Kill };

struct Command {
    // argv[0] is the program; a name without "/" is looked up in `environment`'s PATH (or the process's PATH).
    std::vector<std::string> argv;
    // The whole environment of the child; nothing means the process's own environment.
    std::optional<std::map<std::string, std::string>> environment;
    std::optional<std::filesystem::path> working_directory;
    Stdin stdin_mode { Stdin::Null };
    // Written to the child's stdin (then closed) when stdin_mode is Pipe and the child is run with `run`.
    std::string stdin_data;
    ProcessGroup group { ProcessGroup::Own };
    OutputStreams output { OutputStreams::Capture };
    // Bytes kept of each stream; the rest is read and dropped, or with `OverCap::Kill` the child (and its group)
    // is killed once a stream passes its cap.
    std::size_t stdout_cap { 16 * 1024 * 1024 };
    std::size_t stderr_cap { 1024 * 1024 };
    OverCap over_cap { OverCap::Drop };
    // Absolute deadline; past it the child (and its group) is killed.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Polled while waiting; when it turns true the child (and its group) is killed.
    std::shared_ptr<std::atomic<bool>> cancel;
};

enum class Ending { Exited, Signaled, TimedOut, Cancelled };

// How a reader of a child's stream ended: the stream closed, reading stopped after the child was reaped while
// some other process still held the pipe open, or a read failed.
enum class StreamEnd { EndOfFile, Stopped, ReadError };

struct Output {
    Ending ending { Ending::Exited };
    int exit_code { -1 };   // when Exited
    int signal { 0 };       // when Signaled (or the SIGKILL of a time-out or cancel)
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool stdout_truncated { false };
    bool stderr_truncated { false };

    bool success() const { return ending == Ending::Exited && exit_code == 0; }
};

// Runs the command to its end (or deadline/cancel). Fails only when the child cannot be started; the error
// message is the system's error text (strerror), code "spawn_failed" (or "not_found" when the program is missing).
ErrorOr<Output> run(Command const&);

// A running child for streaming use: the caller reads lines from stdout as they come and may write to stdin.
class Child {
public:
    ~Child(); // kills the group (when Own) and reaps, if still running
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    static ErrorOr<std::unique_ptr<Child>> start(Command const&);

    pid_t pid() const;
    // Write end of stdin (-1 unless Stdin::Pipe); close_stdin() closes it.
    int stdin_fd() const;
    void close_stdin();
    // Writes `bytes` to stdin on a helper thread, then closes it; a child that stops reading ends the write
    // quietly. Call once, instead of using stdin_fd(). Writers of stdin_fd() should ignore SIGPIPE themselves.
    void write_stdin(std::string bytes);
    // Writes `bytes` to stdin on the calling thread, then closes it; an error (code "write_failed", the system's
    // text) when the child stops reading, for instance because it has exited. Blocks while the pipe is full.
    ErrorOr<void> write_stdin_now(std::string_view bytes);
    // Calls `on_line` for each stdout line (without "\n"), on a reader thread, until EOF. Call once, before wait().
    void read_stdout_lines(std::function<void(std::string_view)> on_line);
    // Stderr is collected up to the cap (or passed line by line to `on_line` when given). Call once, before wait().
    void read_stderr(std::function<void(std::string_view)> on_line = {});
    // Raw forms of the two readers: `on_chunk` gets the bytes as they arrive, then `on_end` is called once, on
    // the reader thread. Nothing is kept for Output. Call once per stream, before wait().
    void read_stdout_chunks(std::function<void(std::string_view)> on_chunk, std::function<void(StreamEnd)> on_end);
    void read_stderr_chunks(std::function<void(std::string_view)> on_chunk, std::function<void(StreamEnd)> on_end);
    // Whether the child has exited, without blocking and without reaping it (wait() still does that); an error
    // (code "wait_failed") when the query fails. For callers that run their own polling loop.
    ErrorOr<bool> has_exited();
    // Kills the child's whole group (or the child alone when it shares ours) with SIGKILL.
    void kill();
    // Waits for the exit (honouring deadline and cancel), kills the group, reaps, joins the readers.
    Output wait();

private:
    struct State;
    explicit Child(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

// A child started for asynchronous use: no reader threads and no waiting. The caller owns the descriptors (all
// close-on-exec; it may wrap them in its own stream objects after taking them out) and reaps the child itself
// through `pid` or `pidfd`; nothing else in the program waits for it.
struct StartedChild {
    StartedChild() = default;
    StartedChild(StartedChild&&) noexcept;
    StartedChild& operator=(StartedChild&&) = delete;
    ~StartedChild(); // closes the descriptors still held; the child is left alone

    pid_t pid { -1 };
    int pidfd { -1 }; // -1 where the kernel gives none
    int stdin_write { -1 };
    int stdout_read { -1 };
    int stderr_read { -1 };
};

// Starts the command with its three standard streams on pipes; `stdin_mode`, `output`, the caps, the deadline
// and the cancel flag are not looked at. Fails as `run` does.
ErrorOr<StartedChild> start_async(Command const&);

// Looks `name` up in the PATH text (":"-separated); a name with "/" is returned as is when executable.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_text);

}
