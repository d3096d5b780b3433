#include "private_server.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrin::platform::x11 {

PrivateServer::PrivateServer()
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return;
    // Only the write end goes to the server, which writes its display number there once it takes connections.
    int server_fd = 3;
    auto fd_text = std::to_string(server_fd);
    // It listens on its abstract socket alone, which belongs to this network namespace. The file socket of its number
    // lies in the /tmp that servers in other namespaces share: each picks the first number free in its own namespace
    // and takes that path over from another server of the same number, so a client reaching it there could meet
    // theirs.
    char const* argv[] = { "Xvfb", "-displayfd", fd_text.c_str(), "-nolisten", "tcp", "-nolisten", "unix", "-screen", "0", "320x240x24", nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], server_fd);
    if (posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string number;
    pollfd descriptor { pipe_fds[0], POLLIN, 0 };
    char c = 0;
    while (m_pid > 0 && poll(&descriptor, 1, 10000) > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    close(pipe_fds[0]);
    if (!number.empty())
        m_name = ":" + number;
}

PrivateServer::~PrivateServer()
{
    stop();
}

void PrivateServer::stop()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

}
