#include "shared/spawn.h"

#include "shared/spawn_fault_seam.h"
#include "shared/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace kestrin::shared::process {

namespace {

using Clock = std::chrono::steady_clock;

// How often a cancel flag is looked at while a child runs: the flag cannot wake anyone.
constexpr std::chrono::milliseconds kCancelLook { 20 };

// Every child is started under this lock, from the making of its pipes to the closing of our copies of its ends. A
// child started by another thread holds a copy of every descriptor of ours until it executes; under the lock that
// copy can hold no other child's pipe, so a pipe that still has a writer after its child was reaped is held by a
// process that child started, never by a sibling's start.
std::mutex g_start_mutex;

// What execvp searches when PATH is unset.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd { -1 };
};

Error system_error(std::string code, int error) { return Error::with_code(std::move(code), std::strerror(error)); }

// The child's ends are moved onto 0, 1 and 2; a pipe end that is itself one of those would be overwritten
// by an earlier move, so every pipe end is kept above 2.
int above_standard_streams(int fd)
{
    if (fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

struct Pipe {
    Fd read;
    Fd write;
};

ErrorOr<Pipe> make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return system_error("spawn_failed", errno);
    Pipe pipe { Fd(above_standard_streams(ends[0])), Fd(above_standard_streams(ends[1])) };
    if (pipe.read.get() < 0 || pipe.write.get() < 0)
        return system_error("spawn_failed", errno);
    return pipe;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool is_executable_file(std::filesystem::path const& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string search_path_of(Command const& command)
{
    if (command.environment) {
        auto found = command.environment->find("PATH");
        return found == command.environment->end() ? std::string(kDefaultSearchPath) : found->second;
    }
    char const* inherited = ::getenv("PATH");
    return inherited ? std::string(inherited) : std::string(kDefaultSearchPath);
}

// Reads `fd` (non-blocking) into `sink` until end of file, or until `stop` fires (after the child was reaped) and
// what the pipe held at that moment has been read: a process the child started may keep the pipe open and writing
// for ever, and nothing else can hold it then (see g_start_mutex). A sink
// that throws is not called again: `on_sink_failure` runs once, the pipe is still drained (a writer blocked on a
// full pipe would never end) and the stream ends as a read failure.
StreamEnd pump(int fd, int stop, bool inject_failure, std::function<void(std::string_view)> const& sink, std::function<void()> const& on_sink_failure)
{
    if (inject_failure)
        return StreamEnd::ReadError;
    bool sink_failed = false;
    auto const deliver = [&](std::string_view chunk) {
        if (sink_failed)
            return;
        try {
            sink(chunk);
        } catch (...) {
            sink_failed = true;
            on_sink_failure();
        }
    };
    auto const ended = [&](StreamEnd end) { return sink_failed ? StreamEnd::ReadError : end; };
    char buffer[65536];
    std::optional<std::size_t> left_after_stop;
    for (;;) {
        std::size_t want = sizeof buffer;
        if (left_after_stop && *left_after_stop > 0)
            want = std::min(want, *left_after_stop);
        ssize_t count = ::read(fd, buffer, want);
        if (count > 0) {
            deliver(std::string_view(buffer, static_cast<std::size_t>(count)));
            if (!left_after_stop)
                continue;
            // What was counted at the stop is read; one read past it tells a closed pipe from a writer that lives on.
            if (*left_after_stop == 0)
                return ended(StreamEnd::Stopped);
            *left_after_stop -= std::min(*left_after_stop, static_cast<std::size_t>(count));
            continue;
        }
        if (count == 0)
            return ended(StreamEnd::EndOfFile);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return StreamEnd::ReadError;
        if (left_after_stop)
            return ended(StreamEnd::Stopped);
        pollfd fds[2] = { { fd, POLLIN, 0 }, { stop, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents & POLLIN) {
            int pending = 0;
            if (::ioctl(fd, FIONREAD, &pending) != 0)
                pending = 0;
            left_after_stop = static_cast<std::size_t>(pending);
        }
    }
}

// Writes every byte, or stops when `stop` fires; 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes, int stop, bool inject_failure)
{
    if (inject_failure)
        return EPIPE;
    // A child that exits without reading would otherwise raise SIGPIPE and end this whole program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    set_nonblocking(fd);
    int failure = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count >= 0) {
            done += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            pollfd fds[2] = { { fd, POLLOUT, 0 }, { stop, POLLIN, 0 } };
            if (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN)) {
                failure = EPIPE;
                break;
            }
            continue;
        }
        failure = errno;
        if (failure == EPIPE) {
            timespec no_wait {};
            ::sigtimedwait(&pipe_signal, nullptr, &no_wait);
        }
        break;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return failure;
}

struct Stream {
    StreamPolicy policy { StreamPolicy::null_device() };
    Fd fd;
    bool inject_failure { false };
    std::thread reader;
    bool claimed { false };
    std::string bytes;
    bool truncated { false };
    StreamEnd end { StreamEnd::EndOfFile };

    // Keeps what the policy keeps of `chunk`; false when the child must be killed for it.
    bool keep(std::string_view chunk)
    {
        std::size_t const cap = policy.cap();
        if (policy.kind() == StreamPolicy::Kind::KeepTail) {
            if (chunk.size() >= cap) {
                truncated = truncated || chunk.size() > cap || !bytes.empty();
                bytes.assign(chunk.substr(chunk.size() - cap));
                return true;
            }
            std::size_t const excess = bytes.size() + chunk.size() > cap ? bytes.size() + chunk.size() - cap : 0;
            if (excess > 0) {
                truncated = true;
                bytes.erase(0, excess);
            }
            bytes.append(chunk);
            return true;
        }
        std::size_t room = cap - bytes.size();
        if (chunk.size() > room)
            truncated = true;
        bytes.append(chunk.substr(0, room));
        return !(truncated && policy.kind() == StreamPolicy::Kind::KillPast);
    }
};

// The stream faults the tests ask for; the program leaves the seam undefined and sees none.
unsigned injected_faults(std::filesystem::path const& program)
{
    return kestrin_spawn_injected_faults ? kestrin_spawn_injected_faults(program.c_str()) : 0;
}

std::thread guarded_thread(std::string_view what, std::function<void()> body)
{
    return std::thread([what, body = std::move(body)] { (void)thread::run_guarded("process", what, body); });
}

}

struct Child::State {
    std::unique_ptr<ChildProcess> process;
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<std::atomic<bool>> cancel;
    Fd stop;

    // Guards `stdin_write`, `stdin_writer` and `stdin_errno`.
    std::mutex mutex;
    Fd stdin_write;
    std::thread stdin_writer;
    bool inject_write_failure { false };
    int stdin_errno { 0 };

    Stream out;
    Stream err;
    std::optional<Output> result;

    void kill_now() { process->kill(); }

    // A stream nobody can read would block the child on a full pipe, and its output is lost anyway.
    void start_thread(Stream& stream, std::function<void()> body, std::function<void(StreamEnd)> const& on_end)
    {
        try {
            stream.reader = guarded_thread("a reader of a child's output", std::move(body));
        } catch (std::system_error const&) {
            stream.end = StreamEnd::ReadError;
            kill_now();
            if (on_end)
                on_end(StreamEnd::ReadError);
        }
    }

    void start_chunk_reader(Stream& stream, std::function<void(std::string_view)> on_chunk, std::function<void(StreamEnd)> on_end)
    {
        if (stream.claimed)
            return;
        stream.claimed = true;
        if (stream.fd.get() < 0) {
            on_end(StreamEnd::ReadError);
            return;
        }
        auto body = [this, &stream, on_chunk, on_end] { on_end(pump(stream.fd.get(), stop.get(), stream.inject_failure, on_chunk, [this] { kill_now(); })); };
        start_thread(stream, std::move(body), on_end);
    }

    void start_reader(Stream& stream, std::function<void(std::string_view)> on_line)
    {
        if (stream.claimed)
            return;
        stream.claimed = true;
        if (stream.fd.get() < 0)
            return;
        auto body = [this, &stream, on_line = std::move(on_line)] {
            auto const kill = [this] { kill_now(); };
            if (!on_line) {
                bool const keeps = stream.policy.kind() != StreamPolicy::Kind::ReadByCaller;
                stream.end = pump(stream.fd.get(), stop.get(), stream.inject_failure, [&](std::string_view chunk) {
                    if (keeps && !stream.keep(chunk))
                        kill_now();
                }, kill);
                if (stream.end == StreamEnd::ReadError)
                    kill_now();
                return;
            }
            std::string line;
            stream.end = pump(stream.fd.get(), stop.get(), stream.inject_failure, [&](std::string_view chunk) {
                for (char c : chunk) {
                    if (c == '\n') {
                        on_line(line);
                        line.clear();
                    } else if (line.size() < stream.policy.cap()) {
                        line.push_back(c);
                    } else {
                        stream.truncated = true;
                    }
                }
            }, kill);
            if (stream.end == StreamEnd::ReadError) {
                kill_now();
                return;
            }
            if (line.empty())
                return;
            try {
                on_line(line);
            } catch (...) {
                stream.end = StreamEnd::ReadError;
                kill_now();
            }
        };
        start_thread(stream, std::move(body), {});
    }

    // Blocks until the child has exited (not yet reaped, so its group id cannot be reused before the group is
    // killed), its status is lost, the deadline has passed or cancel is set: nothing, or the reason to kill it.
    std::optional<Ending> wait_for_exit_or_reason()
    {
        int const exit = process->exit_descriptor();
        for (;;) {
            auto exited = process->has_exited();
            if (!exited || *exited)
                return std::nullopt;
            if (cancel && cancel->load())
                return Ending::Cancelled;
            auto now = Clock::now();
            if (deadline && now >= *deadline)
                return Ending::TimedOut;

            // The exit wakes us; a cancel flag can only be looked at now and then.
            std::int64_t timeout_ms = exit >= 0 ? -1 : kCancelLook.count();
            if (cancel)
                timeout_ms = kCancelLook.count();
            if (deadline) {
                auto const left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
                timeout_ms = timeout_ms < 0 ? left : std::min<std::int64_t>(timeout_ms, left);
            }
            pollfd fds[1] = { { exit, POLLIN, 0 } };
            ::poll(fds, exit >= 0 ? 1 : 0, static_cast<int>(timeout_ms));
        }
    }
};

Child::Child(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

Child::~Child()
{
    if (m_state->result)
        return;
    kill();
    (void)wait();
}

namespace {

// The program the command runs: argv[0], looked up in the command's PATH when it has no "/". The working
// directory is checked here, so a missing one is a start failure rather than a child that dies at once.
ErrorOr<std::filesystem::path> program_of(Command const& command)
{
    if (command.argv.empty() || command.argv.front().empty())
        return system_error("spawn_failed", EINVAL);

    std::filesystem::path program = command.argv.front();
    if (command.argv.front().find('/') == std::string::npos) {
        auto found = find_in_path(command.argv.front(), search_path_of(command));
        if (!found)
            return system_error("not_found", ENOENT);
        // The child changes directory before it executes; a program found through a relative entry must
        // still mean what it meant here.
        std::error_code ignored;
        program = std::filesystem::absolute(*found, ignored);
    }
    if (command.working_directory) {
        struct stat info;
        if (::stat(command.working_directory->c_str(), &info) != 0)
            return system_error("spawn_failed", errno);
        if (!S_ISDIR(info.st_mode))
            return system_error("spawn_failed", ENOTDIR);
    }
    return program;
}

// Starts `program` with the given ends as its standard streams (-1 for stdin means /dev/null, -1 for an output
// means what its policy says: /dev/null or ours).
ErrorOr<pid_t> spawn_program(Command const& command, std::filesystem::path const& program, int stdin_end, int stdout_end, int stderr_end)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_end >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_end, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (auto [end, target, policy] : { std::tuple { stdout_end, 1, command.stdout_policy }, std::tuple { stderr_end, 2, command.stderr_policy } }) {
        if (end >= 0)
            posix_spawn_file_actions_adddup2(&actions, end, target);
        else if (policy.kind() == StreamPolicy::Kind::NullDevice)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
    if (command.working_directory)
        posix_spawn_file_actions_addchdir_np(&actions, command.working_directory->c_str());
    // Descriptors opened by libraries without close-on-exec must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.group != ProcessGroup::Inherit) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    // This program ignores SIGPIPE; its children expect the usual default.
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<char*> arguments;
    arguments.reserve(command.argv.size() + 1);
    for (auto const& argument : command.argv)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    std::vector<std::string> environment_texts;
    std::vector<char*> environment;
    char** environment_pointer = environ;
    if (command.environment) {
        environment_texts.reserve(command.environment->size());
        for (auto const& [name, value] : *command.environment)
            environment_texts.push_back(name + "=" + value);
        for (auto& text : environment_texts)
            environment.push_back(text.data());
        environment.push_back(nullptr);
        environment_pointer = environment.data();
    }

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, arguments.data(), environment_pointer);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return system_error(rc == ENOENT ? "not_found" : "spawn_failed", rc);
    return pid;
}

// Our ends of a new child's pipes; none where the child has no pipe.
struct ParentEnds {
    pid_t pid { -1 };
    Fd stdin_write;
    Fd stdout_read;
    Fd stderr_read;
};

// Makes the pipes asked for and starts the child on them. Our copies of the child's ends are closed before the
// start lock is released (the locals go before the guard).
ErrorOr<ParentEnds> start_with_pipes(Command const& command, std::filesystem::path const& program, bool stdin_pipe, bool stdout_pipe, bool stderr_pipe)
{
    std::lock_guard lock(g_start_mutex);
    std::optional<Pipe> in;
    std::optional<Pipe> out;
    std::optional<Pipe> err;
    if (stdin_pipe)
        in = TRY(make_pipe());
    if (stdout_pipe)
        out = TRY(make_pipe());
    if (stderr_pipe)
        err = TRY(make_pipe());
    ParentEnds ends;
    ends.pid = TRY(spawn_program(command, program, in ? in->read.get() : -1, out ? out->write.get() : -1, err ? err->write.get() : -1));
    if (in)
        ends.stdin_write = std::move(in->write);
    if (out)
        ends.stdout_read = std::move(out->read);
    if (err)
        ends.stderr_read = std::move(err->read);
    return ends;
}

}

ErrorOr<std::unique_ptr<Child>> Child::start(Command const& command)
{
    auto program = TRY(program_of(command));
    Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0)
        return system_error("spawn_failed", errno);
    auto ends = TRY(start_with_pipes(command, program, command.stdin_mode == Stdin::Pipe, command.stdout_policy.is_pipe(), command.stderr_policy.is_pipe()));

    auto state = std::make_unique<State>();
    state->process = std::make_unique<ChildProcess>(ends.pid, open_pidfd(ends.pid), command.group);
    state->deadline = command.deadline;
    state->cancel = command.cancel;
    state->stop = std::move(stop);
    state->stdin_write = std::move(ends.stdin_write);
    for (auto [end, stream] : { std::pair { &ends.stdout_read, &state->out }, std::pair { &ends.stderr_read, &state->err } }) {
        if (end->get() < 0)
            continue;
        set_nonblocking(end->get());
        stream->fd = std::move(*end);
    }
    state->out.policy = command.stdout_policy;
    state->err.policy = command.stderr_policy;
    unsigned const faults = injected_faults(program);
    state->inject_write_failure = (faults & fault_seam::kStdinWrite) != 0;
    state->out.inject_failure = (faults & fault_seam::kStdoutRead) != 0;
    state->err.inject_failure = (faults & fault_seam::kStderrRead) != 0;
    return std::unique_ptr<Child>(new Child(std::move(state)));
}

