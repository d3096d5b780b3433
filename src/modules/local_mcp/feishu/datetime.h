#pragma once
// Date-times as the Feishu tools read and write them: RFC 3339 ("T" or "t", "Z" or "z" or a ±HH:MM offset, 1 to 9
// fraction digits, no leap second), a few lenient wall-clock forms, and the RFC 3339 text written back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::local_mcp::feishu {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct DateTime {
    Instant instant;
    int offset_seconds { 0 }; // east of UTC

    bool operator==(DateTime const&) const = default;
};

// Strict RFC 3339; nothing for an instant outside the range an Instant holds (about the years 1678 to 2261).
std::optional<DateTime> parse_rfc3339(std::string_view);
// The instant of a strict RFC 3339 text, held at Instant's ends outside its range, so that an expiry far in the
// future stays in the future.
std::optional<Instant> parse_rfc3339_saturating(std::string_view);

// Date, "T", time, a fraction only when the nanoseconds are not zero (3, 6 or 9 digits, whichever is exact),
// and the offset as ±HH:MM ("+00:00" for UTC).
std::string format_rfc3339(DateTime const&);

// A calendar date YYYY-MM-DD (months and days of one or two digits).
std::optional<std::chrono::year_month_day> parse_date(std::string_view);
std::string format_date(std::chrono::year_month_day);

// The lenient date-time rule of the workspace tools, on the trimmed text: RFC 3339; then with a space for "T"
// and "Z" for "+00:00"; then forms with an explicit offset (+08:00 or +0800); then wall-clock forms read in the
// computer's local zone (TZ and the system zoneinfo), where a repeated hour gives the earlier instant and a
// skipped hour fails without trying further forms. Nothing outside the range an Instant holds.
std::optional<DateTime> parse_datetime(std::string_view);

// The instants at which the local zone shows `wall` (seconds since the epoch, read as if UTC), earliest first
// when there are two; nothing in a daylight-saving gap.
std::optional<DateTime> local_wall_clock(std::int64_t wall_seconds, std::uint32_t nanoseconds);

}
