#pragma once
// The Codex provider: where the `codex` command line is, how every `codex` and `npm` child is prepared, the
// sign-in probe, the two tool definitions, and one task run. Failures of tool calls are `Error`s whose code
// and message are the same "codex_..." word.

#include "shared/async.h"
#include "shared/env.h"
#include "shared/error.h"
#include "shared/json.h"
#include "shared/spawn.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::codex {

struct Timing {
    std::chrono::milliseconds login_status { 10'000 };
    std::chrono::milliseconds task { 180'000 };
    std::chrono::milliseconds install { 180'000 };
    std::chrono::milliseconds login { 180'000 };
};

struct Settings {
    // Where PATH is read for the look-ups; children inherit the process's own environment.
    std::shared_ptr<shared::env::Environment const> environment;
    // The npm registry the private installation comes from.
    std::string npm_registry;
    Timing timing;

    // The process's environment, the configured registry, the standard limits.
    static Settings make_default();
};

using SettingsHandle = std::shared_ptr<Settings const>;

inline constexpr std::string_view kPackage = "@openai/codex@0.167.2";
inline constexpr std::string_view kPackageVersion = "0.167.2";

// <root>/runtime/node_modules/@openai/codex-<os>-<arch>/vendor/<cpu>-<vendor>/bin/codex, whether or not it exists.
std::filesystem::path managed_executable(std::filesystem::path const& codex_root);
// The first absolute PATH entry that holds `name` as a file, joined with it.
std::optional<std::filesystem::path> on_path(std::string_view name, shared::env::Environment const&);
// The managed executable when it is a file (through links), else `codex` on PATH.
std::optional<std::filesystem::path> executable(std::filesystem::path const& codex_root, shared::env::Environment const&);

// A child of `program` with the inherited environment less the CODEX_* session variables, standard input
// from nothing, its output discarded, and its own process group, killed whenever we stop waiting for it.
shared::process::Command command(std::filesystem::path const& program);
// Whether the child started, ended within `limit` and exited with 0. Runs on the blocking pool.
shared::async::Task<bool> run_status(shared::process::Command, std::chrono::milliseconds limit);
// `codex login status`, within the settings' limit.
shared::async::Task<bool> login_status(std::filesystem::path executable, SettingsHandle);

// "codex_submit_task" and "codex_get_task".
std::vector<shared::json::Json> tool_definitions();
// The trimmed "task" of the arguments, 1 to 4000 characters, else "codex_invalid_task".
ErrorOr<std::string> task_text(shared::json::Json const& arguments);

// One run: the answer (trimmed, at most 2400 characters), "codex_task_failed" or "codex_task_timeout".
// Setting `cancel` kills the run's whole process group. Blocking.
ErrorOr<std::string> run_task(std::filesystem::path const& executable, std::filesystem::path const& working_directory,
    std::string const& text, std::chrono::milliseconds limit, std::shared_ptr<std::atomic<bool>> cancel);

}
