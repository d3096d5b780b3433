#include "shared/redact/structures.h"

#include <algorithm>
#include <span>

namespace kestrin::shared::redact::value_ends {

namespace {

constexpr MarkSet kPlaces { Mark::StructurePlace };
constexpr MarkSet kDoubles { Mark::Double };
constexpr MarkSet kSingles { Mark::Single };

// What a name glued to a structure's bracket is written with: map[, &{, main.Token{.
bool is_structure_name_character(char c)
{
    return is_ascii_letter_or_digit(c) || c == '_' || c == '.';
}

constexpr std::size_t kPageSize = 4096;

bool is_opening(char c)
{
    return c == '{' || c == '[' || c == '(';
}

bool is_closing(char c)
{
    return c == '}' || c == ']' || c == ')';
}

bool is_bracket(char c)
{
    return is_opening(c) || is_closing(c);
}

// How a bracket or quote moves a walk's depth.
std::int32_t step_of(char c)
{
    return is_opening(c) ? 1 : is_closing(c) ? -1 : 0;
}

}

std::size_t Structures::end(std::size_t start)
{
    auto const text = m_scan.text();
    auto opening = start;
    if (opening < text.size() && text[opening] == '&')
        ++opening;
    opening = m_scan.past(opening, is_structure_name_character);
    if (opening == text.size() || !is_opening(text[opening]))
        return start;
    // A word glued to ( is read as a call, not as a writer's structure: a call never closed would hide the text.
    if (opening > start && text[opening] == '(')
        return start;
    if (text.size() >= kNoPlace)
        return text.size();
    auto const close = m_walked[walk(opening)].shallower;
    return close == kNoPlace ? text.size() : std::size_t { m_walked[close].index } + 1;
}

Structures::Number Structures::walked_at(std::size_t index) const
{
    auto const page = index / kPageSize;
    if (page >= m_walked_at.size() || m_walked_at[page].empty())
        return kNoPlace;
    return m_walked_at[page][index % kPageSize] - 1;
}

Structures::Number& Structures::walked_slot(std::size_t index)
{
    auto const page = index / kPageSize;
    if (page >= m_walked_at.size())
        m_walked_at.resize(page + 1);
    if (m_walked_at[page].empty())
        m_walked_at[page].resize(kPageSize);
    return m_walked_at[page][index % kPageSize];
}

Structures::Number Structures::walk(std::size_t opening)
{
    if (auto const known = walked_at(opening); known != kNoPlace)
        return known;
    auto const text = m_scan.text();
    auto const first = static_cast<Number>(m_walked.size());
    std::int32_t depth = 0;
    for (auto from = opening;;) {
        // Searched afresh: a walk that goes on from a stretch another walked outside a string came there from a
        // string's close, and as the next quote of its kind closes any string of that kind opened before, at most one
        // walk of each kind of string does; the stretch ends at a place the other walked, where this one joins it.
        // Brackets in a row are most of a deeply nested structure: the next one is taken without a search.
        auto const at = from < text.size() && is_bracket(text[from]) ? from : m_scan.first_afresh(kPlaces, from);
        if (at == text.size())
            break;
        auto const c = text[at];
        auto const quote = c == '"' || c == '\'';
        auto& slot = walked_slot(at);
        if (slot != 0) {
            auto const known = slot - 1;
            finish(first, known, m_walked[known].depth - step_of(c) - depth);
            return first;
        }
        depth += step_of(c);
        slot = static_cast<Number>(m_walked.size()) + 1;
        // Each field stored apart: built whole on the stack, the place is read back in one load that waits for
        // the two stores before it.
        auto& place = m_walked.emplace_back();
        place.index = static_cast<Number>(at);
        place.depth = depth;
        place.shallower = kNoPlace;
        ++m_scan.steps();
        if (depth == 0)
            break;
        if (!quote) {
            from = at + 1;
            continue;
        }
        // Each quote that opens a string is walked outside a string once, and the next quote of its kind closes any
        // string of that kind opened before it: the stretches skipped never overlap.
        auto const close = m_scan.first_afresh(c == '"' ? kDoubles : kSingles, at + 1);
        if (close == text.size())
            break;
        from = close + 1;
    }
    finish(first, kNoPlace, 0);
    return first;
}

void Structures::finish(Number first, Number joined, std::int32_t offset)
{
    auto const walked = std::span(m_walked).subspan(first);
    if (offset != 0) {
        for (auto& place : walked)
            place.depth += offset;
    }
    // From the last place back: the places not yet passed by a shallower one wait on a stack, deepest on top.
    auto& waiting = m_waiting;
    waiting.clear();
    for (auto at = static_cast<Number>(m_walked.size()); at-- > first;) {
        while (!waiting.empty() && m_walked[waiting.back()].depth >= m_walked[at].depth)
            waiting.pop_back();
        m_walked[at].shallower = waiting.empty() ? kNoPlace : waiting.back();
        waiting.push_back(at);
    }
    m_scan.steps() += walked.size();
    if (joined == kNoPlace)
        return;
    // The places that nothing after them in this walk passed wait for the walk it joined, shallowest first by index:
    // take them deepest first, each going on from where the last stopped.
    auto next = joined;
    for (auto at = static_cast<Number>(m_walked.size()); at-- > first;) {
        if (m_walked[at].shallower != kNoPlace)
            continue;
        while (next != kNoPlace && m_walked[next].depth >= m_walked[at].depth) {
            next = m_walked[next].shallower;
            ++m_scan.steps();
        }
        m_walked[at].shallower = next;
    }
}

}
