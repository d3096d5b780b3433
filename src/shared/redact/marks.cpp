#include "shared/redact/marks.h"

#include <algorithm>
#include <bit>

namespace kestrin::shared::redact::value_ends {

std::size_t run_list(std::size_t before)
{
    return static_cast<std::size_t>(std::bit_width(before + 1)) - 1;
}

std::size_t most_before(std::size_t list)
{
    return (std::size_t { 2 } << list) - 2;
}

TextMarks::TextMarks(std::size_t size)
    : m_size(size)
    , m_words(size / kWordBits + 1)
{
    // A mark's bits are written only where it stands, so a rare one's take few pages of a long text.
    m_shared = zeroed_words<std::uint64_t>(kSharedMarks * m_words);
}

std::uint64_t* TextMarks::new_bits(std::size_t mark)
{
    auto* const bits = m_shared_used < kSharedMarks ? m_shared.get() + m_words * m_shared_used++
                                                     : m_more.emplace_back(zeroed_words<std::uint64_t>(m_words)).get();
    if (mark >= kFixedMarks) {
        auto& places = m_places[mark - kFixedMarks];
        for (std::size_t at = 0; at < places.size(); ++at)
            bits[places[at] / kWordBits] |= std::uint64_t { 1 } << (places[at] % kWordBits);
        places.release();
    }
    return bits;
}

std::size_t MarkPlaces::looked_up(std::size_t from, std::size_t& steps) const
{
    auto const size = m_indexes.size();
    auto const at = std::min(m_last, size);
    // The first at or after `from` stands at or after `low` and at or before `high`.
    std::size_t low = 0;
    auto high = size;
    std::size_t stride = 1;
    if (at < size && m_indexes[at] < from) {
        low = at;
        while (low + stride < size && m_indexes[low + stride] < from) {
            low += stride;
            stride *= 2;
            ++steps;
        }
        high = std::min(low + stride, size);
        ++low;
    } else {
        high = at;
        while (high >= stride && m_indexes[high - stride] >= from) {
            high -= stride;
            stride *= 2;
            ++steps;
        }
        low = high >= stride ? high - stride + 1 : 0;
    }
    steps += static_cast<std::size_t>(std::bit_width(high - low));
    while (low < high) {
        auto const middle = low + (high - low) / 2;
        if (m_indexes[middle] < from)
            low = middle + 1;
        else
            high = middle;
    }
    m_last = low;
    return low;
}

Escapes& ApartByte::escapes()
{
    return m_marks.m_escapes;
}

std::vector<EncodedAmpersand>& ApartByte::encoded_ampersands()
{
    return m_marks.m_encoded_ampersands;
}

std::uint64_t TextMarks::word_of(MarkSet const& marks, std::size_t word) const
{
    std::uint64_t found = 0;
    for (auto const mark : marks) {
        if (auto const* bits = m_bits[mark])
            found |= bits[word];
    }
    return found;
}

bool TextMarks::any_of(MarkSet const& marks) const
{
    return std::ranges::any_of(marks, [&](std::size_t mark) { return m_bits[mark] != nullptr; });
}

std::size_t TextMarks::first_listed(std::size_t mark, std::size_t from, std::size_t end, std::size_t& steps) const
{
    if (mark < kFixedMarks)
        return m_size;
    auto const& places = m_places[mark - kFixedMarks];
    auto const at = places.first_at_or_after(from, steps);
    return at < places.size() && places[at] < end ? places[at] : m_size;
}

namespace {

// The first index from `from` on and before `end` where one of `Count` marks' bits is set; `size` when none is.
template <std::size_t Count>
std::size_t first_of(std::array<std::uint64_t const*, MarkSet::kMost> const& held, std::size_t from, std::size_t end,
    std::size_t size, std::size_t& steps)
{
    auto const word_of = [&](std::size_t word) {
        auto found = held[0][word];
        for (std::size_t each = 1; each < Count; ++each)
            found |= held[each][word];
        return found;
    };
    auto word = from / TextMarks::kWordBits;
    auto found = word_of(word) & (~std::uint64_t { 0 } << (from % TextMarks::kWordBits));
    while (found == 0) {
        if (++word * TextMarks::kWordBits >= end)
            return size;
        found = word_of(word);
        ++steps;
    }
    auto const index = word * TextMarks::kWordBits + static_cast<std::size_t>(std::countr_zero(found));
    return index < end ? index : size;
}

}

std::size_t TextMarks::first_searched(MarkSet const& marks, std::size_t from, std::size_t& steps, std::size_t limit) const
{
    ++steps;
    auto const end = std::min(limit, m_size);
    if (from >= end)
        return m_size;
    // The bits of the marks the text holds, looked up once for all the words searched, by as many as there are.
    std::array<std::uint64_t const*, MarkSet::kMost> held {};
    // Most searches are of one mark.
    if (marks.size() == 1) {
        auto const mark = *marks.begin();
        held[0] = m_bits[mark];
        return held[0] == nullptr ? first_listed(mark, from, end, steps) : first_of<1>(held, from, end, m_size, steps);
    }
    std::size_t count = 0;
    // The first listed place, before which the bits are searched.
    auto listed = m_size;
    for (auto const mark : marks) {
        if (auto const* bits = m_bits[mark])
            held[count++] = bits;
        else
            listed = std::min(listed, first_listed(mark, from, end, steps));
    }
    auto const bits_end = std::min(end, listed);
    auto const in_bits = [&] {
        static_assert(MarkSet::kMost == 4);
        switch (count) {
        case 1:
            return first_of<1>(held, from, bits_end, m_size, steps);
        case 2:
            return first_of<2>(held, from, bits_end, m_size, steps);
        case 3:
            return first_of<3>(held, from, bits_end, m_size, steps);
        case 4:
            return first_of<4>(held, from, bits_end, m_size, steps);
        default:
            return m_size;
        }
    }();
    return std::min(in_bits, listed);
}

std::size_t TextMarks::count(MarkSet const& marks, std::size_t& steps) const
{
    steps += m_words;
    if (!any_of(marks))
        return 0;
    std::size_t count = 0;
    for (std::size_t word = 0; word < m_words; ++word)
        count += static_cast<std::size_t>(std::popcount(word_of(marks, word)));
    return count;
}

std::optional<std::size_t> TextMarks::last_before(MarkSet const& marks, std::size_t to, std::size_t& steps) const
{
    ++steps;
    if (to == 0 || !any_of(marks))
        return std::nullopt;
    auto word = (to - 1) / kWordBits;
    auto found = word_of(marks, word) & (~std::uint64_t { 0 } >> (kWordBits - 1 - (to - 1) % kWordBits));
    while (found == 0) {
        if (word-- == 0)
            return std::nullopt;
        found = word_of(marks, word);
        ++steps;
    }
    return word * kWordBits + kWordBits - 1 - static_cast<std::size_t>(std::countl_zero(found));
}

}