pid_t Child::pid() const { return m_state->process->pid(); }

int Child::stdin_fd() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->stdin_write.get();
}

void Child::close_stdin()
{
    std::lock_guard lock(m_state->mutex);
    m_state->stdin_write.reset();
}

void Child::write_stdin(std::string bytes)
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->stdin_writer.joinable())
        return;
    if (m_state->stdin_write.get() < 0) {
        m_state->stdin_errno = EBADF;
        return;
    }
    auto* state = m_state.get();
    auto fd = std::make_shared<Fd>(std::move(state->stdin_write));
    auto body = [state, fd, bytes = std::move(bytes)] {
        int failure = write_all(fd->get(), bytes, state->stop.get(), state->inject_write_failure);
        fd->reset();
        std::lock_guard lock(state->mutex);
        state->stdin_errno = failure;
    };
    try {
        m_state->stdin_writer = guarded_thread("the writer of a child's input", std::move(body));
    } catch (std::system_error const&) {
        m_state->stdin_errno = EAGAIN;
    }
}

ErrorOr<void> Child::write_stdin_now(std::string_view bytes)
{
    Fd fd;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stdin_write.get() < 0 || m_state->stdin_writer.joinable())
            return system_error("write_failed", EBADF);
        fd = std::move(m_state->stdin_write);
    }
    if (int failure = write_all(fd.get(), bytes, m_state->stop.get(), m_state->inject_write_failure))
        return system_error("write_failed", failure);
    return {};
}

