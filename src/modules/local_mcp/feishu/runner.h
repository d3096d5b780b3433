#pragma once
// The one gate to the Feishu command-line client `lark-cli`: finding it, running one command line with a time
// limit and a 2 MiB cap on each output stream, reading its JSON answer, classifying its error reports, and the
// two sign-in checks (the verified one, which also yields the granted scopes, and the quick local one, which
// yields the user's open id). Nothing is kept between calls; every call starts the program anew.

#include "modules/local_mcp/feishu/capability.h"
#include "modules/local_mcp/feishu/datetime.h"
#include "modules/local_mcp/feishu/error.h"
#include "shared/async.h"
#include "shared/env.h"
#include "shared/json.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::feishu {

using shared::json::Json;

// The limits of the Feishu provider; tests shorten them.
struct FeishuTimings {
    // The verified sign-in check and the command of a document or workspace tool.
    std::chrono::milliseconds command { 13'000 };
    // The local sign-in check.
    std::chrono::milliseconds local_check { 3'000 };
    // A whole workspace tool call, its local check included.
    std::chrono::milliseconds workspace_call { 14'000 };
    // The preparation of an outgoing message (local check and recipient lookup).
    std::chrono::milliseconds message_prepare { 14'000 };
};

// What each output stream may deliver; one byte more fails the run with "feishu_output_too_large".
inline constexpr std::size_t kOutputCap = 2 * 1024 * 1024;

// The program on PATH (read from `environment` at the time of the call): in each absolute directory D, in this
// order, D/node_modules/@larksuite/cli/bin/lark-cli, D/../lib/node_modules/@larksuite/cli/bin/lark-cli and
// D/lark-cli, the first that is a regular file (links followed, the execute bit not tested).
// "feishu_cli_missing" when none is found or PATH is unset.
FeishuResult<std::filesystem::path> executable(shared::env::Environment const& environment = shared::env::process_environment());

// Runs `lark-cli` with the words (passed as they are) and returns the JSON value it printed. Blocks; the child
// (and its process group) is killed when `limit` passes or `cancel` turns true.
FeishuResult<Json> run_cli_blocking(std::vector<std::string> const& words, std::chrono::milliseconds limit,
    std::shared_ptr<std::atomic<bool>> cancel = {});

// The same on the blocking pool. A caller that stops waiting (a time-out around it cancels the awaiting
// operation) has the child's group killed and reaped before the wait ends.
shared::async::Task<FeishuResult<Json>> run_cli(std::vector<std::string> words, std::chrono::milliseconds limit);

// The error that a JSON error report of the program stands for.
FeishuError classify_cli_error(Json const& report);

// "auth status --json --verify": the verified user object, or "feishu_auth_required".
shared::async::Task<FeishuResult<Json>> auth_status(FeishuTimings timings = {});
// "auth status --json", checked by parse_local_user_status_at at the current time.
shared::async::Task<FeishuResult<Json>> local_user_status(FeishuTimings timings = {});
// The local sign-in check of the answer `value` at the instant `now`: the user object, or "feishu_auth_required"
// with the text that names the first failing condition.
FeishuResult<Json> parse_local_user_status_at(Json const& value, Instant now);

// Whether every scope that `capability` needs occurs among the words (exact comparison).
bool has_required_scopes(Capability capability, std::vector<std::string_view> const& granted);
// The capabilities whose scopes the verified user holds, in their fixed order.
shared::async::Task<FeishuResult<std::vector<Capability>>> granted_capabilities(FeishuTimings timings = {});
// The granted capabilities of a verified user object.
std::vector<Capability> capabilities_of_user(Json const& user);

// "--" + flag + "=" + value, as one argument word.
std::string flag_word(std::string_view flag, std::string_view value);

}
