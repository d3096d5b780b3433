#pragma once
// The fake kestrin-runtime of tests/fixtures/runtime installed for one test: a packaged resource directory
// holding it, a data directory, a runtime-instance root, a free control port and a record of every management
// command and control request the fake received. The process environment points the program at them while the
// object lives (so the tests that use it run in executables of their own); the destructor ends a daemon the
// fake started and puts the environment back.

#include "modules/daemon/daemon_state.h"
#include "shared/json.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"
#include "support_http/http_fixture.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::modules::daemon::testing {

using kestrin::testing::eventually;

// Alive and not a zombie: an orphaned daemon may wait for a reaper that never comes in a container.
bool process_alive(int pid);

// Asks the monitor thread of `state` to end and waits until it has; false when it did not end in time. Tests
// call it (through MonitorStop) before their application goes, which the thread uses.
bool end_monitor(DaemonState const& state);

// Ends the monitor of a state when it goes out of scope: declare it after the application.
struct MonitorStop {
    DaemonState state;
    ~MonitorStop();
};

// Sets and unsets process variables, restoring each on destruction.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

    void set(std::string const& name, std::string const& value);
    void unset(std::string const& name);

private:
    void remember(std::string const& name);
    std::map<std::string, std::optional<std::string>> m_saved;
};

class FakeRuntime {
public:
    // `scenario` is FAKE_RUNTIME_SCENARIO (see the fixture's own description).
    explicit FakeRuntime(std::string const& scenario = {});
    ~FakeRuntime();
    FakeRuntime(FakeRuntime const&) = delete;
    FakeRuntime& operator=(FakeRuntime const&) = delete;

    // An application whose resource and data directories are this runtime's.
    shell::testing::FakeApp::Options app_options() const;

    // The records of the given event ("command" or "request"), oldest first.
    std::vector<shared::json::Json> records(std::string const& event) const;
    // The process id of the daemon the fake started, when it still runs.
    std::optional<int> daemon_pid() const;
    // Ends the daemon the fake started, if any.
    void kill_daemon();

    kestrin::testing::TempDir scratch;
    std::filesystem::path resources = scratch / "resources";
    // Where the packaged runtime lies inside `resources`.
    std::filesystem::path packaged = resources / "server" / "linux-x86_64";
    std::filesystem::path data = scratch / "data";
    std::filesystem::path instance_root = scratch / "instance";
    std::filesystem::path bundle = instance_root / "bundles" / "fake-bundle";
    // Kept from other tests' daemons and servers while this one's daemon comes and goes.
    kestrin::testing::ReservedLoopbackPort reserved_control_port;
    std::uint16_t control_port = reserved_control_port.port();
    ScopedEnvironment environment;

private:
    std::filesystem::path m_record = scratch / "record.jsonl";
};

// tests/fixtures/control_squatter.py on a port of its own: a loopback server that is not the daemon. With
// Listeners::Two a child of the squatter holds its listening socket too.
class Squatter {
public:
    enum class Listeners { One, Two };
    Squatter(std::uint16_t port, shared::json::Json const& replies, Listeners = Listeners::One);
    ~Squatter();
    Squatter(Squatter const&) = delete;
    Squatter& operator=(Squatter const&) = delete;

    std::uint16_t port() const { return m_port; }
    int pid() const;
    // The paths of the requests it received, in order.
    std::vector<std::string> paths() const;
    std::vector<shared::json::Json> requests() const;

private:
    kestrin::testing::TempDir m_scratch;
    std::filesystem::path m_record = m_scratch / "record.jsonl";
    std::uint16_t m_port;
    std::unique_ptr<shared::process::Child> m_child;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready { false };
};

}