void Child::read_stdout_lines(std::function<void(std::string_view)> on_line)
{
    if (!on_line)
        on_line = [](std::string_view) { };
    m_state->start_reader(m_state->out, std::move(on_line));
}

void Child::read_stderr(std::function<void(std::string_view)> on_line) { m_state->start_reader(m_state->err, std::move(on_line)); }

void Child::read_stdout_chunks(std::function<void(std::string_view)> on_chunk, std::function<void(StreamEnd)> on_end)
{
    m_state->start_chunk_reader(m_state->out, std::move(on_chunk), std::move(on_end));
}

void Child::read_stderr_chunks(std::function<void(std::string_view)> on_chunk, std::function<void(StreamEnd)> on_end)
{
    m_state->start_chunk_reader(m_state->err, std::move(on_chunk), std::move(on_end));
}

ErrorOr<bool> Child::has_exited() { return m_state->process->has_exited(); }

void Child::kill() { m_state->kill_now(); }

Output Child::wait()
{
    auto& state = *m_state;
    if (state.result)
        return *state.result;
    state.start_reader(state.out, {});
    state.start_reader(state.err, {});

    auto const reason = state.wait_for_exit_or_reason();
    if (reason)
        state.process->kill();
    auto const status = state.process->reap();

    std::uint64_t one = 1;
    (void)!::write(state.stop.get(), &one, sizeof one);
    if (state.stdin_writer.joinable())
        state.stdin_writer.join();
    for (auto* stream : { &state.out, &state.err }) {
        if (stream->reader.joinable())
            stream->reader.join();
    }
    Output output;
    {
        std::lock_guard lock(state.mutex);
        state.stdin_write.reset();
        if (state.stdin_errno != 0)
            output.stdin_failure = system_error("write_failed", state.stdin_errno);
    }
    if (!status) {
        output.ending = Ending::WaitFailed;
        output.wait_failure = status.error();
    } else if (status->ending == Ending::Exited) {
        output.ending = Ending::Exited;
        output.exit_code = status->exit_code;
    } else {
        output.ending = reason ? *reason : Ending::Signaled;
        output.signal = status->signal;
    }
    output.stdout_bytes = std::move(state.out.bytes);
    output.stderr_bytes = std::move(state.err.bytes);
    output.stdout_truncated = state.out.truncated;
    output.stderr_truncated = state.err.truncated;
    output.stdout_end = state.out.end;
    output.stderr_end = state.err.end;
    state.result = output;
    return output;
}

