#include "modules/local_mcp/feishu/datetime.h"

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <fmt/format.h>
#include <vector>

namespace kestrin::modules::local_mcp::feishu {

namespace {

using namespace std::chrono;

// A reader over the text; every step either consumes what it wants or reports failure.
class Cursor {
public:
    explicit Cursor(std::string_view text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_position == m_text.size(); }

    std::optional<int> digits(std::size_t minimum, std::size_t maximum)
    {
        std::size_t count = 0;
        int value = 0;
        while (count < maximum && m_position + count < m_text.size() && is_digit(m_text[m_position + count])) {
            value = value * 10 + (m_text[m_position + count] - '0');
            ++count;
        }
        if (count < minimum)
            return std::nullopt;
        m_position += count;
        return value;
    }

    bool literal(char expected)
    {
        if (at_end() || m_text[m_position] != expected)
            return false;
        ++m_position;
        return true;
    }

    bool one_of(std::string_view choices)
    {
        if (at_end() || choices.find(m_text[m_position]) == std::string_view::npos)
            return false;
        ++m_position;
        return true;
    }

    // "." and 1 to 9 digits, as nanoseconds.
    std::optional<std::uint32_t> fraction()
    {
        if (!literal('.'))
            return std::nullopt;
        std::size_t count = 0;
        std::uint32_t value = 0;
        while (m_position < m_text.size() && is_digit(m_text[m_position])) {
            if (count == 9)
                return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(m_text[m_position] - '0');
            ++count;
            ++m_position;
        }
        if (count == 0)
            return std::nullopt;
        for (std::size_t padding = count; padding < 9; ++padding)
            value *= 10;
        return value;
    }

