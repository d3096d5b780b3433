#pragma once
// The tool hub's record of Codex tasks: at most one running task, whose run goes on in the background, and
// the outcomes of finished ones, kept 900 s and at most 16. The hub keeps it behind its Codex task lock;
// `call_tool` runs one tool call on it.

#include "modules/local_mcp/codex/codex.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kestrin::modules::local_mcp::codex {

// What the background run and its task share: the cancel flag and, once the run has ended, its outcome.
class CodexRun {
public:
    CodexRun();

    std::shared_ptr<std::atomic<bool>> const& cancel_flag() const { return m_cancel; }
    void abort() { m_cancel->store(true); }

    // Records the end; nothing for a run that ended without an outcome.
    void finish(std::optional<ErrorOr<std::string>> outcome);
    bool finished() const;
    std::optional<ErrorOr<std::string>> outcome() const;
    // Waits at most `limit` for the end; whether it came.
    bool wait_finished(std::chrono::milliseconds limit) const;

private:
    std::shared_ptr<std::atomic<bool>> m_cancel;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_ended;
    bool m_finished { false };
    std::optional<ErrorOr<std::string>> m_outcome;
};

// The running task; dropping it aborts its run.
struct RunningCodexTask {
    std::string id;
    std::string text;
    std::shared_ptr<CodexRun> run;

    RunningCodexTask(std::string id, std::string text, std::shared_ptr<CodexRun> run);
    RunningCodexTask(RunningCodexTask&&) = default;
    RunningCodexTask& operator=(RunningCodexTask&&) = default;
    ~RunningCodexTask();
};

struct FinishedCodexTask {
    std::string id;
    ErrorOr<std::string> outcome; // the answer, or the error code
    std::chrono::steady_clock::time_point completed;
};

struct CodexTaskState {
    std::optional<RunningCodexTask> running;
    std::deque<FinishedCodexTask> finished;
};

using Clock = std::chrono::steady_clock;

// Starts `run_task` in the background and returns its shared record.
using RunStarter = std::function<std::shared_ptr<CodexRun>(std::filesystem::path executable, std::string text)>;

// Moves an ended run into the finished outcomes at `now`, then drops outcomes 900 s old or more and the
// oldest beyond 16.
void harvest_and_prune(CodexTaskState&, Clock::time_point now);

// One call of a Codex tool, the caller holding the task lock: housekeeping, then "codex_submit_task" or
// "codex_get_task". A submission with no task running looks up the executable below `codex_root`
// ("codex_not_installed") and starts it with `start`.
ErrorOr<shared::json::Json> call_tool(CodexTaskState&, Clock::time_point now, std::string_view tool,
    shared::json::Json const& arguments, std::filesystem::path const& codex_root, SettingsHandle const&, RunStarter const& start);

// The starter the hub uses: `run_task` on the blocking pool, launched from `executor`, working directory
// <codex_root>/workspace.
RunStarter background_starter(shared::async::asio::any_io_executor executor, std::filesystem::path codex_root, SettingsHandle);

// Empties the state and returns the run that was going on (already aborted), for the caller to wait for.
std::shared_ptr<CodexRun> clear(CodexTaskState&);

}
