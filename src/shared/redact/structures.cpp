#include "shared/redact/structures.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <utility>

namespace kestrin::shared::redact::value_ends {

namespace {

constexpr MarkSet kPlaces { Mark::StructurePlace };
constexpr MarkSet kAnglePlaces { Mark::AnglePlace, Mark::StructurePlace };
constexpr MarkSet kDoubles { Mark::Double };
constexpr MarkSet kSingles { Mark::Single };

constexpr std::size_t kWordBits = 64;

// The bytes of text whose records are dropped together.
constexpr std::size_t kPageBytes = 4096;

// The most pages dropped whose room is kept.
constexpr std::size_t kSparePages = 4;

// Lower than any walk's excess can fall: a link that passes no walk by.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max() / 4;

bool is_bracket(char c)
{
    return is_opening_bracket(c) || is_closing_bracket(c);
}

}

template <Brackets Kind>
bool Structures::is_place(std::size_t index) const
{
    auto const text = m_scan.text();
    auto const c = text[index];
    if (is_bracket(c) || Kind == Brackets::Any)
        return is_bracket(c);
    auto const before = index == 0 ? '\0' : text[index - 1];
    return c == '<' || (c == '>' && before != '=' && before != '-');
}

template <Brackets Kind>
std::int64_t Structures::step_of(char c)
{
    if (Kind == Brackets::Angle)
        return c == '<' ? 1 : c == '>' ? -1 : 0;
    return is_opening_bracket(c) ? 1 : is_closing_bracket(c) ? -1 : 0;
}

void Structures::begin_value(std::size_t start, std::size_t reach)
{
    auto const text = m_scan.text();
    if (text.size() >= kNone)
        return;
    if (!m_recorded) {
        auto const words = text.size() / kWordBits + 1;
        m_recorded = zeroed_words<std::uint64_t>(words);
        m_latest = zeroed_words<Number>(words);
        m_pages.resize(text.size() / kPageBytes + 1);
    }
    // A walk no deeper than one of the same stretch closes within it; one that begins a stretch, or before the last
    // value, has none to take.
    if (reach <= start || start < m_last_start) {
        drop_all(start);
    } else {
        drop_before(start);
        // Held places stand in order: where the last stands before the value, none is put on record.
        if (m_held_place_count > 0 && m_held_places[m_held_place_count - 1].index >= start) {
            record_held(start);
        } else {
            m_held_place_count = 0;
            m_held_segment_count = 0;
        }
    }
    m_last_start = start;
}

bool Structures::recorded(std::size_t index) const
{
    return (m_recorded[index / kWordBits] >> (index % kWordBits)) % 2 == 1;
}

Structures::Number Structures::new_segment()
{
    if (m_free_segments.empty()) {
        m_segments.emplace_back();
        return static_cast<Number>(m_segments.size() - 1);
    }
    auto const segment = m_free_segments.back();
    m_free_segments.pop_back();
    m_segments[segment] = Segment {};
    return segment;
}

Structures::Page& Structures::page_to_record(std::size_t number)
{
    auto& page = m_pages[number];
    if (page.entries.capacity() == 0 && page.ended.capacity() == 0 && !m_spare_pages.empty()) [[unlikely]] {
        page = std::move(m_spare_pages.back());
        m_spare_pages.pop_back();
    }
    return page;
}

void Structures::end_segment(Number segment, std::size_t last)
{
    page_to_record(last / kPageBytes).ended.push_back(segment);
}

void Structures::drop_page(std::size_t number)
{
    auto& page = m_pages[number];
    m_free_segments.insert(m_free_segments.end(), page.ended.begin(), page.ended.end());
    m_scan.steps() += page.ended.size() + 1;
    if (m_spare_pages.size() < kSparePages) {
        page.entries.clear();
        page.ended.clear();
        m_spare_pages.push_back(std::move(page));
    }
    page = Page {};
    auto const first_word = number * (kPageBytes / kWordBits);
    auto const words = std::min(kPageBytes / kWordBits, m_scan.size() / kWordBits + 1 - first_word);
    std::fill_n(m_recorded.get() + first_word, words, std::uint64_t { 0 });
    std::fill_n(m_latest.get() + first_word, words, Number { 0 });
}

void Structures::drop_before(std::size_t index)
{
    // A segment whose last place stands before a value is one that no walk from it meets, and so is any that links
    // to it, as a link leads on to a later place.
    auto const first = index / kPageBytes;
    for (; m_first_page < std::min(first, m_end_page); ++m_first_page)
        drop_page(m_first_page);
    m_first_page = std::max(m_first_page, first);
    m_end_page = std::max(m_end_page, m_first_page);
}

void Structures::drop_all(std::size_t index)
{
    for (; m_first_page < m_end_page; ++m_first_page)
        drop_page(m_first_page);
    m_segments.clear();
    m_free_segments.clear();
    m_held_place_count = 0;
    m_held_segment_count = 0;
    m_first_page = index / kPageBytes;
    m_end_page = m_first_page;
}

Structures::Walked Structures::walk(std::size_t opening, std::size_t reach)
{
    return m_brackets == Brackets::Any ? walk_of<Brackets::Any>(opening, reach) : walk_of<Brackets::Angle>(opening, reach);
}

template <Brackets Kind>
Structures::Walked Structures::walk_of(std::size_t opening, std::size_t reach)
{
    auto const text = m_scan.text();
    auto const size = text.size();
    // Places and segments are numbered in 32 bits; in a longer text, a structure runs to the text's end.
    if (size >= kNone)
        return { size, Ending::Never };
    // An earlier walk of the same value may hold places that this one meets.
    if (m_held_segment_count > 0)
        record_held(m_last_start);
    std::int64_t depth = 0;
    // Made at the first place recorded.
    auto segment = kNone;
    // Whether the walk holds its places, and whether it holds a segment under way.
    auto holding = true;
    auto held_open = false;
    // Where the segment last recorded, or began.
    auto last = opening;
    // The root whose close the walk went on past, until it reaches the next place.
    auto past = kNone;
    m_entry = kNone;
    auto const end_held = [&](Segment const& ended) {
        m_held_segments[m_held_segment_count - 1] = HeldSegment { ended, last, true };
        held_open = false;
    };
    auto const record_place = [&](std::size_t at) {
        if (holding) {
            if (!held_open && m_held_segment_count < kMostHeld) {
                m_held_segments[m_held_segment_count++] = HeldSegment { {}, at, false };
                held_open = true;
            }
            if (held_open && m_held_place_count < kMostHeld) {
                m_held_places[m_held_place_count++] = HeldPlace { at, depth, m_held_segment_count - 1 };
                return;
            }
            // A walk that passes more places records them as it goes, those held first.
            segment = record_held(m_last_start);
            holding = false;
            held_open = false;
        }
        record(segment, at, depth);
    };
    // Ends the segment under way at a root.
    auto const close_at = [&](std::size_t close) {
        if (segment != kNone) {
            m_segments[segment].close = close;
            end_segment(segment, last);
        } else if (held_open) {
            end_held(Segment { kNone, 0, 0, close });
        }
        return close == size ? Walked { size, Ending::Never } : Walked { close + 1, Ending::Closed };
    };
    auto const link = [&](Number to, std::int64_t shift, std::int64_t lowest) {
        if (held_open)
            end_held(Segment { to, shift, lowest, 0 });
        if (segment == kNone)
            return;
        auto& from = m_segments[segment];
        from.link = to;
        from.shift = shift;
        from.lowest = lowest;
        end_segment(segment, last);
    };
    auto const& places = Kind == Brackets::Any ? kPlaces : kAnglePlaces;
    for (auto from = opening;;) {
        // Places in a row are most of a deeply nested structure: the next one is taken without a search. Searched
        // afresh otherwise: each place is walked once outside a string, as a walk stops where it meets another's.
        auto const at = from < size && is_place<Kind>(from) ? from : m_scan.first_afresh(places, from);
        if (at == size)
            return close_at(size);
        auto const [met, met_depth] = recorded(at) ? recorder_of<Kind>(at) : std::pair { kNone, std::int64_t { 0 } };
        // Any walk that goes on past a root's close reaches the same next place, as deep as it was beyond the root:
        // where another walk recorded it, the root links there, and the next such walk follows the link.
        if (auto const went_past = std::exchange(past, kNone); went_past != kNone && met != kNone) {
            auto& root = m_segments[went_past];
            root.link = met;
            root.shift = -met_depth;
            root.lowest = -met_depth;
        }
        if (met != kNone) {
            auto const excess = depth - met_depth;
            auto const root = excess > 0 ? root_of(met) : Segment {};
            auto const no_deeper = excess <= 0 || excess + root.lowest <= 0;
            // A later walk that reaches the places recorded so far reads on as this one: through the walk it met.
            link(met, excess, excess);
            if (no_deeper || root.close == size)
                return no_deeper ? Walked { reach, Ending::WithinReach } : Walked { size, Ending::Never };
            // Deeper than every walk it met, it goes on past the close of the last, as deep as it was beyond them, in
            // a segment of its own.
            segment = kNone;
            m_entry = kNone;
            depth = excess + root.shift;
            from = root.close + 1;
            past = root.link;
            continue;
        }
        auto const c = text[at];
        // The opening is not recorded: every later value begins after it, so no later walk passes it.
        if (at != opening) {
            record_place(at);
            last = at;
        }
        depth += step_of<Kind>(c);
        ++m_scan.steps();
        if (depth == 0) {
            auto const next = m_goes_on ? m_goes_on(m_scan, at + 1) : std::nullopt;
            if (!next)
                return close_at(at);
            from = *next;
            continue;
        }
        if (c != '"' && c != '\'') {
            from = at + 1;
            continue;
        }
        // Each quote that opens a string is walked outside a string once, and the next quote of its kind closes any
        // string of that kind opened before it: the stretches skipped never overlap.
        auto const close = m_scan.first_afresh(c == '"' ? kDoubles : kSingles, at + 1);
        if (close == size)
            return close_at(size);
        from = close + 1;
    }
}

Structures::Number Structures::record_held(std::size_t from)
{
    auto open = kNone;
    std::size_t place = 0;
    for (std::size_t each = 0; each < m_held_segment_count; ++each) {
        auto segment = kNone;
        m_entry = kNone;
        for (; place < m_held_place_count && m_held_places[place].segment == each; ++place) {
            if (m_held_places[place].index >= from)
                record(segment, m_held_places[place].index, m_held_places[place].depth);
        }
        auto const& held = m_held_segments[each];
        if (segment == kNone)
            continue;
        if (!held.ended) {
            open = segment;
            continue;
        }
        m_segments[segment] = held.segment;
        end_segment(segment, held.last);
    }
    m_held_place_count = 0;
    m_held_segment_count = 0;
    return open;
}

void Structures::record(Number& segment, std::size_t index, std::int64_t depth)
{
    if (segment == kNone)
        segment = new_segment();
    auto const word = index / kWordBits;
    auto const bit = std::uint64_t { 1 } << (index % kWordBits);
    m_recorded[word] |= bit;
    auto const page = index / kPageBytes;
    m_end_page = std::max(m_end_page, page + 1);
    auto& entries = page_to_record(page).entries;
    if (m_entry != kNone && m_entry_word == word) {
        entries[m_entry].places |= bit;
        return;
    }
    entries.push_back(Entry { bit, depth, segment, m_latest[word] });
    m_entry = static_cast<Number>(entries.size() - 1);
    m_entry_word = word;
    m_latest[word] = m_entry + 1;
}

template <Brackets Kind>
std::pair<Structures::Number, std::int64_t> Structures::recorder_of(std::size_t index)
{
    auto const text = m_scan.text();
    auto const word = index / kWordBits;
    auto const bit = std::uint64_t { 1 } << (index % kWordBits);
    auto const& entries = m_pages[index / kPageBytes].entries;
    for (auto latest = m_latest[word]; latest != 0 && latest <= entries.size(); latest = entries[latest - 1].next) {
        ++m_scan.steps();
        auto const& entry = entries[latest - 1];
        if ((entry.places & bit) == 0)
            continue;
        auto depth = entry.depth;
        for (auto before = entry.places & (bit - 1); before != 0; before &= before - 1) {
            depth += step_of<Kind>(text[word * kWordBits + static_cast<std::size_t>(std::countr_zero(before))]);
            ++m_scan.steps();
        }
        return { entry.segment, depth };
    }
    return { kNone, 0 };
}

Structures::Segment Structures::root_of(Number segment)
{
    m_path.clear();
    auto root = segment;
    for (; m_segments[root].link != kNone; root = m_segments[root].link) {
        m_path.push_back(root);
        ++m_scan.steps();
    }
    // Composed from the last link back, each segment on the way then linked straight to the root.
    std::int64_t shift = 0;
    auto lowest = kNever;
    for (auto at = m_path.rbegin(); at != m_path.rend(); ++at) {
        auto& hop = m_segments[*at];
        lowest = std::min(hop.lowest, hop.shift + lowest);
        shift += hop.shift;
        hop.link = root;
        hop.shift = shift;
        hop.lowest = lowest;
    }
    return Segment { root, shift, lowest, m_segments[root].close };
}

}
