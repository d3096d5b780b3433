#include "shared/redact.h"

#include "shared/text.h"

#include <algorithm>
#include <array>

namespace kestrin::shared::redact {

namespace {

constexpr std::array<std::string_view, 5> kSecretKeys { "token=", "secret=", "password=", "authorization=", "cookie=" };

bool ends_value(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == ',' || c == ';' || c == '"' || c == '\'';
}

struct QuotePair {
    std::string_view open;
    std::string_view close;
};

// Quote characters a value may open with, and what closes each.
constexpr std::array<QuotePair, 10> kQuotes { {
    { "\"", "\"" },
    { "'", "'" },
    { "`", "`" },
    { "\u201C", "\u201D" },
    { "\u2018", "\u2019" },
    { "\u00AB", "\u00BB" },
    { "\u300C", "\u300D" },
    { "\u300E", "\u300F" },
    { "\uFF02", "\uFF02" },
    { "\uFF07", "\uFF07" },
} };

// Just past the `close` that ends a value opened just before `from`, a backslash escaping the character after it;
// the end of the text when it is never closed, since the value may then run on.
std::size_t quoted_value_end(std::string_view detail, std::size_t from, std::string_view close)
{
    for (std::size_t index = from; index < detail.size(); ++index) {
        if (detail[index] == '\\')
            ++index;
        else if (detail.substr(index).starts_with(close))
            return index + close.size();
    }
    return detail.size();
}

// The same for a value opened by a quote after a run of `run` backslashes, one or more levels of JSON string deep:
// read at that level, the value's own escaped backslashes come before a quote in runs of `run + 1` each, so the
// quote closes the value after an even number of them. A quote after a shorter run ends the string the value
// stands in; the value ends before it. Never closed: the end of the text.
std::size_t escaped_quoted_value_end(std::string_view detail, std::size_t from, std::size_t run, char quote)
{
    for (auto index = detail.find(quote, from); index != std::string_view::npos; index = detail.find(quote, index + 1)) {
        std::size_t before = 0;
        while (index - before > from && detail[index - before - 1] == '\\')
            ++before;
        if (before < run)
            return index - before;
        if ((before - run) % (2 * (run + 1)) == 0)
            return index + 1;
    }
    return detail.size();
}

// Just past the value that begins at `start`.
std::size_t value_end(std::string_view detail, std::size_t start)
{
    auto const rest = detail.substr(start);
    auto const run = std::min(rest.find_first_not_of('\\'), rest.size());
    if (run > 0 && run < rest.size() && (rest[run] == '"' || rest[run] == '\''))
        return escaped_quoted_value_end(detail, start + run + 1, run, rest[run]);
    for (auto const& quote : kQuotes) {
        if (rest.starts_with(quote.open))
            return quoted_value_end(detail, start + quote.open.size(), quote.close);
    }
    auto index = start;
    while (index < detail.size() && !ends_value(detail[index]))
        ++index;
    return index;
}

}

std::string redact_detail(std::string_view detail, std::size_t limit)
{
    std::string lowered = text::ascii_lower(detail);
    std::string result;
    result.reserve(detail.size());
    std::size_t index = 0;
    while (index < detail.size()) {
        std::size_t key_length = 0;
        for (auto key : kSecretKeys) {
            if (std::string_view(lowered).substr(index, key.size()) == key) {
                key_length = key.size();
                break;
            }
        }
        if (key_length == 0) {
            result.push_back(detail[index++]);
            continue;
        }
        result.append(detail.substr(index, key_length));
        index = value_end(detail, index + key_length);
        result.append("[redacted]");
    }
    // Cut by characters, not bytes, so a multi-byte character is never split.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < result.size(); ++at) {
        if ((static_cast<unsigned char>(result[at]) & 0xC0) == 0x80)
            continue;
        if (characters == limit) {
            result.resize(at);
            result.append("...");
            break;
        }
        ++characters;
    }
    return result;
}

std::string_view from_first_whole_line(std::string_view kept, bool cut)
{
    constexpr std::string_view kCutMarker = "...";
    if (!cut)
        return kept;
    auto const line_end = kept.find('\n');
    if (line_end == std::string_view::npos || text::is_blank(kept.substr(line_end + 1)))
        return kCutMarker;
    return kept.substr(line_end + 1);
}

}
