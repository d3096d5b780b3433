#include "shared/redact/backslash_led.h"

#include "shared/redact/keys.h"

#include <algorithm>
#include <utility>

namespace kestrin::shared::redact::value_ends {

namespace {

constexpr MarkSet kDoublesOrLineEnds { Mark::Double, Mark::LineEnd };
constexpr MarkSet kSinglesOrLineEnds { Mark::Single, Mark::LineEnd };

MarkSet const& quotes_or_line_ends(char quote)
{
    return quote == '"' ? kDoublesOrLineEnds : kSinglesOrLineEnds;
}

}

std::size_t BackslashLedValues::string_end(std::size_t start)
{
    auto const first_double = first_quote_or_line_end(start, '"', m_doubles);
    auto const in_double = string_end_from(first_double, '"');
    auto const in_single = string_end_from(first_quote_or_line_end(start, '\'', m_singles), '\'');
    if (first_double == m_scan.size() || m_scan.text()[first_double] != '"')
        return std::max(in_double, in_single);
    auto const in_value = string_end_from(first_quote_or_line_end(first_double + 1, '"', m_doubles_past_a_value), '"');
    return std::max({ in_double, in_single, in_value });
}

std::size_t BackslashLedValues::first_quote_or_line_end(std::size_t start, char quote, MarkSearch& search)
{
    return m_scan.first(search, quotes_or_line_ends(quote), start);
}

// A quote right after a key opens that key's value in the string and the next one closes it, and neither ends the
// string. The reading depends on nothing before `first`, so it is kept for each quote that opens a value, never for a
// start: a later start past such a quote may pair the quotes after it the other way.
std::size_t BackslashLedValues::string_end_from(std::size_t first, char quote)
{
    if (first == m_scan.size() || m_scan.text()[first] != quote)
        return first;
    // Once listed, the quotes that open a value are those that follow a key.
    auto& opened = quote == '"' ? m_double_values : m_single_values;
    if (!opened) {
        if (!follows_key(m_scan.text(), first))
            return first;
        opened = values_opened_in_strings(quote);
    }
    auto& search = quote == '"' ? m_double_value_search : m_single_value_search;
    auto const at = search.find(ListPlaces<OpenedValue>(*opened), first, m_scan.steps());
    return at < opened->size() && (*opened)[at].index == first ? (*opened)[at].end : first;
}

// Worked out in one walk from the text's end: each reading is the next quote's or line end's, or the one after the
// quote that closes the value.
std::vector<BackslashLedValues::OpenedValue> BackslashLedValues::values_opened_in_strings(char quote)
{
    struct Event {
        std::size_t index;
        bool line_end;
        std::size_t end;
    };
    auto const text = m_scan.text();
    auto const& marks = m_scan.marks();
    std::vector<OpenedValue> opened;
    // At most one for each quote of the kind: made room for once, a long text's list is never moved.
    opened.reserve(marks.count(MarkSet { quote == '"' ? Mark::Double : Mark::Single }, m_scan.steps()));
    std::optional<Event> next_event;
    std::optional<Event> event_after;
    for (auto to = text.size();;) {
        auto const index = marks.last_before(quotes_or_line_ends(quote), to, m_scan.steps());
        if (!index)
            break;
        to = *index;
        Event event { *index, is_line_end(text[*index]), *index };
        if (!event.line_end && follows_key(text, *index)) {
            if (!next_event)
                event.end = text.size();
            else if (next_event->line_end)
                event.end = next_event->index;
            else
                event.end = event_after ? event_after->end : text.size();
            opened.push_back({ *index, event.end });
        }
        event_after = std::exchange(next_event, event);
    }
    std::ranges::reverse(opened);
    return opened;
}

}
