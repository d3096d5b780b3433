#include "program.h"

#include "support/test_support.h"
#include "support/test_command.h"

#include <algorithm>
#include <csignal>
#include <unistd.h>

extern char** environ;

namespace kestrin::lib::testing {

static constexpr auto kLineWait = std::chrono::seconds(30);

Program::Program(std::vector<std::string> arguments, EnvironmentChanges const& changes)
{
    // A program that has ended must not take the test with it when we write to it.
    std::signal(SIGPIPE, SIG_IGN);
    auto command = kestrin::testing::test_command({ KESTRIN_LIFECYCLE_HELPER });
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.environment = environment_with(changes);
    command.stdin_mode = shared::process::Stdin::Pipe;
    command.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto child = shared::process::Child::start(command);
    if (!child) {
        ADD_FAILURE() << "cannot start the helper: " << child.error().message;
        return;
    }
    m_child = std::move(*child);
    m_child->read_stdout_lines([this](std::string_view line) {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(line);
        m_arrived.notify_all();
    });
    m_child->read_stderr();
}

Program::~Program()
{
    if (m_child && !m_output)
        kill();
}

void Program::send(std::string const& line)
{
    auto text = line + "\n";
    if (::write(m_child->stdin_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "cannot send " << line;
}

std::optional<std::size_t> Program::wait_for(std::size_t from, std::string_view prefix)
{
    std::unique_lock lock(m_mutex);
    std::optional<std::size_t> found;
    m_arrived.wait_for(lock, kLineWait, [&] {
        for (auto index = from; index < m_lines.size(); ++index) {
            if (m_lines[index].starts_with(prefix)) {
                found = index;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::string Program::next(std::string_view prefix)
{
    std::size_t from;
    {
        std::lock_guard lock(m_mutex);
        from = m_cursor;
    }
    auto found = wait_for(from, prefix);
    if (!found) {
        ADD_FAILURE() << "no line starting with \"" << prefix << "\" came";
        return {};
    }
    std::lock_guard lock(m_mutex);
    m_cursor = *found + 1;
    return m_lines[*found];
}

bool Program::saw(std::string_view prefix) { return wait_for(0, prefix).has_value(); }

std::vector<std::string> Program::ask(std::string const& command, std::string_view prefix)
{
    std::size_t from;
    {
        std::lock_guard lock(m_mutex);
        from = m_lines.size();
    }
    send(command);
    auto end = wait_for(from, "end");
    if (!end) {
        ADD_FAILURE() << "no answer to " << command;
        return {};
    }
    std::lock_guard lock(m_mutex);
    std::vector<std::string> answer;
    for (auto index = from; index < *end; ++index) {
        if (m_lines[index].starts_with(prefix))
            answer.push_back(m_lines[index]);
    }
    return answer;
}

std::vector<std::string> Program::lines(std::string_view prefix) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> matching;
    std::copy_if(m_lines.begin(), m_lines.end(), std::back_inserter(matching), [&](auto const& line) { return line.starts_with(prefix); });
    return matching;
}

shared::process::Output Program::finish()
{
    if (!m_output)
        m_output = m_child->wait();
    return *m_output;
}

void Program::kill()
{
    m_child->kill();
    finish();
}

std::map<std::string, std::string> environment_with(EnvironmentChanges const& changes)
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals != std::string_view::npos)
            environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    for (auto const& [name, value] : changes) {
        if (value)
            environment[name] = *value;
        else
            environment.erase(name);
    }
    return environment;
}

EnvironmentChanges program_environment(std::filesystem::path const& root, EnvironmentChanges changes)
{
    changes.try_emplace("KESTRIN_RUNTIME_INSTANCE_ROOT", root.string());
    changes.try_emplace("KESTRIN_DAEMON_DISABLE_AUTO_START", std::nullopt);
    changes.try_emplace("KESTRIN_DESKTOP_DAEMON_SMOKE_EXIT_AFTER_MS", std::nullopt);
    return changes;
}

std::vector<std::string> names_in(std::filesystem::path const& directory)
{
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) {
        // Not thrown: the test's own expectation on the names reports what is missing.
        ADD_FAILURE() << "cannot list " << directory << ": " << error.message();
        return names;
    }
    for (auto const& entry : entries)
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}
