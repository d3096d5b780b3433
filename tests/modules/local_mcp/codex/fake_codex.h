#pragma once
// The fake `codex` and `npm` of tests/fixtures/codex behind a scratch directory: a PATH directory that links
// the programs asked for, their scenario files, and what they logged.

#include "shared/env.h"
#include "shared/json.h"
#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace kestrin::modules::local_mcp::codex {

class FakeCodex {
public:
    // Links the named fixtures ("codex", "npm") into the PATH directory.
    explicit FakeCodex(std::vector<std::string> const& programs = { "codex" })
    {
        std::filesystem::create_directories(bin());
        for (auto const& program : programs)
            std::filesystem::create_symlink(kestrin::testing::fixtures_dir() / "codex" / program, bin() / program);
        ::setenv("KESTRIN_FAKE_CODEX_DIR", m_directory.path().c_str(), 1);
    }

    std::filesystem::path bin() const { return m_directory / "bin"; }
    std::filesystem::path const& directory() const { return m_directory.path(); }

    // A PATH of a relative entry, an empty one and the fake's directory.
    std::shared_ptr<shared::env::Environment const> environment() const
    {
        auto environment = std::make_shared<shared::env::MapEnvironment>();
        environment->set("PATH", "relative/bin::" + bin().string());
        return environment;
    }

    void scenario(shared::json::Json const& scenario) const
    {
        kestrin::testing::write_file(m_directory / "scenario.json", scenario.dump());
    }
    void npm_scenario(shared::json::Json const& scenario) const
    {
        kestrin::testing::write_file(m_directory / "npm.json", scenario.dump());
    }

    std::vector<shared::json::Json> log(std::string const& name = "log.jsonl") const
    {
        std::vector<shared::json::Json> lines;
        if (!std::filesystem::exists(m_directory / name))
            return lines;
        auto text = kestrin::testing::read_file(m_directory / name);
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            lines.push_back(shared::json::Json::parse(text.substr(start, end - start)));
            start = end + 1;
        }
        return lines;
    }

    std::optional<int> pid(std::string const& name = "pid") const
    {
        if (!std::filesystem::exists(m_directory / name))
            return std::nullopt;
        return std::stoi(kestrin::testing::read_file(m_directory / name));
    }

    // Waits up to 10 s for the pid file.
    std::optional<int> wait_for_pid(std::string const& name = "pid") const
    {
        static_cast<void>(kestrin::testing::eventually([&] { return pid(name).has_value(); }));
        return pid(name);
    }

    bool finished(std::string const& subcommand) const { return std::filesystem::exists(m_directory / ("finished-" + subcommand)); }

private:
    kestrin::testing::TempDir m_directory;
};

// Whether a process with that id still exists (a zombie counts as gone only once reaped).
inline bool process_exists(int pid)
{
    return ::kill(pid, 0) == 0;
}

}
