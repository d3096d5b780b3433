#pragma once
// How the detail redactor's readings find an end in places listed in text order (a text's marks, or a list of its
// escaped quotes, encoded &s or pair ends) at a cost that grows with the text alone, whatever its keys, openings,
// spellings and depths. Each search follows one of two rules, and says which where it is asked:
//
// - Kept: the search for one kind of end goes on from where the last search for that kind stopped (`KeptSearch`).
//   Keys are read in order, so the starts mostly only grow and every place is stepped over once per kind; a start
//   before the last looks only at the places between the two. Use it where the searches of many values may cross the
//   same stretch: keys run together, keys inside another's value.
// - Fresh: the search starts at its value. It stays linear only where the stretches that searches of its kind step
//   over never overlap: where each value that asks opens with a character that ends any such search asked before it
//   (a quote of a kind its own opening closes, three quotes, a shell's closing '), or where the one asking is a chain
//   walked once. A search there keeps nothing, since no later one would start from what it kept.
//
// A search that looks at a list from its first entry each time breaks both rules: it pays, for each value, the
// logarithm of the entries before it.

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

// The first place from some start on that passes a test the search never changes, by the kept rule: every place a
// search stepped over lies before its start or failed the test, so the next search goes on from the place found, and
// any number of searches walks the places once. A start before the last one looks only at the places between it and
// the last start, which are new to the search: past them, the place kept still answers.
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
// `Entries` gives `size()` and the entry at a number, by reference or by value.
template <typename Entry, typename Entries = std::span<Entry const>>
class ListPlaces {
public:
    explicit ListPlaces(Entries entries)
        : m_entries(entries)
    {
    }

    std::size_t size() const
    {
        return m_entries.size();
    }

    decltype(auto) operator[](std::size_t at) const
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
        // The first at or after `from` stands after `low` and at or before `high`.
        auto high = std::min(low + stride, m_entries.size());
        steps += static_cast<std::size_t>(std::bit_width(high - low));
        for (++low; low < high;) {
            auto const middle = low + (high - low) / 2;
            if (index_of(m_entries[middle]) < from)
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    }

    Entries m_entries;
};

}
