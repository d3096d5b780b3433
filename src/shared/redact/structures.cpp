#include "shared/redact/structures.h"

#include <algorithm>
#include <span>

namespace kestrin::shared::redact::value_ends {

namespace {

constexpr MarkSet kEvents { Mark::Bracket, Mark::StringQuote };
constexpr MarkSet kDoubles { Mark::Double };
constexpr MarkSet kSingles { Mark::Single };

// What a name glued to a structure's bracket is written with: map[, &{, main.Token{.
bool is_structure_name_character(char c)
{
    return is_ascii_letter_or_digit(c) || c == '_' || c == '.';
}

bool is_opening(char c)
{
    return c == '{' || c == '[' || c == '(';
}

// How a bracket or quote moves a walk's depth.
std::int64_t step_of(char c)
{
    if (is_opening(c))
        return 1;
    if (c == '}' || c == ']' || c == ')')
        return -1;
    return 0;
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
    // A word glued to ( is a call more often than a writer's structure.
    if (opening > start && text[opening] == '(')
        return start;
    auto const close = m_walked[walk(opening)].shallower;
    return close == kNone ? text.size() : m_walked[close].index + 1;
}

std::size_t Structures::walk(std::size_t opening)
{
    if (auto const known = m_walked_at.find(opening); known != m_walked_at.end())
        return known->second;
    auto const text = m_scan.text();
    auto const first = m_walked.size();
    std::int64_t depth = 0;
    for (auto from = opening;;) {
        // Searched afresh: a walk that goes on from a stretch another walked outside a string came there from a
        // string's close, and as the next quote of its kind closes any string of that kind opened before, at most one
        // walk of each kind of string does; the stretch ends at a place the other walked, where this one joins it.
        auto const at = m_scan.first_afresh(kEvents, from);
        if (at == text.size())
            break;
        auto const c = text[at];
        auto const quote = c == '"' || c == '\'';
        if (auto const known = m_walked_at.find(at); known != m_walked_at.end()) {
            auto const& joined = m_walked[known->second];
            finish(first, known->second, joined.depth - step_of(c) - depth);
            return first;
        }
        depth += step_of(c);
        m_walked_at.emplace(at, m_walked.size());
        m_walked.push_back({ at, depth, kNone });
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
    finish(first, kNone, 0);
    return first;
}

void Structures::finish(std::size_t first, std::size_t joined, std::int64_t offset)
{
    auto const walked = std::span(m_walked).subspan(first);
    for (auto& place : walked)
        place.depth += offset;
    // From the last place back: the places not yet passed by a shallower one wait on a stack, deepest on top.
    std::vector<std::size_t> waiting;
    for (auto at = m_walked.size(); at-- > first;) {
        while (!waiting.empty() && m_walked[waiting.back()].depth >= m_walked[at].depth)
            waiting.pop_back();
        m_walked[at].shallower = waiting.empty() ? kNone : waiting.back();
        waiting.push_back(at);
    }
    m_scan.steps() += walked.size();
    if (joined == kNone)
        return;
    // The places that nothing after them in this walk passed wait for the walk it joined, shallowest first by index:
    // take them deepest first, each going on from where the last stopped.
    auto next = joined;
    for (auto at = m_walked.size(); at-- > first;) {
        if (m_walked[at].shallower != kNone)
            continue;
        while (next != kNone && m_walked[next].depth >= m_walked[at].depth) {
            next = m_walked[next].shallower;
            ++m_scan.steps();
        }
        m_walked[at].shallower = next;
    }
}

}
