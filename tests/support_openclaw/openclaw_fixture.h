#pragma once
// A temporary gateway installation for one test: a home directory with the gateway home in it, the fake
// `openclaw` (tests/fixtures/openclaw/openclaw) on the PATH given to children, its scenario and its argv log.

#include "modules/openclaw/discovery.h"
#include "shared/env.h"
#include "shared/json.h"
#include "support/test_support.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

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

// Whether a process with this PID still runs (a zombie counts as gone).
bool process_alive(pid_t);

}
