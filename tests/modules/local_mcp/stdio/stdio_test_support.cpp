#include "stdio_test_support.h"

#include "modules/local_mcp/stdio/launch.h"
#include "support/test_support.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrin::modules::local_mcp::stdio::testing {

using store::Connection;
using store::Provider;

namespace fs = std::filesystem;

fs::path fixture_server() { return kestrin::testing::fixtures_dir() / "mcp_stdio_server.py"; }

Connection fixture_connection(std::string id, std::string name, std::string const& marker, std::vector<std::string> args)
{
    args.insert(args.begin(), { "--marker", marker });
    auto launch = MUST(prepare_approved_spec(true, fixture_server().native(), args, std::nullopt, std::nullopt));
    Connection connection;
    connection.id = std::move(id);
    connection.name = std::move(name);
    connection.endpoint = "python3 mcp_stdio_server.py";
    connection.enabled = true;
    connection.provider = Provider::Stdio;
    connection.stdio_command = launch.command;
    connection.stdio_args = launch.args;
    connection.approved_command_hash = launch.approved_command_hash;
    return connection;
}

namespace {

// The whole text of a /proc file; nothing when it cannot be read. A process that ends while its file is read
// makes the read fail (ESRCH), which counts as gone rather than as an error of the test.
std::optional<std::string> read_proc_file(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return text;
}

struct Stat {
    char state;
    pid_t parent;
};

std::optional<Stat> read_stat(pid_t pid)
{
    auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text)
        return std::nullopt;
    auto line = text->substr(0, text->find('\n'));
    auto after_name = line.rfind(')');
    if (after_name == std::string::npos || after_name + 2 >= line.size())
        return std::nullopt;
    std::istringstream rest(line.substr(after_name + 2));
    Stat stat {};
    rest >> stat.state >> stat.parent;
    return stat;
}


}

std::optional<char> process_state(pid_t pid)
{
    auto stat = read_stat(pid);
    return stat ? std::optional(stat->state) : std::nullopt;
}

bool reaped_within(pid_t pid, std::chrono::milliseconds limit)
{
    return eventually([&] { return !read_stat(pid).has_value(); }, limit);
}

bool dead_within(pid_t pid, std::chrono::milliseconds limit)
{
    return eventually(
        [&] {
            auto stat = read_stat(pid);
            return !stat || ((stat->state == 'Z' || stat->state == 'X') && stat->parent != ::getpid());
        },
        limit);
}

std::vector<pid_t> processes_with_marker(std::string const& marker)
{
    std::vector<pid_t> found;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto command_line = read_proc_file(entry.path() / "cmdline").value_or("");
        std::size_t start = 0;
        while (start < command_line.size()) {
            auto end = command_line.find('\0', start);
            if (end == std::string::npos)
                end = command_line.size();
            if (command_line.compare(start, end - start, marker) == 0) {
                auto pid = static_cast<pid_t>(std::stol(name));
                auto stat = read_stat(pid);
                // A zombie that someone else will reap is gone for our purposes; ours is not.
                if (stat && (stat->state != 'Z' || stat->parent == ::getpid()))
                    found.push_back(pid);
                break;
            }
            start = end + 1;
        }
    }
    return found;
}

std::vector<pid_t> zombie_children()
{
    std::vector<pid_t> zombies;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto pid = static_cast<pid_t>(std::stol(name));
        auto stat = read_stat(pid);
        if (stat && stat->state == 'Z' && stat->parent == ::getpid())
            zombies.push_back(pid);
    }
    return zombies;
}

ProcessSweep::~ProcessSweep()
{
    for (auto pid : processes_with_marker(m_marker))
        ::kill(pid, SIGKILL);
    for (auto pid : zombie_children()) {
        int status = 0;
        ::waitpid(pid, &status, WNOHANG);
    }
}

}
