#include "modules/distribution/protocol.h"

#include "shared/log.h"
#include "shared/text.h"

#include <array>
#include <fmt/format.h>
#include <initializer_list>

namespace kestrin::modules::distribution {

namespace {

using shared::json::find_member;
using shared::json::Json;
using shared::json::member_or_null;
using shared::json::OrderedJson;
using shared::json::string_member;

constexpr std::size_t kLineLimit = 4 * 1024 * 1024;
constexpr std::size_t kTerminalBytesLimit = 8 * 1024 * 1024;
constexpr std::size_t kTerminalLinesLimit = 256;
constexpr std::size_t kStageLimit = 128;
constexpr std::size_t kMessageLimit = 4096;
constexpr std::uint64_t kCounterLimit = (std::uint64_t(1) << 53) - 1;

using Counter = std::optional<std::uint64_t> SdkApplicationInstallProgress::*;
constexpr std::array<std::pair<char const*, Counter>, 9> kCounters { {
    { "downloaded_bytes", &SdkApplicationInstallProgress::downloaded_bytes },
    { "total_bytes", &SdkApplicationInstallProgress::total_bytes },
    { "download_attempt", &SdkApplicationInstallProgress::download_attempt },
    { "completed_steps", &SdkApplicationInstallProgress::completed_steps },
    { "total_steps", &SdkApplicationInstallProgress::total_steps },
    { "completed_items", &SdkApplicationInstallProgress::completed_items },
    { "total_items", &SdkApplicationInstallProgress::total_items },
    { "stage_completed", &SdkApplicationInstallProgress::stage_completed },
    { "stage_total", &SdkApplicationInstallProgress::stage_total },
} };

bool only_keys(Json const& object, std::initializer_list<std::string_view> keys)
{
    for (auto const& [key, ignored] : object.items()) {
        if (std::ranges::find(keys, std::string_view(key)) == keys.end())
            return false;
    }
    return true;
}

// A required string, not empty once trimmed, at most `limit` bytes untrimmed.
std::optional<std::string> bounded_text(Json const& object, char const* key, std::size_t limit)
{
    auto text = string_member(object, key);
    if (!text || text->size() > limit || shared::text::trim(*text).empty())
        return std::nullopt;
    return std::string(*text);
}

// Absent, null or an object.
bool null_or_object(Json const& object, char const* key)
{
    auto const& found = member_or_null(object, key);
    return found.is_null() || found.is_object();
}

bool string_member_is(Json const& object, char const* key, std::string_view expected) { return string_member(object, key) == expected; }

bool boolean_member_is(Json const& object, char const* key, bool expected)
{
    auto const& found = member_or_null(object, key);
    return found.is_boolean() && found.get<bool>() == expected;
}

std::optional<SdkApplicationInstallProgress> read_progress(Json const& line)
{
    if (!only_keys(line, { "type", "stage", "message", "data" }))
        return std::nullopt;
    SdkApplicationInstallProgress progress;
    auto stage = bounded_text(line, "stage", kStageLimit);
    auto message = bounded_text(line, "message", kMessageLimit);
    if (!stage || !message || !null_or_object(line, "data"))
        return std::nullopt;
    progress.stage = std::move(*stage);
    progress.message = std::move(*message);
    auto const& data = member_or_null(line, "data");
    if (data.is_null())
        return progress;
    for (auto const& [key, member] : kCounters) {
        auto const& found = member_or_null(data, key);
        if (found.is_null())
            continue;
        // Unsigned JSON integers only: fractions and exponents parse as floating point, negatives as signed.
        if (!found.is_number_unsigned() || found.get<std::uint64_t>() > kCounterLimit)
            return std::nullopt;
        progress.*member = found.get<std::uint64_t>();
    }
    return progress;
}

bool is_error_code(std::string_view code)
{
    return !code.empty() && code.size() <= 64
        && std::ranges::all_of(code, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::optional<std::uint16_t> http_status_of(Json const& line)
{
    auto const* status = find_member(member_or_null(line, "details"), "http_status");
    if (!status || !status->is_number_integer())
        return std::nullopt;
    auto value = status->get<std::int64_t>();
    if (value < 100 || value > 599)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

enum class Variant { Generic, Marketplace };

struct Terminal {
    bool is_result { false };
    Json line;
};

// Splits the finished output into lines and finds its one terminal line.
DistributionResult<Terminal> find_terminal(std::string_view output, Variant variant)
{
    if (!shared::text::is_valid_utf8(output))
        return invalid_output();
    std::optional<Terminal> terminal;
    while (!output.empty()) {
        auto end = output.find('\n');
        auto line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.empty() || terminal)
            return invalid_output();
        auto parsed = shared::json::parse(line);
        if (!parsed || !parsed->is_object())
            return invalid_output();
        auto type = string_member(*parsed, "type");
        if (!type)
            return invalid_output();
        auto const kind = *type;
        if (kind == "progress")
            continue;
        if (kind == "result") {
            if (!boolean_member_is(*parsed, "ok", true) || !parsed->contains("data"))
                return invalid_output();
            if (variant == Variant::Marketplace && !only_keys(*parsed, { "type", "ok", "data" }))
                return invalid_output();
            terminal = Terminal { true, std::move(*parsed) };
            continue;
        }
        if (kind == "error") {
            // Checked now: a malformed error line is invalid even where the exit status would ignore it.
            if (parse_sdk_error(*parsed) == invalid_output())
                return invalid_output();
            terminal = Terminal { false, std::move(*parsed) };
            continue;
        }
        return invalid_output();
    }
    if (!terminal)
        return invalid_output();
    return std::move(*terminal);
}

}

void to_json(OrderedJson& json, SdkApplicationInstallProgress const& progress)
{
    json = OrderedJson::object();
    json["stage"] = progress.stage;
    json["message"] = progress.message;
    for (auto const& [key, member] : kCounters) {
        auto const& value = progress.*member;
        json[key] = value ? OrderedJson(*value) : OrderedJson(nullptr);
    }
}

ProgressLine parse_install_progress(std::string_view line)
{
    auto parsed = shared::json::parse(line);
    if (!parsed)
        return InvalidProgressLine {};
    if (!parsed->is_object() || !string_member_is(*parsed, "type", "progress"))
        return NotProgressLine {};
    auto progress = read_progress(*parsed);
    if (!progress)
        return InvalidProgressLine {};
    return std::move(*progress);
}

bool drain_install_progress(std::deque<ReaderItem>& items, DrainState& state, ProgressSink const& sink)
{
    while (!items.empty()) {
        auto item = std::move(items.front());
        items.pop_front();
        if (!item) {
            shared::log::info("application-store", fmt::format("stream_invalid phase=reader sequence={}", state.sequence));
            return true;
        }
        auto const& line = *item;
        if (line.size() > kLineLimit)
            return true;
        state.sequence += 1;
        auto kind = parse_install_progress(line);
        if (std::holds_alternative<InvalidProgressLine>(kind)) {
            shared::log::info("application-store", fmt::format("stream_invalid phase=progress sequence={} bytes={}", state.sequence, line.size()));
            return true;
        }
        if (std::holds_alternative<NotProgressLine>(kind)) {
            auto lines = static_cast<std::size_t>(std::ranges::count(state.terminal, '\n'));
            if (state.terminal.size() + line.size() >= kTerminalBytesLimit || lines >= kTerminalLinesLimit)
                return true;
            state.terminal += line;
            state.terminal += '\n';
            continue;
        }
        if (!state.terminal.empty()) {
            shared::log::info("application-store", fmt::format("stream_invalid phase=progress_after_terminal sequence={}", state.sequence));
            return true;
        }
        if (sink)
            sink(state.sequence, std::get<SdkApplicationInstallProgress>(kind));
    }
    return false;
}

DistributionError parse_sdk_error(Json const& line)
{
    if (!line.is_object() || !only_keys(line, { "type", "ok", "code", "message", "details" }))
        return invalid_output();
    if (!string_member_is(line, "type", "error") || !boolean_member_is(line, "ok", false) || !null_or_object(line, "details"))
        return invalid_output();
    auto code = string_member(line, "code");
    if (!code || !is_error_code(*code))
        return invalid_output();
    auto message = bounded_text(line, "message", kMessageLimit);
    if (!message)
        return invalid_output();
    return { std::string(*code), std::move(*message), std::nullopt };
}

DistributionResult<Json> parse_jsonl_data(std::string_view output, bool exit_success)
{
    auto terminal = TRY(find_terminal(output, Variant::Generic));
    if (!terminal.is_result)
        return parse_sdk_error(terminal.line);
    if (!exit_success)
        return invalid_output();
    return std::move(terminal.line["data"]);
}

DistributionResult<OfficialMarketplaceSnapshot> parse_marketplace_result(std::string_view output, bool exit_success)
{
    auto terminal = TRY(find_terminal(output, Variant::Marketplace));
    if (terminal.is_result != exit_success)
        return invalid_output();
    if (!terminal.is_result) {
        auto error = parse_sdk_error(terminal.line);
        error.http_status = http_status_of(terminal.line);
        return error;
    }
    auto snapshot = OfficialMarketplaceSnapshot::from_json(terminal.line["data"]);
    if (!snapshot)
        return invalid_output();
    return std::move(*snapshot);
}

}
