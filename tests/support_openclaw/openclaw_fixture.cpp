#include "support_openclaw/openclaw_fixture.h"

#include <fstream>
#include <signal.h>

namespace kestrin::testing {

using shared::json::Json;

OpenClawInstall::OpenClawInstall()
    : environment(std::make_shared<shared::env::MapEnvironment>())
    , m_dir(m_temp.path())
{
    std::filesystem::create_directories(gateway_home());
    std::filesystem::create_directories(bin_dir());
    std::filesystem::create_symlink(fixtures_dir() / "openclaw" / "openclaw", bin_dir() / "openclaw");
    environment->set("OPENCLAW_HOME", gateway_home().string());
    write_scenario();
}

void OpenClawInstall::set_rules(Json rules)
{
    m_rules = std::move(rules);
    write_scenario();
}

void OpenClawInstall::write_config(Json const& config)
{
    write_file(gateway_home() / "openclaw.json", config.dump(2));
}

void OpenClawInstall::write_scenario() const
{
    Json scenario { { "log", (m_dir / "argv.log").string() }, { "pid_dir", m_dir.string() }, { "rules", m_rules } };
    write_file(m_dir / "scenario.json", scenario.dump());
}

std::vector<std::vector<std::string>> OpenClawInstall::runs() const
{
    std::vector<std::vector<std::string>> runs;
    std::ifstream log(m_dir / "argv.log");
    std::string line;
    while (std::getline(log, line)) {
        if (!line.empty())
            runs.push_back(Json::parse(line).get<std::vector<std::string>>());
    }
    return runs;
}

std::optional<pid_t> OpenClawInstall::pid(std::string const& name) const
{
    std::ifstream file(m_dir / (name + ".pid"));
    pid_t pid = 0;
    if (!(file >> pid))
        return std::nullopt;
    return pid;
}

modules::openclaw::GatewayHost OpenClawInstall::host() const
{
    std::map<std::string, std::string> child {
        { "PATH", bin_dir().string() + ":/usr/bin:/bin" },
        { "HOME", home().string() },
        { "OPENCLAW_FAKE_SCENARIO", (m_dir / "scenario.json").string() },
    };
    return { environment, home(), std::move(child), timings };
}

bool process_alive(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    stat >> pid_text >> name >> state;
    return state != "Z";
}

}
