#include "shared/known_secret_output.h"

#include "shared/known_secret_readings.h"

#include <algorithm>
#include <iterator>

namespace kestrin::shared::redact {

using Kind = KnownSecretRedactor::Kind;

std::uint64_t HeldOutput::after_backslash(std::uint64_t start, std::uint64_t end) const
{
    if (start < m_released)
        return start;
    auto const at = start - m_released;
    if ((at == 0 ? m_before_released : m_bytes[at - 1]) == '\\')
        return start;
    auto const found = std::string_view(m_bytes).substr(at, std::max<std::uint64_t>(end - start, 1)).find('\\');
    return found == std::string_view::npos ? kNowhere : start + found;
}

void HeldOutput::mark(std::uint64_t first, std::uint64_t end)
{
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
}

void HeldOutput::replace(std::uint64_t first, std::uint64_t end, std::string_view replacement, std::vector<Piece>& out)
{
    text(first, out);
    bool const line_feed = std::string_view(m_bytes.data() + (first - m_released), end - first).contains('\n');
    if (first != m_continued_at)
        out.push_back({ Kind::Replacement, std::string(replacement), line_feed });
    else if (line_feed && !out.empty() && out.back().kind == Kind::Replacement)
        out.back().line_feed = true;
    else if (line_feed)
        out.push_back({ Kind::Replacement, {}, true });
    m_given_out = end;
    m_continued_at = kNowhere;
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
    m_bytes.erase(0, m_given_out - m_released);
    m_released = m_given_out;
}

bool HeldOutput::only_separators(std::uint64_t first, std::uint64_t end) const
{
    std::string_view rest(m_bytes.data() + (first - m_released), end - first);
    while (!rest.empty()) {
        auto const unit = readings::literal_unit(rest, readings::More::None);
        if (unit->symbol != readings::kSeparator)
            return false;
        rest.remove_prefix(unit->length);
    }
    return true;
}

void HeldOutput::carry_line_end(std::uint64_t growing, std::uint64_t limit)
{
    auto after = std::ranges::lower_bound(m_marked, limit, {}, &std::pair<std::uint64_t, std::uint64_t>::first);
    if (after == m_marked.begin())
        return;
    auto last = std::prev(after);
    if (last->second >= limit || last->second < growing || !only_separators(last->second, limit))
        return;
    last->second = limit;
    // The stretches before it that the match under way holds too, with only its separators between, would be one
    // replacement where the match completes: they are one already, so no line of the value is a line of its own.
    while (last != m_marked.begin()) {
        auto const before = std::prev(last);
        if (before->second < growing || !only_separators(before->second, last->first))
            return;
        before->second = last->second;
        last = std::prev(m_marked.erase(last));
    }
}

}
