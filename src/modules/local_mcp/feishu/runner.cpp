#include "modules/local_mcp/feishu/runner.h"

#include "modules/local_mcp/feishu/sanitize.h"
#include "shared/env.h"
#include "shared/spawn.h"
#include "shared/text.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <exception>
#include <fmt/format.h>
#include <map>
#include <sys/stat.h>

namespace kestrin::modules::local_mcp::feishu {

namespace {

namespace asio = shared::async::asio;
namespace process = shared::process;
using shared::json::find_member;
using shared::json::string_member;

constexpr std::string_view kLoginExpired = "Feishu user login expired or unavailable; re-authenticate lark-cli";
constexpr std::string_view kNotVerified = "Feishu user login is not verified; run lark-cli auth login";
constexpr std::string_view kBrandNotFeishu = "lark-cli brand is not configured for Feishu";
constexpr std::string_view kIdentityNotReady = "Feishu user identity is not ready";
constexpr std::string_view kOpenIdUnavailable = "Feishu user openId is unavailable";
constexpr std::string_view kTokenExpired = "Feishu user token expired; re-authenticate lark-cli";
constexpr std::string_view kPermissionDeniedDetail = "Feishu permission denied; authorize required scopes in lark-cli";

bool is_regular_file_followed(std::filesystem::path const& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Our own environment with the client's update and skills notices switched off.
std::map<std::string, std::string> child_environment()
{
    auto environment = shared::env::process_variables();
    environment["LARKSUITE_CLI_NO_UPDATE_NOTIFIER"] = "1";
    environment["LARKSUITE_CLI_NO_SKILLS_NOTIFIER"] = "1";
    return environment;
}

std::optional<Json> parse_json(std::string const& bytes)
{
    auto value = shared::json::parse(bytes);
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

std::optional<std::string_view> non_blank(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    auto trimmed = shared::text::trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

FeishuError permission_denied(Json const& error)
{
    if (auto const* scopes = find_member(error, "missing_scopes"); scopes && scopes->is_array()) {
        std::vector<std::string> kept;
        for (auto const& scope : *scopes) {
            if (!scope.is_string())
                continue;
            std::string reduced;
            for (char c : scope.get_ref<std::string const&>()) {
                bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
                if (allowed && reduced.size() < 80)
                    reduced.push_back(c);
            }
            if (!reduced.empty())
                kept.push_back(std::move(reduced));
            if (kept.size() == 4)
                break;
        }
        if (!kept.empty())
            return FeishuError::with_detail(codes::kPermissionDenied, fmt::format("missing_scope: {}", fmt::join(kept, ", ")));
    }
    if (auto message = string_member(error, "message")) {
        if (sanitize_detail(*message))
            return FeishuError::with_detail(codes::kPermissionDenied, *message);
    }
    return FeishuError::with_detail(codes::kPermissionDenied, kPermissionDeniedDetail);
}

FeishuError composed(std::string_view code, Json const& report, Json const& error)
{
    std::vector<std::string> parts;
    if (auto subtype = non_blank(string_member(error, "subtype")))
        parts.emplace_back(*subtype);
    if (auto param = non_blank(string_member(error, "param")))
        parts.push_back(fmt::format("param {}", *param));
    auto message = string_member(error, "message");
    if (!message) {
        if (auto const* data = find_member(report, "data"))
            message = string_member(*data, "error");
    }
    if (auto text = non_blank(message))
        parts.emplace_back(*text);
    if (parts.empty())
        return FeishuError::bare(code);
    return FeishuError::with_detail(code, fmt::format("{}", fmt::join(parts, ": ")));
}

enum class Expiry { Later, NotLater, NoTime };

Expiry expiry_state(Json const& user, std::string_view key, Instant now)
{
    auto text = string_member(user, key);
    if (!text)
        return Expiry::NoTime;
    auto trimmed = shared::text::trim(*text);
    if (trimmed.empty())
        return Expiry::NoTime;
    auto instant = parse_rfc3339_saturating(trimmed);
    if (!instant)
        return Expiry::NoTime;
    return *instant > now ? Expiry::Later : Expiry::NotLater;
}

FeishuError auth_required(std::string_view text)
{
    return FeishuError::with_detail(codes::kAuthRequired, text);
}

}

FeishuResult<std::filesystem::path> executable(shared::env::Environment const& environment)
{
    auto path = environment.raw("PATH");
    if (!path)
        return FeishuError::bare(codes::kCliMissing);
    for (auto directory : shared::text::split(*path, ':')) {
        if (directory.empty() || directory.front() != '/')
            continue;
        std::filesystem::path base(directory);
        for (auto const* candidate : { "node_modules/@larksuite/cli/bin/lark-cli", "../lib/node_modules/@larksuite/cli/bin/lark-cli", "lark-cli" }) {
            auto full = base / candidate;
            if (is_regular_file_followed(full))
                return full;
        }
    }
    return FeishuError::bare(codes::kCliMissing);
}

FeishuResult<Json> run_cli_blocking(std::vector<std::string> const& words, std::chrono::milliseconds limit, std::shared_ptr<std::atomic<bool>> cancel)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    auto program = TRY(executable());
    std::vector<std::string> argv { program.string() };
    argv.insert(argv.end(), words.begin(), words.end());
    // The first stream past its cap ends the run; what is left of it is never read.
    process::Command command(std::move(argv), process::ProcessGroup::Supervised, process::StreamPolicy::kill_past(kOutputCap),
        process::StreamPolicy::kill_past(kOutputCap));
    command.environment = child_environment();
    command.stdin_mode = process::Stdin::Null;
    command.deadline = deadline;
    command.cancel = std::move(cancel);

    auto output = process::run(command);
    if (!output)
        return FeishuError::bare(codes::kCliFailed);
    if (output->ending == process::Ending::TimedOut || output->ending == process::Ending::Cancelled)
        return FeishuError::with_detail(codes::kCliTimeout, "lark-cli command timed out");
    // A stream that could not be read is not a complete one.
    if (output->stream_failure())
        return FeishuError::bare(codes::kCliFailed);
    if (output->stdout_truncated || output->stderr_truncated)
        return FeishuError::bare(codes::kOutputTooLarge);
    // Without the exit status, the streams cannot say whether the run succeeded.
    if (output->ending == process::Ending::WaitFailed)
        return FeishuError::bare(codes::kCliFailed);

    auto printed = parse_json(output->stdout_bytes);
    if (!output->success()) {
        // The raw text of the streams never becomes a detail: only a JSON report is classified.
        auto report = parse_json(output->stderr_bytes);
        if (!report)
            report = printed;
        return classify_cli_error(report.value_or(Json(nullptr)));
    }
    if (!printed)
        return FeishuError::bare(codes::kCliFailed);
    if (auto const* ok = find_member(*printed, "ok"); ok && ok->is_boolean() && !ok->get<bool>())
        return classify_cli_error(*printed);
    return std::move(*printed);
}

shared::async::Task<FeishuResult<Json>> run_cli(std::vector<std::string> words, std::chrono::milliseconds limit)
{
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(FeishuResult<Json>)>(
        [words = std::move(words), limit, cancel](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected())
                slot.assign([cancel](asio::cancellation_type) { cancel->store(true); });
            shared::async::OutsideWork outside(asio::get_associated_executor(handler));
            shared::async::run_blocking([words = std::move(words), limit, cancel, handler = std::move(handler), outside = std::move(outside)]() mutable {
                // The awaiting coroutine must hear back whatever happens here.
                FeishuResult<Json> result = FeishuError::bare(codes::kCliFailed);
                try {
                    result = run_cli_blocking(words, limit, cancel);
                } catch (std::exception const&) {
                }
                outside.post([handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable);
}

FeishuError classify_cli_error(Json const& report)
{
    Json const* error = find_member(report, "error");
    Json const none = nullptr;
    if (!error)
        error = &none;
    auto type = error->is_object() ? string_member(*error, "type") : std::nullopt;
    auto subtype = error->is_object() ? string_member(*error, "subtype") : std::nullopt;
    if (type) {
        if (*type == "auth" || *type == "config" || *type == "authentication")
            return FeishuError::with_detail(codes::kAuthRequired, kLoginExpired);
        if (*type == "permission" || *type == "authorization")
            return permission_denied(*error);
    }
    if (subtype == "permission_denied" || subtype == "missing_scope")
        return permission_denied(*error);
    if (type == "validation")
        return composed(codes::kInvalidArguments, report, *error);
    return composed(codes::kCliFailed, report, *error);
}

shared::async::Task<FeishuResult<Json>> auth_status(FeishuTimings timings)
{
    auto answer = co_await run_cli({ "auth", "status", "--json", "--verify" }, timings.command);
    if (!answer)
        co_return answer;
    auto const* user = find_member(*answer, "identities");
    user = user ? find_member(*user, "user") : nullptr;
    auto const* verified = user ? find_member(*user, "verified") : nullptr;
    if (string_member(*answer, "brand") != "feishu" || !user || !user->is_object() || !verified || *verified != Json(true))
        co_return auth_required(kNotVerified);
    co_return *user;
}

shared::async::Task<FeishuResult<Json>> local_user_status(FeishuTimings timings)
{
    auto answer = co_await run_cli({ "auth", "status", "--json" }, timings.local_check);
    if (!answer)
        co_return answer;
    co_return parse_local_user_status_at(*answer, std::chrono::system_clock::now());
}

FeishuResult<Json> parse_local_user_status_at(Json const& value, Instant now)
{
    if (string_member(value, "brand") != "feishu")
        return auth_required(kBrandNotFeishu);
    auto const* identities = find_member(value, "identities");
    auto const* user = identities ? find_member(*identities, "user") : nullptr;
    if (!user || !user->is_object() || string_member(*user, "status") != "ready")
        return auth_required(kIdentityNotReady);
    if (auto const* available = find_member(*user, "available"); available && *available == Json(false))
        return auth_required(kIdentityNotReady);
    if (!non_blank(string_member(*user, "openId")))
        return auth_required(kOpenIdUnavailable);

    auto const access = expiry_state(*user, "expiresAt", now);
    auto const refresh = expiry_state(*user, "refreshExpiresAt", now);
    enum class Test { Accept, Refresh, General };
    Test test = Test::General;
    if (auto status = string_member(*user, "tokenStatus")) {
        if (*status == "none" || *status == "expired" || *status == "invalid" || *status == "missing" || *status == "revoked")
            return auth_required(kTokenExpired);
        if (*status == "valid")
            test = access == Expiry::NotLater ? Test::Refresh : Test::Accept;
        else if (*status == "expiring" || *status == "refreshable" || *status == "needs_refresh")
            test = Test::Refresh;
    }
    if (test == Test::General)
        test = access == Expiry::Later ? Test::Accept : Test::Refresh;
    if (test == Test::Refresh && refresh != Expiry::Later)
        return auth_required(kTokenExpired);
    return *user;
}

bool has_required_scopes(Capability capability, std::vector<std::string_view> const& granted)
{
    return std::ranges::all_of(required_scopes(capability), [&](std::string_view scope) { return std::ranges::find(granted, scope) != granted.end(); });
}

std::vector<Capability> capabilities_of_user(Json const& user)
{
    std::string_view scope_text = string_member(user, "scope").value_or("");
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start < scope_text.size()) {
        auto end = scope_text.find_first_of(" \t\n\r\f\v", start);
        if (end == std::string_view::npos)
            end = scope_text.size();
        if (end > start)
            words.push_back(scope_text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<Capability> granted;
    for (auto capability : kAllCapabilities) {
        if (has_required_scopes(capability, words))
            granted.push_back(capability);
    }
    return granted;
}

shared::async::Task<FeishuResult<std::vector<Capability>>> granted_capabilities(FeishuTimings timings)
{
    auto user = co_await auth_status(timings);
    if (!user)
        co_return std::move(user.error());
    co_return capabilities_of_user(*user);
}

std::string flag_word(std::string_view flag, std::string_view value)
{
    return fmt::format("--{}={}", flag, value);
}

}
