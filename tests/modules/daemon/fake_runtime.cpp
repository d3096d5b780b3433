#include "fake_runtime.h"

#include "shared/platform.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace kestrin::modules::daemon::testing {

namespace fs = std::filesystem;
using kestrin::testing::write_file;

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

// Alive and not a zombie: an orphaned daemon may wait for a reaper that never comes in a container.
static bool is_alive(int pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto end = text.rfind(") ");
    return end == std::string::npos || text.substr(end + 2, 1) != "Z";
}

FakeRuntime::FakeRuntime(std::string const& scenario)
{
    // What a packaged runtime ships: the program, the application runtime, the distribution sidecar, the default
    // Application and its configuration templates.
    fs::create_directories(packaged);
    fs::copy_file(kestrin::testing::fixtures_dir() / "runtime" / "kestrin-runtime", packaged / "kestrin-runtime");
    write_file(packaged / "app-runtime" / "runtime.json", "{}\n");
    write_file(packaged / "kestrin-distribution", "#!/bin/sh\nexit 0\n", 0755);
    write_file(packaged / "default-application" / "app.json", R"({"id": "kestrin_default"})");
    for (auto const* name : { "system", "asr", "tts", "llm", "scheduler", "accessory_modes", "ai_status_map", "mcp", "mcp.secrets" })
        write_file(packaged / "config" / (std::string(name) + ".example.json"), "{}\n");
    write_file(packaged / "kestrin-weather-mcp", "#!/bin/sh\n", 0755);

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
    if (!(stream >> pid) || pid <= 0 || !is_alive(pid))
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
    for (int attempt = 0; attempt < 200 && is_alive(*pid); ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}
