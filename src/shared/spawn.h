#pragma once
// The one way this program starts a child: argv only (no shell), an explicit environment and working directory,
// stdin from /dev/null or a pipe, stdout and stderr each with its own policy (kept head or tail under a cap,
// killed past it, read by the caller, /dev/null or ours), optionally its own process group, a deadline and
// cancellation. Ending a child: detect its exit with waitid(WNOWAIT), kill the whole group and the child itself
// with SIGKILL, reap it, then join the readers, so a grandchild that holds a pipe cannot hang us. Whether the
// group also goes after a normal exit is the caller's choice. Write and read failures come back to the caller.
// Every descriptor above 2 is closed in the child.
//
// Every child, streamed or asynchronous, is a `ChildProcess` (shared/child_process.h), which holds the one rule for
// signals and waits. A reader whose consumer throws kills the child and its group, keeps draining the pipe and ends
// the stream as a read failure.

#include "shared/child_process.h"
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

// What is done with one output stream of the child; each stream states its own. A cap is a byte count; for the
// line readers (read_stdout_lines, read_stderr with a callback) it is the cap of each line.
class StreamPolicy {
public:
    enum class Kind { NullDevice, Inherit, KeepHead, KeepTail, KillPast, ReadByCaller };

    // Connected to /dev/null: nothing is read.
    static StreamPolicy null_device() { return { Kind::NullDevice, 0 }; }
    // Our own stream, for a child that may outlive us.
    static StreamPolicy inherit() { return { Kind::Inherit, 0 }; }
    // The first `cap` bytes are kept; the rest is read and dropped, and the output says it was cut.
    static StreamPolicy keep_head(std::size_t cap) { return { Kind::KeepHead, cap }; }
    // The last `cap` bytes are kept, for a text whose end says why the child failed.
    static StreamPolicy keep_tail(std::size_t cap) { return { Kind::KeepTail, cap }; }
    // The first `cap` bytes are kept; one byte more kills the child (and its group), and the output says it was cut.
    static StreamPolicy kill_past(std::size_t cap) { return { Kind::KillPast, cap }; }
    // A pipe the caller reads itself with read_stdout_chunks/read_stderr_chunks; nothing is kept for Output
    // (a stream left unclaimed is read and dropped by wait(), so the child never blocks on it).
    static StreamPolicy read_by_caller() { return { Kind::ReadByCaller, kCallerLineCap }; }

    Kind kind() const { return m_kind; }
    std::size_t cap() const { return m_cap; }
    bool is_pipe() const { return m_kind != Kind::NullDevice && m_kind != Kind::Inherit; }

private:
    // The line cap of a line reader on a stream the caller reads.
    static constexpr std::size_t kCallerLineCap = 1024 * 1024;

    StreamPolicy(Kind kind, std::size_t cap)
        : m_kind(kind)
        , m_cap(cap)
    {
    }

    Kind m_kind;
    std::size_t m_cap;
};

struct Command {
    // The choices every caller states: the group's fate and what becomes of each output stream.
    Command(std::vector<std::string> argv, ProcessGroup group, StreamPolicy stdout_policy, StreamPolicy stderr_policy)
        : argv(std::move(argv))
        , group(group)
        , stdout_policy(stdout_policy)
        , stderr_policy(stderr_policy)
    {
    }

    // argv[0] is the program; a name without "/" is looked up in `environment`'s PATH (or the process's PATH).
    std::vector<std::string> argv;
    // The whole environment of the child; nothing means the process's own environment.
    std::optional<std::map<std::string, std::string>> environment;
    std::optional<std::filesystem::path> working_directory;
    Stdin stdin_mode { Stdin::Null };
    // Written to the child's stdin (then closed) when stdin_mode is Pipe and the child is run with `run`.
    std::string stdin_data;
    ProcessGroup group;
    StreamPolicy stdout_policy;
    StreamPolicy stderr_policy;
    // Absolute deadline; past it the child (and its group) is killed.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Polled while waiting; when it turns true the child (and its group) is killed.
    std::shared_ptr<std::atomic<bool>> cancel;
};

// How a reader of a child's stream ended: the stream closed, reading stopped after the child was reaped while a
// process it started still held the pipe open (children are started so that no other child can hold it), or a
// read failed.
enum class StreamEnd { EndOfFile, Stopped, ReadError };

