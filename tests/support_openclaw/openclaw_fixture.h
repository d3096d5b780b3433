#pragma once
// A temporary gateway installation for one test: a home directory with the gateway home in it, the fake
// `openclaw` (tests/fixtures/openclaw/openclaw) on the PATH given to children, its scenario and its argv log.

#include "modules/openclaw/discovery.h"
#include "shared/env.h"
#include "shared/json.h"
#include "shared/spawn.h"
#include "support/test_support.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>
#include <chrono>

namespace kestrin::testing {

class OpenClawInstall {
public:
    OpenClawInstall();

    std::filesystem::path home() const { return m_dir / "home"; }
    // $HOME/.openclaw, also OPENCLAW_HOME unless a test changes it.
    std::filesystem::path gateway_home() const { return home() / ".openclaw"; }
    std::filesystem::path bin_dir() const { return m_dir / "bin"; }
    std::filesystem::path marker() const { return m_dir / "approved.marker"; }

    // The fake's rules (see the script); the scenario file is rewritten.
    void set_rules(shared::json::Json rules);
    // Writes <gateway home>/openclaw.json.
    void write_config(shared::json::Json const& config);

    // The argv of every run so far.
    std::vector<std::vector<std::string>> runs() const;
    // A PID the fake wrote ("openclaw" or "grandchild").
    std::optional<pid_t> pid(std::string const& name) const;

    std::shared_ptr<shared::env::MapEnvironment> environment;
    // A host over `environment` and home(), whose children find the fake on their PATH.
    modules::openclaw::GatewayHost host() const;
    modules::openclaw::GatewayTimings timings;

private:
    TempDir m_temp;
    std::filesystem::path m_dir;
    shared::json::Json m_rules = shared::json::Json::array();
    void write_scenario() const;
};

// The fake gateway tests/fixtures/openclaw/fake_gateway.py on 127.0.0.1, started for one test with a scenario
// (see the script) and killed when the object goes. Starting it writes an openclaw.json with its port into the
// install's gateway home.
class FakeGateway {
public:
    static ErrorOr<std::unique_ptr<FakeGateway>> start(shared::json::Json const& scenario, OpenClawInstall& install);
    ~FakeGateway();
    FakeGateway(FakeGateway const&) = delete;
    FakeGateway& operator=(FakeGateway const&) = delete;

    std::uint16_t port() const { return m_port; }
    // Every log entry so far.
    std::vector<shared::json::Json> log() const;
    // The entries of one kind ("connect", "frame", "signature", "reply", "closed").
    std::vector<shared::json::Json> entries(std::string_view kind) const;
    // The "req" frames received after the handshakes, in order.
    std::vector<shared::json::Json> requests() const;
    // Waits up to `timeout` for `count` entries of `kind`.
    bool wait_for(std::string_view kind, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    FakeGateway() = default;
    std::unique_ptr<shared::process::Child> m_child;
    std::uint16_t m_port { 0 };
    std::filesystem::path m_log;
};

// Whether a process with this PID still runs (a zombie counts as gone).
bool process_alive(pid_t);

}
