#pragma once
// The walks of writers' structures: Python's and JSON's {…} and […], a tuple's (…), Java's printed maps, Go's map[…]
// and &{…}, and objects in angle brackets, <…>, each from its opening bracket to its matching close, across lines.
// Where a value opens one is the objects room's.

#include "shared/redact/marks.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kestrin::shared::redact::value_ends {

// Each structure is read by a walk from its opening bracket: every bracket counts, of whatever kind, and a ' or " that
// no letter or digit stands before opens a string, to the same quote that no backslash escapes, whose brackets do not.
// Marks the quotes of 64 bytes where a string in a structure may open.
inline void mark_string_quotes(WordBytes const& bytes, WordMarks& word)
{
    word[static_cast<std::size_t>(Mark::StructurePlace)]
        |= bytes.quotes() & ~bytes.after_odd_backslashes() & ~bytes.after_letter_or_digit();
}

// An object in angle brackets is read by a walk of its own kind from its <, to which only < and > count; it stops at
// the places above as well, where it skips strings and passes other brackets, and a > of an arrow, => or ->, closes
// nothing. Marks a < or > where such a walk may stop.
inline void mark_angle_place(ApartByte& byte)
{
    auto const index = byte.index();
    auto const before = index == 0 ? '\0' : byte.text()[index - 1];
    if (byte.character() == '<' || (before != '=' && before != '-'))
        byte.mark(Mark::AnglePlace);
}

// What a walk counts as brackets.
enum class Brackets {
    // ( ) [ ] { } alike.
    Any,
    // < and >.
    Angle,
};

// Walks that meet read on alike: two walks that stand outside a string at the same bracket or quote go on through the
// same places, the deeper one closing later. So a walk stops where it reaches a place an earlier walk recorded, and
// the reading of that walk, kept as a link, says where the deeper one goes on. A walk no deeper than the one it meets
// closes no later, and so no later than a value read before it in the same hidden stretch: its close moves nothing.
// Each place is walked once outside a string, and a link followed once is made to lead straight to its end.
//
// The memory is what the walks recorded, not a slot for every byte walked: 24 bytes for each word of 64 bytes in which
// a walk recorded a place, 32 for each walk that recorded one, a bit for every byte of text and four bytes for every
// 64, written only where a walk records, and 48 for every 4096. What stands before the page where a value begins is
// dropped, as no walk reads back, so values inside a structure's strings hold no more than the structure; the room of
// a few pages dropped is kept for the next.
//
// The walks of angle brackets are a kind of their own, each kind with its own records: a > in a structure of the other
// brackets is mostly a comparison or an arrow (1 > 0, a -> b), which would close it before its bracket does.
class Structures {
public:
    // Where a structure that goes on with the one closed right before `after_close` opens, with no place between them
    // that a walk would step by other than as it does; none where none does. A function of the text alone, so that
    // walks that meet read on alike.
    using GoesOn = std::optional<std::size_t> (*)(Scan& scan, std::size_t after_close);

    Structures(Scan& scan, Brackets brackets, GoesOn goes_on = nullptr)
        : m_scan(scan)
        , m_brackets(brackets)
        , m_goes_on(goes_on)
    {
    }

    // How a walk ended.
    enum class Ending {
        // At its close.
        Closed,
        // No farther than the stretch hidden so far, as a walk of that stretch that it met closes there or before.
        WithinReach,
        // At the end of the text, never closed.
        Never,
    };

    struct Walked {
        // Just past the close; `reach` or the text's size when it ended otherwise.
        std::size_t end;
        Ending ending;
    };

    // Readies the walks of the value beginning at `start`. `reach` is where the stretch hidden so far ends, `start`
    // when the value begins a new one. Values are begun in the order of their keys.
    void begin_value(std::size_t start, std::size_t reach);

    // The walk of the structure whose opening bracket stands at `opening`, in the value begun last, at or after its
    // start.
    Walked walk(std::size_t opening, std::size_t reach);

private:
    using Number = std::uint32_t;
    static constexpr Number kNone = static_cast<Number>(-1);

    // The places one walk recorded on its way, up to where it met another's or closed. A walk that goes on past the
    // close of the walks it met starts a segment anew.
    struct Segment {
        // Where a walk that follows this segment to its end goes on: the segment it met there, or kNone at a root,
        // whose walk closed at `close` or ran to the end of the text.
        Number link { kNone };
        // A walk `excess` deeper than this segment's is `excess + shift` deeper than its link's, and was no deeper than
        // a walk it met on the way when `excess + lowest` <= 0.
        std::int64_t shift { 0 };
        std::int64_t lowest { 0 };
        std::size_t close { 0 };
    };

