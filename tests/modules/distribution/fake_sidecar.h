#pragma once
// The fake distribution sidecar of tests/fixtures/distribution, copied into a scratch directory (the sidecar must
// be a regular file, never a link) with the scenario it plays and the record of how it was run.

#include "support/test_support.h"

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrin::testing {

class FakeSidecar {
public:
    // The sidecar goes to <scratch>/<relative directory>/kestrin-distribution (an absolute directory is used as it
    // stands; nothing may be called kestrin-distribution there yet).
    explicit FakeSidecar(std::filesystem::path const& relative_directory = "bin")
        : m_directory(m_scratch / relative_directory)
    {
        std::filesystem::create_directories(m_directory);
        std::filesystem::copy_file(fixtures_dir() / "distribution" / "kestrin-distribution", path());
        std::filesystem::permissions(path(), std::filesystem::perms(0755));
    }
    ~FakeSidecar()
    {
        // A grandchild that left our process group is not ours to keep.
        if (auto pid = grandchild_pid())
            ::kill(*pid, SIGKILL);
    }

    std::filesystem::path const& scratch() const { return m_scratch.path(); }
    std::filesystem::path const& directory() const { return m_directory; }
    std::filesystem::path path() const { return m_directory / "kestrin-distribution"; }

    // `scenarios` maps "<group> <command>" (or "*") to {"steps": [...], "exit": n}.
    void play(nlohmann::json const& scenarios) const { write_file(m_directory / "scenario.json", scenarios.dump()); }

    std::vector<nlohmann::json> invocations() const
    {
        std::vector<nlohmann::json> result;
        if (!std::filesystem::exists(m_directory / "invocations.jsonl"))
            return result;
        auto text = read_file(m_directory / "invocations.jsonl");
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            result.push_back(nlohmann::json::parse(text.substr(start, end - start)));
            start = end + 1;
        }
        return result;
    }

    std::optional<pid_t> grandchild_pid() const
    {
        auto file = m_directory / "grandchild.pid";
        if (!std::filesystem::exists(file))
            return std::nullopt;
        return static_cast<pid_t>(std::stol(read_file(file)));
    }

private:
    TempDir m_scratch;
    std::filesystem::path m_directory;
};

// True once the process is gone or only a zombie; waits up to ten seconds for a kill to land.
inline bool process_gone(pid_t pid)
{
    return eventually([pid] {
        auto stat = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
        if (!std::filesystem::exists(stat))
            return true;
        auto text = read_file(stat);
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    });
}

// Steps of a scenario, for brevity.
inline nlohmann::json emit(nlohmann::json value) { return { { "emit", std::move(value) } }; }
inline nlohmann::json raw(std::string text) { return { { "raw", std::move(text) } }; }
inline nlohmann::json progress_line(std::string stage, nlohmann::json data = nullptr)
{
    nlohmann::json line = { { "type", "progress" }, { "stage", std::move(stage) }, { "message", "working" } };
    if (!data.is_null())
        line["data"] = std::move(data);
    return line;
}
inline nlohmann::json result_line(nlohmann::json data) { return { { "type", "result" }, { "ok", true }, { "data", std::move(data) } }; }
inline nlohmann::json error_line(std::string code, std::string message = "it failed")
{
    return { { "type", "error" }, { "ok", false }, { "code", std::move(code) }, { "message", std::move(message) } };
}

}