    bool peek(char expected) const { return !at_end() && m_text[m_position] == expected; }

private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    std::string_view m_text;
    std::size_t m_position { 0 };
};

struct Date {
    int year;
    int month;
    int day;
};

// YYYY-MM-DD, the month and the day with `minimum` to two digits.
std::optional<Date> read_date(Cursor& cursor, std::size_t minimum)
{
    auto year = cursor.digits(4, 4);
    if (!year || !cursor.literal('-'))
        return std::nullopt;
    auto month = cursor.digits(minimum, 2);
    if (!month || !cursor.literal('-'))
        return std::nullopt;
    auto day = cursor.digits(minimum, 2);
    if (!day)
        return std::nullopt;
    return Date { *year, *month, *day };
}

// HH:MM, each with `minimum` to two digits.
std::optional<std::pair<int, int>> read_hour_minute(Cursor& cursor, std::size_t minimum)
{
    auto hour = cursor.digits(minimum, 2);
    if (!hour || !cursor.literal(':'))
        return std::nullopt;
    auto minute = cursor.digits(minimum, 2);
    if (!minute)
        return std::nullopt;
    return std::pair { *hour, *minute };
}

struct Fields {
    int year { 0 };
    int month { 0 };
    int day { 0 };
    int hour { 0 };
    int minute { 0 };
    int second { 0 };
    std::uint32_t nanoseconds { 0 };
    std::optional<int> offset_seconds;
};

std::optional<sys_days> valid_date(int year, int month, int day)
{
    year_month_day date { std::chrono::year { year }, std::chrono::month { static_cast<unsigned>(month) }, std::chrono::day { static_cast<unsigned>(day) } };
    if (!date.ok())
        return std::nullopt;
    return sys_days { date };
}

// Seconds since the epoch of the fields' wall-clock time read as UTC; nothing when a field is out of range.
std::optional<std::int64_t> wall_seconds(Fields const& fields)
{
    auto days = valid_date(fields.year, fields.month, fields.day);
    if (!days || fields.hour > 23 || fields.minute > 59 || fields.second > 59)
        return std::nullopt;
    return days->time_since_epoch().count() * 86400LL + fields.hour * 3600LL + fields.minute * 60LL + fields.second;
}

// The farthest second from the epoch that an Instant holds, less a day so that adding a zone offset while
// formatting cannot overflow either.
constexpr std::int64_t kInstantSecondsLimit = duration_cast<seconds>(Instant::duration::max()).count() - 86400;

// The instant `since_epoch` seconds (and `nanos`) after the epoch; nothing outside the range an Instant holds
// (about the years 1678 to 2261), where the conversion to nanoseconds would overflow.
std::optional<Instant> instant_at(std::int64_t since_epoch, std::uint32_t nanos)
{
    if (since_epoch > kInstantSecondsLimit || since_epoch < -kInstantSecondsLimit)
        return std::nullopt;
    return Instant { seconds { since_epoch } } + nanoseconds { nanos };
}

// Seconds since the epoch of the fields' instant (the wall-clock time less its offset).
std::optional<std::int64_t> offset_seconds_since_epoch(Fields const& fields)
{
    auto wall = wall_seconds(fields);
    if (!wall || !fields.offset_seconds)
        return std::nullopt;
    return *wall - *fields.offset_seconds;
}

std::optional<DateTime> with_offset(Fields const& fields)
{
    auto since_epoch = offset_seconds_since_epoch(fields);
    if (!since_epoch)
        return std::nullopt;
    auto instant = instant_at(*since_epoch, fields.nanoseconds);
    if (!instant)
        return std::nullopt;
    return DateTime { *instant, *fields.offset_seconds };
}

// ±HH:MM, or ±HHMM when `colon_optional`.
std::optional<int> read_offset(Cursor& cursor, bool colon_optional)
{
    int sign = 0;
    if (cursor.literal('+'))
        sign = 1;
    else if (cursor.literal('-'))
        sign = -1;
    else
        return std::nullopt;
    auto hours = cursor.digits(2, 2);
    if (!hours)
        return std::nullopt;
    if (!cursor.literal(':') && !colon_optional)
        return std::nullopt;
    auto minutes = cursor.digits(2, 2);
    if (!minutes || *hours > 23 || *minutes > 59)
        return std::nullopt;
    return sign * (*hours * 3600 + *minutes * 60);
}

enum class Offset { None, Required };
enum class Seconds { None, Required, WithFraction };

// One lenient form: %Y-%m-%dT%H:%M, then optionally :%S and %.f, then optionally the offset.
std::optional<Fields> read_form(std::string_view text, Seconds seconds_form, Offset offset_form)
{
    Cursor cursor(text);
    auto date = read_date(cursor, 1);
    if (!date || !cursor.literal('T'))
        return std::nullopt;
    auto time = read_hour_minute(cursor, 1);
    if (!time)
        return std::nullopt;
    Fields fields { date->year, date->month, date->day, time->first, time->second, 0, 0, std::nullopt };
    if (seconds_form != Seconds::None) {
        if (!cursor.literal(':'))
            return std::nullopt;
        auto second = cursor.digits(1, 2);
        if (!second)
            return std::nullopt;
        fields.second = *second;
        if (seconds_form == Seconds::WithFraction && cursor.peek('.')) {
            auto fraction = cursor.fraction();
            if (!fraction)
                return std::nullopt;
            fields.nanoseconds = *fraction;
        }
    }
    if (offset_form == Offset::Required) {
        fields.offset_seconds = read_offset(cursor, true);
        if (!fields.offset_seconds)
            return std::nullopt;
    }
    if (!cursor.at_end())
        return std::nullopt;
    return fields;
}

std::string two_digits(int value)
{
    return fmt::format("{:02}", value);
}

}

namespace {

std::optional<Fields> read_rfc3339(std::string_view text)
{
    Cursor cursor(text);
    auto date = read_date(cursor, 2);
    if (!date || !cursor.one_of("Tt"))
        return std::nullopt;
    auto time = read_hour_minute(cursor, 2);
    if (!time || !cursor.literal(':'))
        return std::nullopt;
    auto second = cursor.digits(2, 2);
    if (!second)
        return std::nullopt;
    Fields fields { date->year, date->month, date->day, time->first, time->second, *second, 0, std::nullopt };
    if (cursor.peek('.')) {
        auto fraction = cursor.fraction();
        if (!fraction)
            return std::nullopt;
        fields.nanoseconds = *fraction;
    }
    if (cursor.one_of("Zz"))
        fields.offset_seconds = 0;
    else
        fields.offset_seconds = read_offset(cursor, false);
    if (!fields.offset_seconds || !cursor.at_end())
        return std::nullopt;
    return fields;
}

}

std::optional<DateTime> parse_rfc3339(std::string_view text)
{
    auto fields = read_rfc3339(text);
    if (!fields)
        return std::nullopt;
    return with_offset(*fields);
}

std::optional<Instant> parse_rfc3339_saturating(std::string_view text)
{
    auto fields = read_rfc3339(text);
    if (!fields)
        return std::nullopt;
    auto since_epoch = offset_seconds_since_epoch(*fields);
    if (!since_epoch)
        return std::nullopt;
    if (*since_epoch > kInstantSecondsLimit)
        return Instant::max();
    if (*since_epoch < -kInstantSecondsLimit)
        return Instant::min();
    return instant_at(*since_epoch, fields->nanoseconds);
}

std::string format_rfc3339(DateTime const& value)
{
    auto local = value.instant + seconds { value.offset_seconds };
    auto days = floor<std::chrono::days>(local);
    year_month_day date { days };
    hh_mm_ss time { floor<nanoseconds>(local - days) };
    auto nanos = static_cast<std::uint32_t>(time.subseconds().count());
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
        time.seconds().count());
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            text += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            text += fmt::format(".{:06}", nanos / 1'000);
        else
            text += fmt::format(".{:09}", nanos);
    }
    int offset = value.offset_seconds;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    text += sign;
    text += two_digits(offset / 3600);
    text += ':';
    text += two_digits(offset / 60 % 60);
    return text;
}

