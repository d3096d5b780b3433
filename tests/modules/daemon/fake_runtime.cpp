#include "fake_runtime.h"

#include "packaged_runtime.h"

#include "modules/daemon/runtime.h"
#include "shared/platform.h"
#include "shared/spawn.h"
#include "support/test_command.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace kestrin::modules::daemon::testing {

namespace fs = std::filesystem;

bool end_monitor(DaemonState const& state)
{
    static_cast<void>(service::request_daemon_cancel(state));
    return eventually([&] {
        auto running = state.monitor_running->lock();
        return running && !**running;
    });
}

MonitorStop::~MonitorStop() { EXPECT_TRUE(end_monitor(state)) << "the daemon monitor did not end"; }

ScopedEnvironment::~ScopedEnvironment()
{
    for (auto const& [name, value] : m_saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void ScopedEnvironment::remember(std::string const& name)
{
    if (m_saved.contains(name))
        return;
    char const* value = std::getenv(name.c_str());
    m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void ScopedEnvironment::set(std::string const& name, std::string const& value)
{
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(std::string const& name)
{
    remember(name);
    ::unsetenv(name.c_str());
}

bool process_alive(int pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // Not through the buffer, which throws when the process ends while it is read.
    std::string text;
    std::getline(stat, text);
    auto end = text.rfind(") ");
    return end == std::string::npos || text.substr(end + 2, 1) != "Z";
}

FakeRuntime::FakeRuntime(std::string const& scenario)
{
    write_packaged_runtime(packaged);

    for (auto const* name : { "KESTRIN_SERVER_DEV_SOURCE_CODE_RUNTIME", "KESTRIN_SDK_PROJECT_ROOT", "KESTRIN_RUNTIME_RESOURCE_ROOT",
             "KESTRIN_RUNTIME_PYTHON_BIN", "KESTRIN_SDK_PYTHON_BIN", "KESTRIN_DEFAULT_APPLICATION_ROOT", "KESTRIN_RUNTIME_EXTERNAL_PORT",
             "KESTRIN_RUNTIME_PAIRING_PORT", "FAKE_RUNTIME_PREPARE_OUTPUT", "FAKE_RUNTIME_ANSWERS", "FAKE_RUNTIME_EXTERNAL_PORT" })
        environment.unset(name);
    environment.set("KESTRIN_RUNTIME_INSTANCE_ROOT", instance_root.string());
    environment.set("KESTRIN_RUNTIME_CONTROL_PORT", std::to_string(control_port));
    environment.set("FAKE_RUNTIME_RECORD", m_record.string());
    environment.set("FAKE_RUNTIME_SCENARIO", scenario);
}

FakeRuntime::~FakeRuntime() { kill_daemon(); }

shell::testing::FakeApp::Options FakeRuntime::app_options() const
{
    shell::testing::FakeApp::Options options;
    options.app_data_dir = data;
    options.resource_dir = resources;
    return options;
}

std::vector<shared::json::Json> FakeRuntime::records(std::string const& event) const
{
    std::vector<shared::json::Json> found;
    std::ifstream stream(m_record);
    std::string line;
    while (std::getline(stream, line)) {
        auto entry = shared::json::Json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("event", "") == event)
            found.push_back(std::move(entry));
    }
    return found;
}

std::optional<int> FakeRuntime::daemon_pid() const
{
    std::ifstream stream(data / "runtime" / "fake-daemon.pid");
    int pid = 0;
    if (!(stream >> pid) || pid <= 0 || !process_alive(pid))
        return std::nullopt;
    return pid;
}

void FakeRuntime::kill_daemon()
{
    auto pid = daemon_pid();
    if (!pid)
        return;
    ::kill(*pid, SIGKILL);
    // The daemon is not our child (it runs in a session of its own); wait until it is gone.
    EXPECT_TRUE(eventually([&] { return !process_alive(*pid); })) << "the daemon outlived SIGKILL";
}

Squatter::Squatter(std::uint16_t port, shared::json::Json const& replies, Listeners listeners)
    : m_port(port)
{
    std::vector<std::string> arguments { "/usr/bin/python3", (kestrin::testing::fixtures_dir() / "control_squatter.py").string(), std::to_string(port),
        replies.dump(), m_record.string() };
    if (listeners == Listeners::Two)
        arguments.push_back("--two-listeners");
    auto command = kestrin::testing::test_command(arguments);
    m_child = MUST(shared::process::Child::start(command));
    m_child->read_stdout_lines([this](std::string_view line) {
        std::lock_guard lock(m_mutex);
        m_ready = m_ready || line == "ready";
        m_changed.notify_all();
    });
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_ready; }))
        throw std::runtime_error("the squatter did not start");
}

Squatter::~Squatter()
{
    m_child->kill();
    m_child->wait();
}

int Squatter::pid() const { return m_child->pid(); }

std::vector<std::string> Squatter::paths() const
{
    std::vector<std::string> paths;
    for (auto const& entry : requests())
        paths.push_back(entry["path"]);
    return paths;
}

std::vector<shared::json::Json> Squatter::requests() const
{
    std::vector<shared::json::Json> entries;
    std::ifstream stream(m_record);
    std::string line;
    while (std::getline(stream, line))
        entries.push_back(shared::json::Json::parse(line));
    return entries;
}

}
