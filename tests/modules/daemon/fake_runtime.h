#pragma once
// The fake kestrin-runtime of tests/fixtures/runtime installed for one test: a packaged resource directory
// holding it, a data directory, a runtime-instance root, a free control port and a record of every management
// command and control request the fake received. The process environment points the program at them while the
// object lives (so the tests that use it run in executables of their own); the destructor ends a daemon the
// fake started and puts the environment back.

#include "shared/json.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"
#include "support_http/http_fixture.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::modules::daemon::testing {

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
    std::uint16_t control_port = kestrin::testing::closed_loopback_port();
    ScopedEnvironment environment;

private:
    std::filesystem::path m_record = scratch / "record.jsonl";
};

}