std::optional<year_month_day> parse_date(std::string_view text)
{
    Cursor cursor(text);
    auto date = read_date(cursor, 1);
    if (!date || !cursor.at_end())
        return std::nullopt;
    auto days = valid_date(date->year, date->month, date->day);
    if (!days)
        return std::nullopt;
    return year_month_day { *days };
}

std::string format_date(year_month_day date)
{
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::optional<DateTime> local_wall_clock(std::int64_t wall, std::uint32_t nanos)
{
    auto offset_at = [](std::int64_t instant) -> std::optional<int> {
        std::time_t time = static_cast<std::time_t>(instant);
        std::tm local {};
        if (!::localtime_r(&time, &local))
            return std::nullopt;
        return static_cast<int>(local.tm_gmtoff);
    };
    // Zone offsets stay within a day, so no instant an Instant holds shows a wall time farther out.
    if (wall > kInstantSecondsLimit + 86400 || wall < -kInstantSecondsLimit - 86400)
        return std::nullopt;
    // Every offset the zone uses within a day of the wall time; the instants whose local time shows the wall
    // time are the candidates.
    std::vector<int> offsets;
    for (std::int64_t probe : { wall - 86400, wall, wall + 86400 }) {
        auto offset = offset_at(probe);
        if (offset && std::ranges::find(offsets, *offset) == offsets.end())
            offsets.push_back(*offset);
    }
    std::optional<DateTime> earliest;
    for (int offset : offsets) {
        std::int64_t instant = wall - offset;
        if (offset_at(instant) != offset)
            continue;
        auto checked = instant_at(instant, nanos);
        if (!checked)
            continue;
        DateTime candidate { *checked, offset };
        if (!earliest || candidate.instant < earliest->instant)
            earliest = candidate;
    }
    return earliest;
}

std::optional<DateTime> parse_datetime(std::string_view raw)
{
    auto text = shared::text::trim(raw);
    if (text.empty())
        return std::nullopt;
    if (auto parsed = parse_rfc3339(text))
        return parsed;

    std::string copy(text);
    if (copy.size() > 10 && copy[10] == ' ')
        copy[10] = 'T';
    if (!copy.empty() && (copy.back() == 'Z' || copy.back() == 'z')) {
        copy.pop_back();
        copy += "+00:00";
    }
    if (auto parsed = parse_rfc3339(copy))
        return parsed;

    // The explicit-offset forms, in their order: minutes, minutes again (the two offset spellings are accepted
    // by both), seconds, seconds with a fraction.
    for (auto form : { Seconds::None, Seconds::Required, Seconds::WithFraction }) {
        if (auto fields = read_form(text, form, Offset::Required))
            return with_offset(*fields);
    }
    for (auto form : { Seconds::Required, Seconds::None, Seconds::WithFraction }) {
        auto fields = read_form(text, form, Offset::None);
        if (!fields)
            continue;
        auto wall = wall_seconds(*fields);
        if (!wall)
            continue;
        // A time the local zone skips fails at once.
        return local_wall_clock(*wall, fields->nanoseconds);
    }
    return std::nullopt;
}

}