    // The places one segment recorded in one word of 64 bytes.
    struct Entry {
        std::uint64_t places;
        // The segment's depth before the first of them.
        std::int64_t depth;
        Number segment;
        // The word's entry recorded before it in the same page, plus one; 0 for none.
        Number next;
    };

    // What the walks recorded in a page of text, and the segments whose last place stands in it: all of it is dropped
    // once a value begins past the page, as no walk reads back.
    struct Page {
        std::vector<Entry> entries;
        std::vector<Number> ended;
    };

    // A place that a walk passed and has not put on record, and the segment it belongs to among those held.
    struct HeldPlace {
        std::size_t index;
        std::int64_t depth;
        std::size_t segment;
    };

    // A segment whose places are held, with its last place.
    struct HeldSegment {
        Segment segment;
        std::size_t last;
        // Whether the walk went on past it, or ended in it: false while the walk records in it.
        bool ended;
    };

    // The most places and segments held.
    static constexpr std::size_t kMostHeld = 8;

    // Records the place at `index`, reached at `depth`, in `segment`, made if it is none.
    void record(Number& segment, std::size_t index, std::int64_t depth);
    // Puts the places held on record, those before `from` left out as no later walk meets them; the number made for
    // the segment the walk under way records in, none where no such segment is held.
    Number record_held(std::size_t from);
    // A walk of the brackets `Kind`: each kind's walk is made apart, so that its steps ask nothing of the kind.
    template <Brackets Kind>
    Walked walk_of(std::size_t opening, std::size_t reach);
    // The segment that recorded the place at `index`, and its depth before it.
    template <Brackets Kind>
    std::pair<Number, std::int64_t> recorder_of(std::size_t index);
    // The root that a walk following `segment` reaches, with the segment's link values composed up to it, and every
    // segment on the way linked straight to it.
    Segment root_of(Number segment);
    Number new_segment();
    // Files `segment`, which no walk records in any more, under the page of `last`, its last place.
    void end_segment(Number segment, std::size_t last);
    // Drops what the walks recorded before the page of `index`, where a value begins.
    void drop_before(std::size_t index);
    // Drops all the walks recorded, for a value at `index` that begins a stretch.
    void drop_all(std::size_t index);
    // Drops what the walks recorded in page `number`, its ended segments among it.
    void drop_page(std::size_t number);
    // Page `number`, to record in: one that holds nothing yet takes the room of a page dropped.
    Page& page_to_record(std::size_t number);
    bool recorded(std::size_t index) const;
    // Whether a bracket that the walks stop at stands at `index`.
    template <Brackets Kind>
    bool is_place(std::size_t index) const;
    // How the place `c` moves a walk's depth.
    template <Brackets Kind>
    static std::int64_t step_of(char c);

    Scan& m_scan;
    Brackets m_brackets;
    GoesOn m_goes_on;
    std::vector<Segment> m_segments;
    // Segments dropped, whose numbers are made again.
    std::vector<Number> m_free_segments;
    std::vector<Page> m_pages;
    // Pages dropped, emptied, whose room the next pages recorded in take: values that each begin a stretch make no
    // room anew. No more than a few, so the room kept is no more than a few pages held.
    std::vector<Page> m_spare_pages;
    // The pages that may hold what a walk recorded.
    std::size_t m_first_page { 0 };
    std::size_t m_end_page { 0 };
    // Where the last value began.
    std::size_t m_last_start { 0 };
    // A bit for each place recorded.
    ZeroedWords<std::uint64_t> m_recorded;
    // The latest entry of each word in its page's, plus one.
    ZeroedWords<Number> m_latest;
    // Where the walk under way records: its entry in the last word it recorded in, of that word's page.
    Number m_entry { kNone };
    std::size_t m_entry_word { 0 };
    // The segments between one and its root, kept so that finding a root allocates nothing.
    std::vector<Number> m_path;
    // The first places of the last walk, held back from the records while they are few: most walks of values close
    // together meet an earlier walk within a few places, and a later walk meets them only where its value begins at
    // or before one. Put on record when the next value begins there, when another walk of the same value begins, or
    // when the walk passes more.
    std::array<HeldPlace, kMostHeld> m_held_places;
    std::size_t m_held_place_count { 0 };
    std::array<HeldSegment, kMostHeld> m_held_segments;
    std::size_t m_held_segment_count { 0 };
};

}
