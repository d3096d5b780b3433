#include "modules/openclaw/discovery.h"

#include "modules/openclaw/files.h"
#include "shared/redact.h"
#include "shared/text.h"

#include <fmt/format.h>
#include <limits>

namespace kestrin::modules::openclaw {

namespace {

constexpr std::size_t kShortenedOutputBytes = 600;
// Only an output's head is redacted, for the 600 bytes shown of it: the redactor holds a few times its text, and an
// output may be 16 MiB of one structure after a key.
constexpr std::size_t kRedactedHeadBytes = 64 * 1024;
constexpr std::size_t kJsonNestingLimit = 512;

std::string join(std::vector<std::string> const& parts, std::string_view separator)
{
    std::string joined;
    for (std::size_t index = 0; index < parts.size(); ++index) {
        if (index > 0)
            joined.append(separator);
        joined.append(parts[index]);
    }
    return joined;
}

std::vector<std::string> with_quiet_options(std::vector<std::string> const& arguments)
{
    std::vector<std::string> full { "--log-level", "silent", "--no-color" };
    full.insert(full.end(), arguments.begin(), arguments.end());
    return full;
}

// The whole lines of the first 64 KiB, decoded, trimmed, secrets redacted, then cut to 600 bytes on a character
// boundary; "..." marks either cut.
std::string shorten_output(std::string_view bytes)
{
    auto const head_cut = bytes.size() > kRedactedHeadBytes;
    auto const kept = shared::redact::to_last_whole_line(bytes.substr(0, kRedactedHeadBytes), head_cut);
    auto decoded = shared::text::decode_lossy_utf8(kept);
    auto redacted = shared::redact::redact_detail(shared::text::trim(decoded), std::numeric_limits<std::size_t>::max());
    if (!head_cut && redacted.size() <= kShortenedOutputBytes)
        return redacted;
    if (redacted.size() > kShortenedOutputBytes) {
        std::size_t cut = kShortenedOutputBytes;
        while (cut > 0 && (static_cast<unsigned char>(redacted[cut]) & 0xC0) == 0x80)
            --cut;
        redacted.resize(cut);
    }
    redacted.append("...");
    return redacted;
}

std::optional<std::string> token_from_dashboard(std::string_view output)
{
    constexpr std::string_view kMarker = "#token=";
    std::size_t start = 0;
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        auto line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto marker = line.find(kMarker);
        if (marker != std::string_view::npos) {
            auto rest = line.substr(marker + kMarker.size());
            auto next = rest.find(kMarker);
            return shared::text::trimmed_or_none(rest.substr(0, next));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

std::uint16_t configured_port(Json const& config)
{
    Json::json_pointer pointer("/gateway/port");
    if (!config.contains(pointer))
        return kDefaultGatewayPort;
    auto const& port = config.at(pointer);
    if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535)
        return static_cast<std::uint16_t>(port.get<std::uint64_t>());
    if (port.is_number_integer() && port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 65535)
        return static_cast<std::uint16_t>(port.get<std::int64_t>());
    return kDefaultGatewayPort;
}

}

GatewayHost GatewayHost::process()
{
    auto context = shared::paths::process_context();
    // The process environment lives for the whole program; the pointer owns nothing.
    std::shared_ptr<shared::env::Environment const> environment(std::shared_ptr<void> {}, &shared::env::process_environment());
    return { std::move(environment), context.home, std::nullopt, {} };
}

std::filesystem::path openclaw_home_dir(GatewayHost const& host)
{
    if (auto value = host.environment->raw("OPENCLAW_HOME"); value && !value->empty())
        return std::filesystem::path(*value);
    if (host.home)
        return *host.home / ".openclaw";
    return ".openclaw";
}

std::filesystem::path openclaw_state_dir(GatewayHost const& host)
{
    if (auto value = host.environment->raw("OPENCLAW_STATE_DIR"); value && !value->empty())
        return std::filesystem::path(*value);
    return openclaw_home_dir(host);
}

std::filesystem::path desktop_state_dir(GatewayHost const& host) { return openclaw_state_dir(host) / "kestrin-desktop"; }

std::string path_text(std::filesystem::path const& path) { return shared::text::decode_lossy_utf8(path.native()); }

ErrorOr<GatewayConnectionInfo> resolve_gateway_connection_info(GatewayHost const& host)
{
    auto config_path = openclaw_home_dir(host) / "openclaw.json";
    Json config = Json::object();
    if (metadata_readable(config_path)) {
        auto text = read_utf8_file(config_path);
        if (!text)
            return Error::from_message(fmt::format("Failed to read {}: {}", path_text(config_path), text.error().message));
        auto parsed = shared::json::parse_nested_at_most(*text, kJsonNestingLimit);
        if (!parsed)
            return Error::from_message(fmt::format("Failed to parse {}: {}", path_text(config_path), parsed.error().message));
        config = std::move(*parsed);
    }

    auto port = configured_port(config);
    std::optional<std::string> token;
    if (auto variable = host.environment->get("OPENCLAW_GATEWAY_TOKEN"))
        token = shared::text::trimmed_or_none(*variable);
    if (!token) {
        Json::json_pointer pointer("/gateway/auth/token");
        if (config.contains(pointer))
            token = value_as_non_empty_string(&config.at(pointer));
    }
    if (!token) {
        // Without a dashboard link the gateway may still accept us, so a failed run only means no token.
        if (auto dashboard = run_openclaw_text(host, { "dashboard", "--no-open" }))
            token = token_from_dashboard(*dashboard);
    }
    return GatewayConnectionInfo { fmt::format("ws://127.0.0.1:{}", port), fmt::format("http://127.0.0.1:{}", port), std::move(token) };
}

std::vector<std::string> openclaw_candidates(GatewayHost const& host)
{
    std::vector<std::string> candidates { "openclaw" };
    auto add_unique = [&](std::string candidate) {
        if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
            candidates.push_back(std::move(candidate));
    };
    if (host.home) {
        add_unique(path_text(*host.home / ".openclaw" / "bin" / "openclaw"));
        add_unique(path_text(*host.home / ".local" / "bin" / "openclaw"));
    }
    if (auto prefix = host.environment->get("OPENCLAW_PREFIX")) {
        if (auto trimmed = shared::text::trimmed_or_none(*prefix))
            add_unique(path_text(std::filesystem::path(*trimmed) / "bin" / "openclaw"));
    }
    candidates.push_back("/opt/homebrew/bin/openclaw");
    candidates.push_back("/usr/local/bin/openclaw");
    return candidates;
}

ErrorOr<shared::process::Output> run_openclaw_command(GatewayHost const& host, std::vector<std::string> const& arguments)
{
    auto candidates = openclaw_candidates(host);
    for (auto const& candidate : candidates) {
        std::vector<std::string> argv { candidate };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The first stream past its cap ends the run.
        shared::process::Command command(std::move(argv), shared::process::ProcessGroup::Supervised,
            shared::process::StreamPolicy::kill_past(kCommandOutputCap), shared::process::StreamPolicy::kill_past(kCommandOutputCap));
        command.environment = host.child_environment;
        command.stdin_mode = shared::process::Stdin::Null;
        command.deadline = std::chrono::steady_clock::now() + host.timings.command_limit;
        auto output = shared::process::run(command);
        if (!output) {
            if (output.error().code == "not_found")
                continue;
            return Error::from_message(fmt::format("Failed to run '{}': {}", candidate, output.error().message));
        }
        if (output->ending == shared::process::Ending::TimedOut)
            return Error::from_message(fmt::format("OpenClaw command timed out after {}ms ({}). Gateway may still be warming up.",
                host.timings.command_limit.count(), join(arguments, " ")));
        if (output->stdout_truncated || output->stderr_truncated)
            return Error::from_message(fmt::format("OpenClaw command printed more than {} MiB ({}) and was stopped.",
                kCommandOutputCap / (1024 * 1024), join(arguments, " ")));
        return std::move(*output);
    }
    return Error::from_message(fmt::format("OpenClaw executable not found. Tried: {}", join(candidates, ", ")));
}

std::string openclaw_command_error(std::vector<std::string> const& arguments, shared::process::Output const& output)
{
    auto joined = join(arguments, " ");
    if (auto error = shorten_output(output.stderr_bytes); !error.empty())
        return fmt::format("OpenClaw command failed ({}): {}", joined, error);
    if (auto out = shorten_output(output.stdout_bytes); !out.empty())
        return fmt::format("OpenClaw command failed ({}): {}", joined, out);
    auto code = output.ending == shared::process::Ending::Exited ? fmt::format("Some({})", output.exit_code) : std::string("None");
    return fmt::format("OpenClaw command failed ({}), exit code: {}", joined, code);
}

namespace {

ErrorOr<shared::process::Output> run_successfully(GatewayHost const& host, std::vector<std::string> const& full)
{
    auto output = TRY(run_openclaw_command(host, full));
    if (!output.success())
        return Error::from_message(openclaw_command_error(full, output));
    return output;
}

}

ErrorOr<std::string> run_openclaw_text(GatewayHost const& host, std::vector<std::string> const& arguments)
{
    auto output = TRY(run_successfully(host, with_quiet_options(arguments)));
    if (auto text = shared::text::trimmed_or_none(shared::text::decode_lossy_utf8(output.stdout_bytes)))
        return *text;
    if (auto text = shared::text::trimmed_or_none(shared::text::decode_lossy_utf8(output.stderr_bytes)))
        return *text;
    return std::string("ok");
}

ErrorOr<Json> run_openclaw_json(GatewayHost const& host, std::vector<std::string> const& arguments)
{
    auto output = TRY(run_successfully(host, with_quiet_options(arguments)));
    auto decoded = shared::text::decode_lossy_utf8(output.stdout_bytes);
    auto text = shared::text::trim(decoded);
    if (text.empty())
        return Error::from_message("OpenClaw returned empty JSON output.");
    if (auto whole = shared::json::parse_nested_at_most(text, kJsonNestingLimit))
        return std::move(*whole);
    // Log lines and banners may come before the JSON.
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '{' && text[index] != '[')
            continue;
        if (auto value = shared::json::parse_nested_at_most(text.substr(index), kJsonNestingLimit))
            return std::move(*value);
    }
    return Error::from_message(fmt::format("Failed to parse OpenClaw JSON output: {}", shorten_output(output.stdout_bytes)));
}

ErrorOr<Json> run_gateway_call_cli(GatewayHost const& host, std::string const& method, Json const& params, std::uint64_t timeout_ms)
{
    auto value = TRY(run_openclaw_json(host, { "gateway", "call", method, "--params", shared::json::dump_compact(params),
        "--timeout", std::to_string(timeout_ms), "--json" }));
    if (!value.is_object())
        return value;
    if (auto ok = value.find("ok"); ok != value.end() && ok->is_boolean() && !ok->get<bool>())
        return Error::from_message(gateway_frame_error_message(value));
    for (auto member : { "payload", "result", "data" }) {
        if (auto found = value.find(member); found != value.end())
            return *found;
    }
    return value;
}

std::optional<std::string> value_as_non_empty_string(Json const* value)
{
    if (!value || !value->is_string())
        return std::nullopt;
    return shared::text::trimmed_or_none(value->get_ref<std::string const&>());
}

std::optional<std::string> non_empty_member_text(Json const& object, std::string_view member)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(member);
    if (found == object.end())
        return std::nullopt;
    return value_as_non_empty_string(&*found);
}

}
