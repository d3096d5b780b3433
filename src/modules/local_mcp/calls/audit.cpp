#include "modules/local_mcp/calls/audit.h"

#include "modules/local_mcp/feishu/sanitize.h"
#include "shared/text.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace kestrin::modules::local_mcp::calls::audit {

namespace {

using shared::json::Json;
using shared::json::OrderedJson;
namespace text = shared::text;

constexpr std::size_t kNameLimit = 128;
constexpr std::size_t kKeyLimit = 64;
constexpr std::size_t kKeyCount = 20;
constexpr std::size_t kTimeValueLimit = 40;

std::mutex g_append_lock;

std::string redacted_length(std::string_view value)
{
    return fmt::format("<redacted:len={}>", text::scalar_count(value));
}

bool is_time_character(char character)
{
    return (character >= '0' && character <= '9')
        || std::string_view(" +-./:TZtz").find(character) != std::string_view::npos;
}

Json checked_time(Json const& value)
{
    if (value.is_null())
        return nullptr;
    if (!value.is_string())
        return "<invalid_type>";
    auto const trimmed = text::trim(value.get_ref<std::string const&>());
    if (trimmed.empty())
        return "";
    if (trimmed.size() > kTimeValueLimit)
        return redacted_length(trimmed);
    auto checked = trimmed;
    if (checked.starts_with("date:"))
        checked.remove_prefix(5);
    if (std::ranges::all_of(checked, is_time_character))
        return std::string(trimmed);
    return redacted_length(trimmed);
}

std::pair<std::tm, bool> local_time(std::time_t seconds)
{
    std::tm broken {};
    bool const ok = localtime_r(&seconds, &broken) != nullptr;
    return { broken, ok };
}

}

std::string format_timestamp(std::chrono::system_clock::time_point instant, std::chrono::seconds offset, ZeroOffset zero)
{
    using namespace std::chrono;
    auto const milliseconds_since_epoch = floor<milliseconds>(instant.time_since_epoch());
    auto const shifted = sys_time<milliseconds>(milliseconds_since_epoch) + offset;
    auto const day = floor<days>(shifted);
    year_month_day const date(day);
    hh_mm_ss const time(shifted - day);
    auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
        time.minutes().count(), time.seconds().count(), time.subseconds().count());
    if (offset == seconds(0) && zero == ZeroOffset::Z)
        return stamp + "Z";
    auto const magnitude = abs(offset);
    auto const minutes_east = duration_cast<minutes>(magnitude).count();
    return stamp + fmt::format("{}{:02}:{:02}", offset < seconds(0) ? '-' : '+', minutes_east / 60, minutes_east % 60);
}

OrderedJson to_json(AuditRecord const& record)
{
    OrderedJson json;
    json["ts"] = record.ts;
    json["tsUtc"] = record.ts_utc;
    json["alias"] = record.alias;
    json["provider"] = record.provider;
    json["tool"] = record.tool;
    json["argKeys"] = record.arg_keys;
    if (record.safe_args)
        json["safeArgs"] = OrderedJson(*record.safe_args);
    json["elapsedMs"] = record.elapsed_ms;
    json["outcome"] = record.ok ? "ok" : "error";
    if (record.error_code)
        json["errorCode"] = *record.error_code;
    if (record.reason)
        json["reason"] = *record.reason;
    return json;
}

std::vector<std::string> argument_keys(Json const& arguments)
{
    std::vector<std::string> keys;
    if (!arguments.is_object())
        return keys;
    for (auto const& [key, value] : arguments.items())
        keys.emplace_back(text::scalar_prefix(key, kKeyLimit));
    std::ranges::sort(keys);
    if (keys.size() > kKeyCount)
        keys.resize(kKeyCount);
    return keys;
}

std::optional<Json> safe_arguments(std::string_view provider, std::string_view tool, Json const& arguments)
{
    constexpr std::array<std::string_view, 4> kTools { "create_my_task", "list_calendar_events",
        "create_personal_event", "find_calendar_free_time" };
    if (provider != "feishuCli" || std::ranges::find(kTools, tool) == kTools.end() || !arguments.is_object())
        return std::nullopt;
    Json safe = Json::object();
    for (char const* name : { "start", "end", "due" }) {
        if (auto found = arguments.find(name); found != arguments.end())
            safe[name] = checked_time(*found);
    }
    if (auto found = arguments.find("duration_minutes"); found != arguments.end())
        safe["duration_minutes"] = found->is_number() || found->is_null() ? *found : Json("<invalid_type>");
    if (safe.empty())
        return std::nullopt;
    return safe;
}

AuditRecord build_record(std::string_view alias, std::string_view provider, std::string_view tool,
    Json const& arguments, std::uint64_t elapsed_ms, bool ok, std::optional<std::string> error_code,
    std::optional<std::string> reason)
{
    auto const now = std::chrono::system_clock::now();
    auto const [local, known] = local_time(std::chrono::system_clock::to_time_t(now));
    AuditRecord record;
    record.ts = format_timestamp(now, std::chrono::seconds(known ? local.tm_gmtoff : 0), ZeroOffset::Numeric);
    record.ts_utc = format_timestamp(now, std::chrono::seconds(0), ZeroOffset::Z);
    record.alias = text::scalar_prefix(alias, kNameLimit);
    record.provider = provider;
    record.tool = text::scalar_prefix(tool, kNameLimit);
    record.arg_keys = argument_keys(arguments);
    record.safe_args = safe_arguments(provider, tool, arguments);
    record.elapsed_ms = elapsed_ms;
    record.ok = ok;
    record.error_code = std::move(error_code);
    if (reason)
        record.reason = feishu::sanitize_detail(*reason);
    return record;
}

void append_entry_with_limit(std::filesystem::path const& path, AuditRecord const& record, std::uint64_t limit)
{
    try {
        auto line = shared::json::dump_compact(to_json(record));
        line += '\n';
        std::lock_guard lock(g_append_lock);
        std::error_code error;
        if (path.has_parent_path()) {
            std::filesystem::create_directories(path.parent_path(), error);
            if (error)
                return;
        }
        auto const size = std::filesystem::file_size(path, error);
        if (!error && size > 0 && size + line.size() > limit) {
            auto rotated = path;
            if (path.has_filename())
                rotated += ".1";
            else
                rotated /= "local-mcp.jsonl.1";
            std::filesystem::remove(rotated, error);
            std::filesystem::rename(path, rotated, error);
        }
        int const descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (descriptor < 0)
            return;
        std::string_view rest = line;
        while (!rest.empty()) {
            auto const written = ::write(descriptor, rest.data(), rest.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        ::close(descriptor);
    } catch (...) {
        // The call's answer never depends on its audit line.
    }
}

}
