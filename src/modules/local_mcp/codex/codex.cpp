#include "modules/local_mcp/codex/codex.h"

#include "codex/codex_build.h"
#include "shared/blocking.h"
#include "shared/platform.h"
#include "shared/text.h"

#include <fmt/format.h>
#include <system_error>

namespace kestrin::modules::local_mcp::codex {

namespace fs = std::filesystem;
using shared::json::Json;

namespace {

constexpr std::string_view kPrompt = "Answer this Kestrin voice request with a concise text response in the user's language.";
constexpr std::size_t kMaxOutputBytes = 32768;
constexpr std::size_t kMaxAnswerCharacters = 2400;
constexpr std::size_t kMaxTaskCharacters = 4000;

// Variables a Codex session sets for its own children; a run started from inside one must not inherit them.
constexpr std::string_view kSessionVariables[] = {
    "CODEX_THREAD_ID", "CODEX_SESSION_ID", "CODEX_CI", "CODEX_SANDBOX", "CODEX_SANDBOX_NETWORK_DISABLED",
};

bool is_file(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

}

Settings Settings::make_default()
{
    return Settings {
        .environment = std::shared_ptr<shared::env::Environment const>(&shared::env::process_environment(), [](auto const*) { }),
        .npm_registry = std::string(kDefaultNpmRegistry),
        .timing = {},
    };
}

fs::path managed_executable(fs::path const& codex_root)
{
    using namespace shared::platform;
    return codex_root / "runtime" / "node_modules" / "@openai"
        / fmt::format("codex-{}-{}/vendor/{}-{}/bin", kNpmOperatingSystem, kNpmArchitecture, kProcessor, kVendorSystem) / "codex";
}

std::optional<fs::path> on_path(std::string_view name, shared::env::Environment const& environment)
{
    auto path = environment.raw("PATH");
    if (!path)
        return std::nullopt;
    for (auto entry : shared::text::split(*path, ':')) {
        if (entry.empty() || entry.front() != '/')
            continue;
        auto candidate = fs::path(entry) / name;
        if (is_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> executable(fs::path const& codex_root, shared::env::Environment const& environment)
{
    auto managed = managed_executable(codex_root);
    if (is_file(managed))
        return managed;
    return on_path("codex", environment);
}

shared::process::Command command(fs::path const& program)
{
    // Every stream goes to nothing until a caller connects one: Codex's warnings on standard error are never read.
    shared::process::Command command({ program.string() }, shared::process::ProcessGroup::Supervised, shared::process::StreamPolicy::null_device(),
        shared::process::StreamPolicy::null_device());
    auto environment = shared::env::process_variables();
    for (auto name : kSessionVariables)
        environment.erase(std::string(name));
    command.environment = std::move(environment);
    command.stdin_mode = shared::process::Stdin::Null;
    return command;
}

shared::async::Task<bool> run_status(shared::process::Command command, std::chrono::milliseconds limit)
{
    auto job = [command = std::move(command), limit]() mutable {
        command.deadline = std::chrono::steady_clock::now() + limit;
        auto output = shared::process::run(command);
        return output.has_value() && output->success();
    };
    co_return co_await shared::async::spawn_blocking_or(std::move(job), false);
}

shared::async::Task<bool> login_status(fs::path executable, SettingsHandle settings)
{
    auto login = command(executable);
    login.argv.insert(login.argv.end(), { "login", "status" });
    co_return co_await run_status(std::move(login), settings->timing.login_status);
}

std::vector<Json> tool_definitions()
{
    return {
        Json {
            { "name", "codex_submit_task" },
            { "description", "Ask Codex on the paired computer for a written analysis or draft. Returns a task ID. Use codex_get_task to check for the result. It cannot modify files or operate devices." },
            { "inputSchema", { { "type", "object" }, { "properties", { { "task", { { "type", "string" }, { "maxLength", 4000 } } } } }, { "required", { "task" } }, { "additionalProperties", false } } },
        },
        Json {
            { "name", "codex_get_task" },
            { "description", "Read the status or answer for a task submitted to Codex. If it is still running, tell the user and keep the task ID for a later check." },
            { "inputSchema", { { "type", "object" }, { "properties", { { "task_id", { { "type", "string" }, { "format", "uuid" } } } } }, { "required", { "task_id" } }, { "additionalProperties", false } } },
        },
    };
}

ErrorOr<std::string> task_text(Json const& arguments)
{
    if (!arguments.is_object())
        return code_error("codex_invalid_task");
    auto task = arguments.find("task");
    if (task == arguments.end() || !task->is_string())
        return code_error("codex_invalid_task");
    auto text = shared::text::trim(task->get_ref<std::string const&>());
    if (text.empty() || shared::text::scalar_count(text) > kMaxTaskCharacters)
        return code_error("codex_invalid_task");
    return std::string(text);
}

ErrorOr<std::string> run_task(fs::path const& executable, fs::path const& working_directory, std::string const& text,
    std::chrono::milliseconds limit, std::shared_ptr<std::atomic<bool>> cancel)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::error_code error;
    fs::create_directories(working_directory, error);
    if (error)
        return code_error("codex_task_failed");

    auto run = command(executable);
    run.argv.insert(run.argv.end(), {
        "exec", "--ephemeral", "--ignore-user-config", "--ignore-rules", "--sandbox", "read-only", "--skip-git-repo-check",
        "-c", "approval_policy=\"never\"", "-c", "web_search=\"disabled\"", "-c", "mcp_servers={}",
        "--disable", "apps", "--disable", "shell_tool", "--disable", "unified_exec", "--disable", "in_app_browser",
        "--disable", "in_app_local_automation", "-" });
    run.working_directory = working_directory;
    run.stdin_mode = shared::process::Stdin::Pipe;
    run.stdin_data = std::string(kPrompt) + "\n\n" + text;
    run.stdout_policy = shared::process::StreamPolicy::kill_past(kMaxOutputBytes);
    run.deadline = deadline;
    run.cancel = std::move(cancel);
    auto output = shared::process::run(run);
    if (!output)
        return code_error("codex_task_failed");
    if (output->ending == shared::process::Ending::TimedOut)
        return code_error("codex_task_timeout");
    if (output->stream_failure() || output->stdout_truncated || !output->success())
        return code_error("codex_task_failed");
    auto decoded = shared::text::decode_lossy_utf8(output->stdout_bytes);
    auto answer = shared::text::scalar_prefix(shared::text::trim(decoded), kMaxAnswerCharacters);
    if (answer.empty())
        return code_error("codex_task_failed");
    return std::string(answer);
}

}