struct Output {
    Ending ending { Ending::Exited };
    int exit_code { -1 };   // when Exited
    int signal { 0 };       // when Signaled (or the SIGKILL of a time-out or cancel)
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool stdout_truncated { false };
    bool stderr_truncated { false };
    // How the captured streams ended (EndOfFile for a stream that was not captured). A stream that could not be
    // read (a read error, or no thread to read it) is ReadError, and the child was killed.
    StreamEnd stdout_end { StreamEnd::EndOfFile };
    StreamEnd stderr_end { StreamEnd::EndOfFile };
    // Why `stdin_data` could not be written whole (code "write_failed", the system's text); none when it was.
    std::optional<Error> stdin_failure;
    // Why the exit status could not be taken (code "wait_failed", the system's text), when `ending` is WaitFailed.
    std::optional<Error> wait_failure;

    bool success() const { return ending == Ending::Exited && exit_code == 0; }
    // The first of: a read failure of stdout, of stderr (code "read_failed"), the stdin write failure; none when
    // every stream was written and read whole.
    std::optional<Error> stream_failure() const;
};

// Runs the command to its end (or deadline/cancel). Fails only when the child cannot be started; the error
// message is the system's error text (strerror), code "spawn_failed" (or "not_found" when the program is missing).
// A failed stdin write or stream read comes back in the Output (stream_failure()).
ErrorOr<Output> run(Command const&);

// A running child for streaming use: the caller reads lines from stdout as they come and may write to stdin.
class Child {
public:
    ~Child(); // kills the child (and its group, when it has one) and reaps, if still running
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    static ErrorOr<std::unique_ptr<Child>> start(Command const&);

    pid_t pid() const;
    // Write end of stdin (-1 unless Stdin::Pipe); close_stdin() closes it.
    int stdin_fd() const;
    void close_stdin();
    // Writes `bytes` to stdin on a helper thread, then closes it; a failure (a child that stopped reading) is
    // reported by wait() in Output::stdin_failure. Call once, instead of using stdin_fd(). Writers of stdin_fd()
    // should ignore SIGPIPE themselves.
    void write_stdin(std::string bytes);
    // Writes `bytes` to stdin on the calling thread, then closes it; an error (code "write_failed", the system's
    // text) when the child stops reading, for instance because it has exited. Blocks while the pipe is full.
    ErrorOr<void> write_stdin_now(std::string_view bytes);
    // Calls `on_line` for each stdout line (without "\n", cut at the policy's cap), on a reader thread, until EOF.
    // Call once, before wait(). A callback that throws is not called again (see the rule above).
    void read_stdout_lines(std::function<void(std::string_view)> on_line);
    // Stderr is collected by its policy (or passed line by line to `on_line` when given). Call once, before wait().
    void read_stderr(std::function<void(std::string_view)> on_line = {});
    // Raw forms of the two readers: `on_chunk` gets the bytes as they arrive, then `on_end` is called once, on
    // the reader thread (with ReadError at once, and the child killed, when no reader thread can be started, and
    // with ReadError after the pipe is drained when `on_chunk` threw). Nothing is kept for Output. Call once per
    // stream, before wait().
    void read_stdout_chunks(std::function<void(std::string_view)> on_chunk, std::function<void(StreamEnd)> on_end);
    void read_stderr_chunks(std::function<void(std::string_view)> on_chunk, std::function<void(StreamEnd)> on_end);
    // Whether the child has exited, without blocking and without reaping it (wait() still does that); an error
    // (code "wait_failed") when the query fails. For callers that run their own polling loop.
    ErrorOr<bool> has_exited();
    // Kills the child's whole group with SIGKILL, then the child itself (which may have left its group); nothing
    // once its exit status is taken or lost.
    void kill();
    // Waits for the exit (honouring deadline and cancel), kills the group, reaps, joins the readers.
    Output wait();

private:
    struct State;
    explicit Child(std::unique_ptr<State>);
    std::unique_ptr<State> m_state;
};

// A child started for asynchronous use: no reader threads and no waiting. The caller owns the descriptors (all
// close-on-exec; it may wrap them in its own stream objects after taking them out) and the child's `process`,
// which ends it when dropped.
struct StartedChild {
    StartedChild() = default;
    StartedChild(StartedChild&&) noexcept;
    StartedChild& operator=(StartedChild&&) = delete;
    ~StartedChild(); // closes the descriptors still held

    std::shared_ptr<ChildProcess> process;
    int stdin_write { -1 };
    int stdout_read { -1 };
    int stderr_read { -1 };
};

// Starts the command with its three standard streams on pipes; `stdin_mode`, the stream policies, the deadline
// and the cancel flag are not looked at. Fails as `run` does.
ErrorOr<StartedChild> start_async(Command const&);

// Gives SIGCHLD its default disposition. A launching parent may leave it ignored, and then the kernel discards
// every child's exit status: each wait fails and no child could be signalled safely. Call in `main`, before the
// first child and the first thread.
void take_child_exit_statuses();

// Looks `name` up in the PATH text (":"-separated); a name with "/" is returned as is when executable.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_text);

}
