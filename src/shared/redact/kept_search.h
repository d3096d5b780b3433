#pragma once
// The one search every reading of the detail redactor finds an end with: forward through places listed in text order,
// from a place kept between searches.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <span>
#include <utility>

namespace kestrin::shared::redact::value_ends {

// Any place passes.
struct AnyPlace {
    constexpr bool operator()(auto const&) const
    {
        return true;
    }
};

// No index limits a look through places.
inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// The first place from some start on that passes a test the search never changes, in places listed in text order
// (the marks of a text, or a list). Keys are read in order, so the starts mostly only grow: every place a search
// stepped over lies before its start or failed the test, so the next search goes on from the place found, and any
// number of searches walks the places once. A start before the last one looks only at the places between it and the
// last start, which are new to the search: past them, the place kept still answers.
//
// `Places` gives `size()`, the place at a number (`operator[]`), `first_from(at, from, steps, limit)`, the first place
// from number `at` on that stands at or after index `from` and before index `limit`, and `next(at, steps, limit)`;
// each gives `size()` when there is none.
template <typename Places>
class KeptSearch {
public:
    // The number of the first place at or after index `from` that passes `test`; `places.size()` when none does.
    template <typename Test = AnyPlace>
    std::size_t find(Places const& places, std::size_t from, std::size_t& steps, Test const& test = {})
    {
        if (from < m_from) {
            auto const last = std::exchange(m_from, from);
            auto at = places.first_from(0, from, steps, last);
            while (at < places.size() && !test(places[at]))
                at = places.next(at, steps, last);
            if (at < places.size())
                m_at = at;
            return m_at;
        }
        m_from = from;
        m_at = places.first_from(m_at, from, steps);
        while (m_at < places.size() && !test(places[m_at]))
            m_at = places.next(m_at, steps);
        return m_at;
    }

private:
    std::size_t m_from { 0 };
    std::size_t m_at { 0 };
};

// Where an entry of a list stands in the text.
constexpr std::size_t index_of(std::size_t index)
{
    return index;
}

constexpr std::size_t index_of(auto const& entry)
    requires requires { entry.index; }
{
    return entry.index;
}

// Entries in text order, found from a kept number in steps that double and then halve, so a long move costs a few.
template <typename Entry>
class ListPlaces {
public:
    explicit ListPlaces(std::span<Entry const> entries)
        : m_entries(entries)
    {
    }

    std::size_t size() const
    {
        return m_entries.size();
    }

    Entry const& operator[](std::size_t at) const
    {
        return m_entries[at];
    }

    std::size_t first_from(std::size_t at, std::size_t from, std::size_t& steps, std::size_t limit = kNoLimit) const
    {
        auto const first = first_at_or_after(at, from, steps);
        return first < m_entries.size() && index_of(m_entries[first]) < limit ? first : m_entries.size();
    }

    std::size_t next(std::size_t at, std::size_t& steps, std::size_t limit = kNoLimit) const
    {
        ++steps;
        return at + 1 < m_entries.size() && index_of(m_entries[at + 1]) < limit ? at + 1 : m_entries.size();
    }

private:
    std::size_t first_at_or_after(std::size_t at, std::size_t from, std::size_t& steps) const
    {
        if (at >= m_entries.size() || index_of(m_entries[at]) >= from)
            return at;
        auto low = at;
        std::size_t stride = 1;
        while (low + stride < m_entries.size() && index_of(m_entries[low + stride]) < from) {
            low += stride;
            stride *= 2;
            ++steps;
        }
        auto const high = std::min(low + stride, m_entries.size());
        auto const first = std::partition_point(m_entries.begin() + static_cast<std::ptrdiff_t>(low) + 1,
            m_entries.begin() + static_cast<std::ptrdiff_t>(high), [&](Entry const& entry) { return index_of(entry) < from; });
        steps += static_cast<std::size_t>(std::bit_width(high - low));
        return static_cast<std::size_t>(first - m_entries.begin());
    }

    std::span<Entry const> m_entries;
};

}
