#include "private_server.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrin::platform::x11 {

namespace {

// Display numbers for the tests' own servers: above those xvfb-run picks (from 99) and below the relay's.
constexpr int kFirstNumber = 200;
constexpr int kLastNumber = 999;

std::string lock_path(int number)
{
    return "/tmp/.X" + std::to_string(number) + "-lock";
}

// A lock file whose process is gone. One being written, or not in X's form, is not.
bool stale(std::string const& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[12] {};
    auto got = read(fd, text, 11);
    close(fd);
    if (got != 11)
        return false;
    pid_t pid = std::atoi(text);
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// Claims the display number on the whole machine by its lock file in /tmp, in the form an X server started for a
// number writes and honours (the claiming process's id), as xvfb-run's servers do.
bool claim(int number)
{
    auto const path = lock_path(number);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd >= 0) {
            char text[12];
            std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
            bool const written = write(fd, text, 11) == 11;
            close(fd);
            if (!written)
                unlink(path.c_str());
            return written;
        }
        if (errno != EEXIST || !stale(path))
            return false;
        unlink(path.c_str());
    }
    return false;
}

}

// The server's display number is one claimed by its lock file, not the first free in this network namespace as
// -displayfd alone would pick: servers of the same number in other namespaces compile their keymaps into the same
// file of the machine (/var/lib/xkb/server-<number>.xkm), and one may load another's.
PrivateServer::PrivateServer()
{
    for (int number = kFirstNumber; number <= kLastNumber && m_name.empty(); ++number) {
        if (!claim(number))
            continue;
        auto started = start(number);
        if (started == Start::Started) {
            m_number = number;
            m_name = ":" + std::to_string(number);
            return;
        }
        unlink(lock_path(number).c_str());
        if (started == Start::NoProgram)
            return;
    }
}

PrivateServer::~PrivateServer()
{
    stop();
}

PrivateServer::Start PrivateServer::start(int number)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return Start::NoProgram;
    // Only the write end goes to the server, which writes its display number there once it takes connections.
    int server_fd = 3;
    auto fd_text = std::to_string(server_fd);
    auto display = ":" + std::to_string(number);
    // It listens on its abstract socket alone, which belongs to this network namespace. The file socket of its number
    // lies in the /tmp that servers in other namespaces share, and one that does not honour the lock files (started
    // with -displayfd alone) takes that path over.
    char const* argv[] = { "Xvfb", display.c_str(), "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-nolisten", "unix", "-screen", "0",
        "320x240x24", nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], server_fd);
    if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string written;
    pollfd descriptor { pipe_fds[0], POLLIN, 0 };
    char c = 0;
    while (m_pid > 0 && poll(&descriptor, 1, 10000) > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        written.push_back(c);
    close(pipe_fds[0]);
    if (m_pid <= 0)
        return Start::NoProgram;
    if (written == std::to_string(number))
        return Start::Started;
    stop();
    return Start::Failed;
}

void PrivateServer::stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    if (m_number >= 0)
        unlink(lock_path(m_number).c_str());
}

}
