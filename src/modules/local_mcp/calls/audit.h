#pragma once
// The tool hub's audit log: one compact JSON line per tool call in runtime/logs/local-mcp.jsonl, with one older
// generation beside it (".1"). Argument values are left out, except a few checked date, time and duration
// values of the Feishu calendar and task tools.

#include "shared/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::calls::audit {

// The size at which the tool hub rotates the file.
inline constexpr std::uint64_t kAuditLimitBytes = 1'048'576;

// One line of the log; serialised with its members in declared order, optional ones left out when absent.
struct AuditRecord {
    std::string ts;     // local time, RFC 3339 with milliseconds and numeric offset
    std::string ts_utc; // the same instant with "Z"
    std::string alias;
    std::string provider;
    std::string tool;
    std::vector<std::string> arg_keys;
    std::optional<shared::json::Json> safe_args;
    std::uint64_t elapsed_ms { 0 };
    bool ok { false };
    std::optional<std::string> error_code;
    std::optional<std::string> reason;

    bool operator==(AuditRecord const&) const = default;
};
shared::json::OrderedJson to_json(AuditRecord const&);

// How a zero offset is written: "+00:00" or "Z".
enum class ZeroOffset { Numeric, Z };
// RFC 3339 with milliseconds of `instant` as seen `offset` east of UTC.
std::string format_timestamp(std::chrono::system_clock::time_point instant, std::chrono::seconds offset, ZeroOffset);

// The member names of an object, each cut to 64 characters, sorted by bytes, at most 20; [] for anything else.
std::vector<std::string> argument_keys(shared::json::Json const& arguments);
// The checked "start", "end", "due" and "duration_minutes" of the Feishu calendar and task tools; nothing for
// other tools and providers, for arguments that are not an object, or when none of the four is present.
std::optional<shared::json::Json> safe_arguments(std::string_view provider, std::string_view tool, shared::json::Json const& arguments);

// The record of a call that ends now; alias and tool cut to 128 characters, the reason sanitised.
AuditRecord build_record(std::string_view alias, std::string_view provider, std::string_view tool,
    shared::json::Json const& arguments, std::uint64_t elapsed_ms, bool ok, std::optional<std::string> error_code,
    std::optional<std::string> reason);

// Appends the record as one line, first moving a non-empty file to "<name>.1" when the line would take it past
// `limit` bytes. Blocks; serialised process-wide; every failure drops the record silently.
void append_entry_with_limit(std::filesystem::path const& path, AuditRecord const& record, std::uint64_t limit);

}
