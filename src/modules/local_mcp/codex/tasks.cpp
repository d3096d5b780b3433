#include "modules/local_mcp/codex/tasks.h"

#include "shared/ids.h"

namespace kestrin::modules::local_mcp::codex {

using shared::json::Json;

namespace {

constexpr auto kKeptFor = std::chrono::seconds(900);
constexpr std::size_t kKeptAtMost = 16;

Json running_answer(std::string const& id)
{
    return Json { { "status", "running" }, { "task_id", id } };
}

}

CodexRun::CodexRun()
    : m_cancel(std::make_shared<std::atomic<bool>>(false))
{
}

void CodexRun::finish(std::optional<ErrorOr<std::string>> outcome)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        m_finished = true;
        m_outcome = std::move(outcome);
    }
    m_ended.notify_all();
}

bool CodexRun::finished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

std::optional<ErrorOr<std::string>> CodexRun::outcome() const
{
    std::lock_guard lock(m_mutex);
    return m_outcome;
}

bool CodexRun::wait_finished(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, limit, [this] { return m_finished; });
}

void harvest_and_prune(CodexTaskState& state, Clock::time_point now)
{
    if (state.running && state.running->run->finished()) {
        auto outcome = state.running->run->outcome();
        state.finished.push_back(FinishedCodexTask {
            state.running->id,
            outcome ? std::move(*outcome) : ErrorOr<std::string>(code_error("codex_task_failed")),
            now,
        });
        state.running.reset();
    }
    std::erase_if(state.finished, [now](FinishedCodexTask const& task) {
        return now >= task.completed && now - task.completed >= kKeptFor;
    });
    while (state.finished.size() > kKeptAtMost)
        state.finished.pop_front();
}

ErrorOr<Json> call_tool(CodexTaskState& state, Clock::time_point now, std::string_view tool, Json const& arguments,
    std::filesystem::path const& codex_root, SettingsHandle const& settings, RunStarter const& start)
{
    harvest_and_prune(state, now);
    if (tool == "codex_get_task") {
        auto id_value = arguments.is_object() ? arguments.value("task_id", Json()) : Json();
        if (!id_value.is_string())
            return code_error("codex_invalid_task_id");
        auto id = shared::ids::parse_uuid(id_value.get_ref<std::string const&>());
        if (!id)
            return code_error("codex_invalid_task_id");
        if (state.running && state.running->id == *id)
            return running_answer(*id);
        for (auto const& task : state.finished) {
            if (task.id != *id)
                continue;
            if (task.outcome)
                return Json { { "answer", *task.outcome }, { "status", "completed" }, { "task_id", task.id } };
            return Json { { "error", task.outcome.error().code }, { "status", "failed" }, { "task_id", task.id } };
        }
        return code_error("codex_task_not_found");
    }
    if (tool == "codex_submit_task") {
        auto text = TRY(task_text(arguments));
        if (state.running) {
            if (state.running->text == text)
                return running_answer(state.running->id);
            return code_error("codex_busy");
        }
        auto program = executable(codex_root, *settings->environment);
        if (!program)
            return code_error("codex_not_installed");
        auto id = shared::ids::uuid_v4();
        auto run = start(*program, text);
        state.running.emplace(id, std::move(text), std::move(run));
        return running_answer(id);
    }
    return code_error("codex_unknown_tool");
}

RunStarter background_starter(shared::async::asio::any_io_executor executor, std::filesystem::path codex_root, SettingsHandle settings)
{
    return [executor, codex_root = std::move(codex_root), settings](std::filesystem::path program, std::string text) {
        auto run = std::make_shared<CodexRun>();
        auto job = [program = std::move(program), directory = codex_root / "workspace", text = std::move(text),
                       limit = settings->timing.task, cancel = run->cancel_flag()]() {
            return run_task(program, directory, text, limit, cancel);
        };
        auto task = [](std::shared_ptr<CodexRun> run, decltype(job) job) -> shared::async::Task<void> {
            std::optional<ErrorOr<std::string>> outcome;
            try {
                outcome = co_await shared::async::spawn_blocking(std::move(job));
            } catch (...) {
            }
            run->finish(std::move(outcome));
        };
        shared::async::asio::co_spawn(shared::async::serialised(executor), task(run, std::move(job)), [run](std::exception_ptr) {
            // A run that never reached its end (its coroutine was destroyed) still ends, without an outcome.
            run->finish(std::nullopt);
        });
        return run;
    };
}

std::shared_ptr<CodexRun> clear(CodexTaskState& state)
{
    std::shared_ptr<CodexRun> run;
    if (state.running) {
        run = state.running->run;
        run->abort();
    }
    state = CodexTaskState {};
    return run;
}

RunningCodexTask::RunningCodexTask(std::string id, std::string text, std::shared_ptr<CodexRun> run)
    : id(std::move(id))
    , text(std::move(text))
    , run(std::move(run))
{
}

RunningCodexTask::~RunningCodexTask()
{
    if (run)
        run->abort();
}

}
