#include "support_openclaw/openclaw_fixture.h"

#include "support_http/http_fixture.h"
#include "support/test_command.h"

#include <fstream>
#include <future>
#include <iostream>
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

ErrorOr<std::unique_ptr<FakeGateway>> FakeGateway::start(Json const& scenario, OpenClawInstall& install)
{
    static std::atomic<int> counter { 0 };
    auto name = "gateway-" + std::to_string(counter++);
    auto scenario_path = write_file(install.home().parent_path() / (name + ".json"), scenario.dump());
    std::unique_ptr<FakeGateway> fake(new FakeGateway);
    fake->m_log = install.home().parent_path() / (name + ".log");
    write_file(fake->m_log, "");

    auto command = test_command({ "/usr/bin/python3", (fixtures_dir() / "openclaw" / "fake_gateway.py").string(), scenario_path.string(), fake->m_log.string() });
    auto server = TRY(start_announcing_server(std::move(command), "fake_gateway"));
    fake->m_port = server.port;
    fake->m_child = std::move(server.child);
    install.write_config({ { "gateway", { { "port", fake->m_port } } } });
    return fake;
}

FakeGateway::~FakeGateway()
{
    if (!m_child)
        return;
    m_child->kill();
    (void)m_child->wait();
}

std::vector<Json> FakeGateway::log() const
{
    std::vector<Json> entries;
    std::ifstream file(m_log);
    std::string line;
    while (std::getline(file, line)) {
        // The last line may still be half written.
        auto entry = Json::parse(line, nullptr, false);
        if (!entry.is_discarded())
            entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<Json> FakeGateway::entries(std::string_view kind) const
{
    std::vector<Json> found;
    for (auto& entry : log()) {
        if (entry["kind"] == kind)
            found.push_back(std::move(entry));
    }
    return found;
}

std::vector<Json> FakeGateway::requests() const
{
    std::vector<Json> found;
    for (auto& entry : entries("frame")) {
        if (entry["frame"].value("method", "") != "connect")
            found.push_back(std::move(entry["frame"]));
    }
    return found;
}

bool FakeGateway::wait_for(std::string_view kind, std::size_t count, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return entries(kind).size() >= count; }, timeout);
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
