#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::testing {

TempDir::TempDir()
{
    auto base = std::filesystem::temp_directory_path();
    std::string pattern = (base / "kestrin-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit)
{
    auto const give_up = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::filesystem::path write_file(std::filesystem::path const& path, std::string const& contents, int mode)
{
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
    }
    ::chmod(path.c_str(), mode);
    return path;
}

std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::filesystem::path fixtures_dir() { return KESTRIN_FIXTURES_DIR; }

std::filesystem::path test_binary_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

std::map<int, std::string> descriptors_above_2(pid_t pid)
{
    std::map<int, std::string> descriptors;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "fd", error)) {
        auto const number = std::stoi(entry.path().filename().string());
        if (number <= 2)
            continue;
        std::error_code gone;
        auto const target = std::filesystem::read_symlink(entry.path(), gone);
        if (!gone)
            descriptors.emplace(number, target.string());
    }
    return descriptors;
}

std::map<std::uint64_t, std::uint16_t> tcp_sockets_by_inode()
{
    std::map<std::uint64_t, std::uint16_t> sockets;
    for (char const* table : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            std::uint64_t inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto const colon = local.rfind(':');
            if (!fields || colon == std::string::npos)
                continue;
            sockets[inode] = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    return sockets;
}

std::vector<std::string> describe_descriptors(std::map<int, std::string> const& descriptors)
{
    auto const tcp = tcp_sockets_by_inode();
    std::vector<std::string> described;
    for (auto const& [number, target] : descriptors) {
        std::string what = target;
        if (target.starts_with("socket:[")) {
            auto const found = tcp.find(std::stoull(target.substr(8)));
            if (found != tcp.end())
                what = "TCP socket on port " + std::to_string(found->second);
        }
        described.push_back(std::to_string(number) + ": " + what);
    }
    return described;
}

}
