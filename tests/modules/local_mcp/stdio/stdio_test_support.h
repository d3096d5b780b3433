#pragma once
// What the stdio tests share: a runtime to run coroutines on, the fixture server, and looks at /proc.

#include "modules/local_mcp/store/connection.h"
#include "shared/async.h"
#include "support/test_support.h"

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrin::modules::local_mcp::stdio::testing {

namespace asio = shared::async::asio;

// Runs the task on the runtime and waits for its result; a hang fails after `limit`.
template<typename T>
T run_task(shared::async::Runtime& runtime, shared::async::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30))
{
    auto future = asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("task did not finish in time");
    return future.get();
}

std::filesystem::path fixture_server();

// An enabled stdio connection, approved, that runs the fixture server with "--marker" `marker` and `args`; no tools.
store::Connection fixture_connection(std::string id, std::string name, std::string const& marker, std::vector<std::string> args);

using kestrin::testing::eventually;

// Kills, when it goes, whatever a failed test left of the fixture servers started with `marker`, and reaps our
// own zombies, so that no run leaves processes behind.
class ProcessSweep {
public:
    explicit ProcessSweep(std::string marker)
        : m_marker(std::move(marker))
    {
    }
    ~ProcessSweep();
    ProcessSweep(ProcessSweep const&) = delete;
    ProcessSweep& operator=(ProcessSweep const&) = delete;

private:
    std::string m_marker;
};

// The state letter of the process (R, S, Z, ...), or nothing when it no longer exists.
std::optional<char> process_state(pid_t);
// True once the process is no longer listed (reaped), within `limit`.
bool reaped_within(pid_t, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True once the process is reaped or a zombie of someone else (an orphan waiting for its new parent).
bool dead_within(pid_t, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The processes whose command line holds `marker` as one argument.
std::vector<pid_t> processes_with_marker(std::string const& marker);
// Our own children that are zombies.
std::vector<pid_t> zombie_children();

}
