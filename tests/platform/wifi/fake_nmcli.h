#pragma once
// Drives tests/fixtures/wifi/nmcli: a scenario file, an environment whose PATH finds the stand-in first, and
// the record of how it was called.

#include "platform/wifi/network_manager.h"
#include "shared/json.h"
#include "support/test_support.h"

#include <csignal>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrin::testing {

class FakeNmcli {
public:
    explicit FakeNmcli(shared::json::Json const& scenario)
    {
        write_file(m_dir / "scenario.json", scenario.dump());
    }

    std::map<std::string, std::string> environment() const
    {
        return {
            { "PATH", (fixtures_dir() / "wifi").string() + ":/usr/bin:/bin" },
            { "FAKE_NMCLI_SCENARIO", (m_dir / "scenario.json").string() },
            { "FAKE_NMCLI_LOG", (m_dir / "calls.jsonl").string() },
            { "FAKE_NMCLI_PIDS", (m_dir / "pids").string() },
        };
    }

    platform::wifi::NetworkManagerSource source() const
    {
        return platform::wifi::NetworkManagerSource({ .environment = environment() });
    }

    // The arguments of every call, in order.
    std::vector<std::vector<std::string>> calls() const
    {
        std::vector<std::vector<std::string>> calls;
        std::ifstream log(m_dir / "calls.jsonl");
        for (std::string line; std::getline(log, line);)
            calls.push_back(shared::json::Json::parse(line).get<std::vector<std::string>>());
        return calls;
    }

    // The hanging stand-in and the child it started.
    std::vector<pid_t> hanging_pids() const
    {
        std::istringstream text(read_file(m_dir / "pids"));
        std::vector<pid_t> pids;
        for (pid_t pid; text >> pid;)
            pids.push_back(pid);
        return pids;
    }

private:
    TempDir m_dir;
};

// Gone or a zombie waiting for a parent that may never reap it.
inline bool process_has_ended_now(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    auto end_of_name = text.rfind(')');
    return end_of_name != std::string::npos && text.substr(end_of_name + 2, 1) == "Z";
}

// A SIGKILL is delivered asynchronously: a grandchild we do not reap may take a moment to die.
inline bool process_has_ended(pid_t pid)
{
    return kestrin::testing::eventually([pid] { return process_has_ended_now(pid); });
}

}