std::optional<Error> Output::stream_failure() const
{
    // A read failure kills the child, which may fail the write too: the read is the cause.
    if (stdout_end == StreamEnd::ReadError)
        return Error::with_code("read_failed", "standard output could not be read");
    if (stderr_end == StreamEnd::ReadError)
        return Error::with_code("read_failed", "standard error could not be read");
    return stdin_failure;
}

ErrorOr<Output> run(Command const& command)
{
    auto child = TRY(Child::start(command));
    if (command.stdin_mode == Stdin::Pipe)
        child->write_stdin(command.stdin_data);
    return child->wait();
}

StartedChild::StartedChild(StartedChild&& other) noexcept
    : process(std::move(other.process))
    , stdin_write(std::exchange(other.stdin_write, -1))
    , stdout_read(std::exchange(other.stdout_read, -1))
    , stderr_read(std::exchange(other.stderr_read, -1))
{
}

StartedChild::~StartedChild()
{
    for (int fd : { stdin_write, stdout_read, stderr_read }) {
        if (fd >= 0)
            ::close(fd);
    }
}

ErrorOr<StartedChild> start_async(Command const& command)
{
    auto program = TRY(program_of(command));
    auto ends = TRY(start_with_pipes(command, program, true, true, true));

    StartedChild child;
    child.process = std::make_shared<ChildProcess>(ends.pid, open_pidfd(ends.pid), command.group);
    child.stdin_write = ends.stdin_write.release();
    child.stdout_read = ends.stdout_read.release();
    child.stderr_read = ends.stderr_read.release();
    return child;
}

void take_child_exit_statuses()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
}

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_text)
{
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path path(name);
        return is_executable_file(path) ? std::optional(path) : std::nullopt;
    }
    std::size_t start = 0;
    for (;;) {
        auto end = path_text.find(':', start);
        auto entry = path_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // An empty entry means the current directory, as for execvp.
        auto candidate = std::filesystem::path(entry.empty() ? std::string_view(".") : entry) / name;
        if (is_executable_file(candidate))
            return candidate;
        if (end == std::string_view::npos)
            return std::nullopt;
        start = end + 1;
    }
}

}
