#include "shared/known_secret_output.h"

#include "shared/known_secret_readings.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kestrin::shared::redact {

using Kind = KnownSecretRedactor::Kind;

std::uint64_t HeldOutput::after_backslash(std::uint64_t start, std::uint64_t end) const
{
    // Right before `start`, or from it on among the bytes given out already.
    if (m_last_backslash != kNowhere && m_last_backslash + 1 >= start)
        return start;
    auto const from = std::max(start, m_released);
    auto const at = from - m_released;
    if (from == start && at > 0 && m_bytes[at - 1] == '\\')
        return start;
    auto const found = std::string_view(m_bytes).substr(at, std::max<std::uint64_t>(end > from ? end - from : 0, 1)).find('\\');
    return found == std::string_view::npos ? kNowhere : from + found;
}

std::uint64_t HeldOutput::past_separators(std::uint64_t start, std::uint64_t run_end) const
{
    auto at = start;
    auto const from = std::max(start, m_released);
    auto const found = from < run_end ? std::string_view(m_bytes).substr(from - m_released, run_end - from).rfind('\n') : std::string_view::npos;
    if (found != std::string_view::npos)
        at = from + found + 1;
    else if (start < m_released && m_released <= run_end && m_before_released == '\n')
        at = m_released; // the line feed of the run a release gave out
    // What was given out is decided.
    if (at < m_released)
        return at;
    while (at < run_end) {
        auto const unit = readings::literal_unit(std::string_view(m_bytes).substr(at - m_released, run_end - at), readings::More::None);
        if (unit->symbol != readings::kSeparator)
            break;
        at += unit->length;
    }
    return at;
}

void HeldOutput::mark(std::uint64_t first, std::uint64_t end)
{
    if (first < m_released && end > m_released && m_continued_at == m_released)
        m_continuing = true;
    first = std::max(first, m_released);
    if (first >= end)
        return;
    if (m_marked.empty() || m_marked.back().second <= first) {
        m_marked.emplace_back(first, end);
        return;
    }
    if (m_marked.back().first <= first) {
        m_marked.back().second = std::max(m_marked.back().second, end);
        return;
    }
    auto at = m_marked.size();
    while (at > 0 && m_marked[at - 1].second > first)
        --at;
    auto last = at;
    for (; last < m_marked.size() && m_marked[last].first < end; ++last) {
        first = std::min(first, m_marked[last].first);
        end = std::max(end, m_marked[last].second);
    }
    auto const place = m_marked.begin() + static_cast<std::ptrdiff_t>(at);
    m_marked.insert(m_marked.erase(place, m_marked.begin() + static_cast<std::ptrdiff_t>(last)), { first, end });
}

bool HeldOutput::is_marked(std::uint64_t first, std::uint64_t end) const
{
    auto const after = std::ranges::upper_bound(m_marked, first, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
    return after != m_marked.begin() && std::prev(after)->second >= end;
}

void HeldOutput::text(std::uint64_t end, std::vector<Piece>& out)
{
    if (end <= m_given_out)
        return;
    std::string_view const bytes(m_bytes.data() + (m_given_out - m_released), end - m_given_out);
    if (!out.empty() && out.back().kind == Kind::Text)
        out.back().text += bytes;
    else
        out.push_back({ Kind::Text, std::string(bytes) });
    m_given_out = end;
    m_continued_at = kNowhere;
    m_continuing = false;
}

void HeldOutput::replace(std::uint64_t first, std::uint64_t end, std::string_view replacement, std::vector<Piece>& out)
{
    text(first, out);
    bool const line_feed = std::string_view(m_bytes.data() + (first - m_released), end - first).contains('\n');
    if (first != m_continued_at || !m_continuing)
        out.push_back({ Kind::Replacement, std::string(replacement), line_feed });
    else if (line_feed && !out.empty() && out.back().kind == Kind::Replacement)
        out.back().line_feed = true;
    else if (line_feed)
        out.push_back({ Kind::Replacement, {}, true });
    m_given_out = end;
    m_continued_at = kNowhere;
    m_continuing = false;
}

void HeldOutput::give_out(std::uint64_t limit, Cut cut, std::uint64_t growing_from, std::string_view replacement, std::vector<Piece>& out)
{
    m_given_out = m_released;
    while (!m_marked.empty() && m_marked.front().first < limit) {
        auto const [first, end] = m_marked.front();
        if (end > limit && cut == Cut::No) {
            limit = first;
            break;
        }
        if (end > limit) {
            replace(first, limit, replacement, out);
            m_marked.front().first = limit;
            m_continued_at = limit;
            m_continuing = true;
            break;
        }
        replace(first, end, replacement, out);
        m_marked.pop_front();
        if (end > growing_from)
            m_continued_at = end;
    }
    text(limit, out);
    if (m_given_out > m_released)
        m_before_released = m_bytes[m_given_out - m_released - 1];
    // memrchr reads words at a time, where a search of the string reads bytes: most text has no backslash.
    if (auto const* found = static_cast<char const*>(::memrchr(m_bytes.data(), '\\', m_given_out - m_released)))
        m_last_backslash = m_released + static_cast<std::uint64_t>(found - m_bytes.data());
    m_bytes.erase(0, m_given_out - m_released);
    m_released = m_given_out;
}

bool HeldOutput::carry_line_end(std::uint64_t start, std::uint64_t line_feed)
{
    auto const after = std::ranges::upper_bound(m_marked, start, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
    if (after == m_marked.begin())
        return false;
    auto const holding = std::prev(after);
    if (holding->second <= start)
        return false;
    if (holding->second > line_feed)
        return true;
    if (after != m_marked.end() && after->first <= line_feed)
        return false;
    auto const between = std::string_view(m_bytes).substr(holding->second - m_released, line_feed - holding->second);
    if (!between.empty() && between != "\r")
        return false;
    holding->second = line_feed + 1;
    return true;
}

}
