#include "fake_cli.h"

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace kestrin::modules::local_mcp::feishu::testing {

using shared::json::Json;

FakeCli::FakeCli()
{
    std::filesystem::create_directories(m_directory / "bin");
    std::filesystem::create_symlink(kestrin::testing::fixtures_dir() / "feishu" / "lark-cli", m_directory / "bin" / "lark-cli");
    if (auto const* path = std::getenv("PATH"))
        m_saved_path = path;
    auto path = (m_directory / "bin").string() + ":" + m_saved_path.value_or("/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("LARK_FAKE_SCENARIO", (m_directory / "scenario.json").c_str(), 1);
    ::setenv("LARK_FAKE_LOG", (m_directory / "runs.jsonl").c_str(), 1);
    scenario(Json::object());
}

FakeCli::~FakeCli()
{
    if (m_saved_path)
        ::setenv("PATH", m_saved_path->c_str(), 1);
    else
        ::unsetenv("PATH");
    ::unsetenv("LARK_FAKE_SCENARIO");
    ::unsetenv("LARK_FAKE_LOG");
}

void FakeCli::scenario(Json const& value)
{
    kestrin::testing::write_file(m_directory / "scenario.json", value.dump());
}

std::vector<Json> FakeCli::runs() const
{
    std::vector<Json> runs;
    std::ifstream log(m_directory / "runs.jsonl");
    std::string line;
    while (std::getline(log, line)) {
        if (!line.empty())
            runs.push_back(Json::parse(line));
    }
    return runs;
}

std::vector<std::vector<std::string>> FakeCli::argvs() const
{
    std::vector<std::vector<std::string>> result;
    for (auto const& run : runs())
        result.push_back(run["argv"].get<std::vector<std::string>>());
    return result;
}

void FakeCli::uninstall()
{
    std::filesystem::remove(m_directory / "bin" / "lark-cli");
}

bool FakeCli::processes_left() const
{
    auto const marker = (m_directory / "bin" / "lark-cli").string();
    auto any_left = [&] {
        for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
            auto const name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // Through the stream, not its buffer: a process that ends while it is read fails the read (ESRCH),
            // which the buffer throws and the stream only records.
            std::ifstream cmdline(entry.path() / "cmdline");
            std::string text;
            std::getline(cmdline, text, '\n');
            if (text.find(marker) != std::string::npos && process_alive(static_cast<pid_t>(std::stol(name))))
                return true;
        }
        return false;
    };
    return !kestrin::testing::eventually([&] { return !any_left(); });
}

bool process_alive(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

bool process_gone_soon(pid_t pid)
{
    return kestrin::testing::eventually([pid] { return !process_alive(pid); });
}

}
