#include "shared/known_secrets.h"

#include "shared/known_secret_automaton.h"
#include "shared/known_secret_output.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>

// The matcher. One pass over the stream steps several readings of it through the automaton at once; a match in any
// reading marks the bytes it was read from, and the bytes are given out in order once no reading may still need
// them (`HeldOutput`). The readings:
// - plain: the stream as it is. Always under way.
// - escape levels 1 to `kLevels - 1`: the stream with one more level of JSON escapes read than the level below. A
//   level begins (parts from the one below) at a backslash and ends (joins it again) where both stand at the same
//   byte in the same state with the same match under way, or where no level has read an escape since it parted
//   from a reading as plain; in between it is stepped on its own.
// - alternatives of a level: from the letter an escape took on, as though the escape's backslash were the text's
//   own. One begins where an escape with such a letter is read and may begin a pattern; it ends when its match
//   under way no longer holds that letter.
// - percent readings: the stream with `%XX` read as its byte and `+` read as written or as a space. One begins at
//   a `%` or `+` whose byte goes on with the plain reading's match under way or begins one, and ends where it has
//   read its escapes and stands at the root or where the plain reading stands, or where another percent reading
//   holds its match under way from bytes as early.
// - base64 phases: a run of base64 characters decoded from one of the four characters a group may start at. One
//   begins where four characters stand that a pattern's first bytes determine, and ends when its match under way
//   has ended or the run does.
// The invariant: a reading reads an item only once the bytes it was read from are whole (a reader holds an escape
// until it is whole or cannot be: a `%` until two hex digits or another byte follow), and no byte is given out
// while a reading may still take it into a match. So where a read ends decides nothing, and a pause (`release`)
// gives out only whole lines that read the same however the matches under way end: those no match under way holds,
// and the first line of one where a completed match's replacement ends it (it takes the line feed, and a later
// stretch goes on as that replacement only where it holds bytes the replacement stood for, as it would have joined
// it had the rest come at once). A match's stretch begins past the stream's line feeds in its leading separators
// and the separators written as they are after them, so a line before a value is a line whether the value came
// after a pause or not, and the spacing before it stays.

namespace kestrin::shared::redact {

using namespace readings;

namespace {

// Longer runs between two words of a secret are not taken for its spacing.
constexpr std::size_t kMaxSeparatorRun = 1024;
// Two readings of the stream are taken for one again only where the match under way is this short, so that
// comparing them costs little.
constexpr std::uint32_t kMaxJoinDepth = 64;
// Readings that take the letter after an escape as the start of text, at once on one level: each lives only while
// a match under way holds that letter.
constexpr std::size_t kMaxAlternatives = kMaxLetterReadings;
// A value's base64 is read from this many bytes on: four bytes make four or five characters, which other base64
// holds by chance.
constexpr std::uint64_t kMinBase64Bytes = 5;
// Marks a separator in a position's record of where its symbols start.
constexpr std::uint64_t kSeparatorFlag = std::uint64_t(1) << 63;

using Automaton = KnownSecrets::Automaton;

// Where the automaton goes from a state without a child for a symbol. The fail links lead there through every
// shorter pattern that ends alike, which for values that share their ends is a long walk; and readings that part
// from one another begin at the same deep states, so no one reading pays the walk back as it went down. Each walk
// is kept in a small table of the redactor's own, so text that comes again costs one look-up.
class Transitions {
public:
    [[gnu::always_inline]] std::int32_t next(Automaton const& automaton, std::int32_t state, Symbol symbol)
    {
        // Most walks are short: the table only for the rest.
        for (int step = 0; step < kShortWalk; ++step) {
            if (state == 0)
                return automaton.from_root[symbol];
            if (auto const target = automaton.child(state, symbol); target >= 0)
                return target;
            state = automaton.node(state).fail;
        }
        if (state == 0)
            return automaton.from_root[symbol];
        if (!m_slots)
            m_slots = std::make_unique<std::array<Slot, kSlots>>();
        auto& slot = (*m_slots)[(static_cast<std::uint32_t>(state) * 0x9E3779B1u ^ symbol) % kSlots];
        if (slot.state != state || slot.symbol != symbol)
            slot = { state, symbol, automaton.next(state, symbol) };
        return slot.target;
    }

private:
    struct Slot {
        std::int32_t state { -1 };
        Symbol symbol { 0 };
        std::int32_t target { 0 };
    };
    static constexpr int kShortWalk = 4;
    static constexpr std::size_t kSlots = 1024;
    // Made at the first long walk: most text takes none.
    std::unique_ptr<std::array<Slot, kSlots>> m_slots;
};

// What readings step with: the automaton, and the output their matches mark.
struct Matching {
    Automaton const& automaton;
    HeldOutput& output;
    Transitions& transitions;

    [[gnu::always_inline]] std::int32_t next(std::int32_t state, Symbol symbol) const { return transitions.next(automaton, state, symbol); }
};

// Where one reading stands in the automaton, with where the symbols of its match under way start.
struct Position {
    std::int32_t state { 0 };
    std::uint64_t symbols { 0 };
    std::uint64_t characters { 0 }; // the items read, each character of a run of separators among them
    std::uint64_t frontier { 0 };   // stream offset past the last item read
    // Where each of the newest symbols starts (`kSeparatorFlag` on separators), and how many characters were read
    // before it, by count modulo the size (a power of two).
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> firsts;
    bool in_run { false };
    std::size_t run { 0 };
    // A match of fewer characters than this is no match in this reading.
    std::uint64_t min_characters { 0 };

    std::uint64_t entry(std::uint64_t back) const { return starts[(symbols - back) & (starts.size() - 1)]; }
    // How many characters the newest `back + 1` symbols were read from.
    std::uint64_t characters_since(std::uint64_t back) const { return characters - firsts[(symbols - back) & (firsts.size() - 1)]; }
    std::uint64_t start_of(std::uint32_t depth) const { return entry(depth - 1) & ~kSeparatorFlag; }

    void resize(std::size_t size)
    {
        starts.assign(size, 0);
        firsts.assign(size, 0);
    }

    // Where the bytes begin that may still belong to a match.
    std::uint64_t hold_start(Automaton const& automaton) const
    {
        auto const depth = automaton.depth(state);
        return depth > 0 ? start_of(depth) : frontier;
    }

    // Where the stretch of the match under way begins should it complete: past the stream's separators that lead
    // it.
    std::uint64_t match_start(Automaton const& automaton, HeldOutput const& output) const
    {
        auto const depth = automaton.depth(state);
        if (depth == 0)
            return frontier;
        auto const start = start_of(depth);
        if ((entry(depth - 1) & kSeparatorFlag) == 0)
            return start;
        return output.past_separators(start, depth > 1 ? start_of(depth - 1) : frontier);
    }

    // Begins again at the root with an empty record.
    void restart()
    {
        state = 0;
        symbols = 0;
        in_run = false;
        run = 0;
    }

    // Goes on from where `below` stands, with the newest `entries` of its record of starts, in a record of `ring`.
    void copy_from(Position const& below, std::uint64_t entries, std::size_t ring)
    {
        if (starts.size() != ring)
            resize(ring);
        copy_newest(below, entries, ring);
    }

    // The same, where its record holds the older entries already.
    void copy_newest(Position const& below, std::uint64_t entries, std::size_t ring)
    {
        state = below.state;
        symbols = below.symbols;
        characters = below.characters;
        frontier = below.frontier;
        in_run = below.in_run;
        run = below.run;
        min_characters = below.min_characters;
        for (std::uint64_t back = 0; back < entries; ++back) {
            auto const slot = (below.symbols - back) & (ring - 1);
            starts[slot] = below.entry(back);
            firsts[slot] = below.firsts[(below.symbols - back) & (below.firsts.size() - 1)];
        }
    }

    // Whether two positions stand alike: one may stop, the other finds what it would.
    static bool alike(Automaton const& automaton, Position const& one, Position const& other)
    {
        if (one.frontier != other.frontier || one.state != other.state || one.in_run != other.in_run || (one.in_run && one.run != other.run))
            return false;
        auto const depth = automaton.depth(one.state);
        if (depth > kMaxJoinDepth)
            return false;
        for (std::uint64_t back = 0; back < depth; ++back) {
            if (one.entry(back) != other.entry(back) || one.characters_since(back) != other.characters_since(back))
                return false;
        }
        return true;
    }

    // Whether `one` holds the match under way of `other` from bytes as early and with as many characters, where
    // `other` stands where `one` does or at a shorter ending of it: reading on alike, whatever `other` completes,
    // `one` completes over as much, unless its own run of separators, begun earlier, outgrows the bound first. As in
    // `alike`, deep matches are not compared.
    static bool holds(Automaton const& automaton, Position const& one, Position const& other)
    {
        if (one.frontier != other.frontier || one.in_run != other.in_run || one.min_characters != other.min_characters)
            return false;
        auto const depth = automaton.depth(other.state);
        if (automaton.depth(one.state) > kMaxJoinDepth)
            return false;
        auto state = one.state;
        while (automaton.depth(state) > depth)
            state = automaton.node(state).fail;
        if (state != other.state)
            return false;
        for (std::uint64_t back = 0; back < depth; ++back) {
            if (one.entry(back) > other.entry(back) || one.characters_since(back) < other.characters_since(back))
                return false;
        }
        return true;
    }

    // Most bytes of most text begin no pattern, and at the root nothing else is to be done: the record of starts is
    // read only as deep as the state.
    [[gnu::always_inline]] void step(Matching const& matching, Item const& item)
    {
        frontier = item.end;
        if (state == 0 && item.symbol != kSeparator && matching.automaton.from_root[item.symbol] == 0) {
            in_run = false;
            return;
        }
        step_on(matching, item);
    }

    // A record that never wraps: it is made larger before the count reaches its size.
    void step_growing(Matching const& matching, Item const& item)
    {
        constexpr std::size_t kFirstSize = 16;
        if (symbols + 2 > starts.size()) {
            starts.resize(std::max(kFirstSize, 2 * starts.size()));
            firsts.resize(starts.size());
        }
        step(matching, item);
    }

    [[gnu::noinline]] void step_on(Matching const& matching, Item const& item)
    {
        auto const& automaton = matching.automaton;
        bool const separator = item.symbol == kSeparator;
        if (separator) {
            if (in_run) {
                ++characters;
                run += item.end - item.start;
                if (run > kMaxSeparatorRun)
                    state = 0;
                else if (automaton.node(state).cover != 0)
                    mark_cover(matching, item); // a match ending in separators may span enough only now
                return;
            }
            in_run = true;
            run = item.end - item.start;
        } else {
            in_run = false;
        }
        state = matching.next(state, item.symbol);
        ++symbols;
        auto const slot = symbols & (starts.size() - 1);
        starts[slot] = item.start | (separator ? kSeparatorFlag : 0);
        firsts[slot] = characters++;
        if (automaton.node(state).cover != 0)
            mark_cover(matching, item);
    }

    // Marks the longest match that ends with `item` and meets its need; a secret that shares its end with a longer
    // one whose need is not met is still a match of its own.
    [[gnu::noinline]] void mark_cover(Matching const& matching, Item const& item) const
    {
        auto const& automaton = matching.automaton;
        for (auto cover = automaton.node(state).cover; cover != 0; cover = automaton.node(automaton.node(cover).fail).cover) {
            auto const& end = automaton.node(cover);
            auto start = start_of(end.depth);
            if (characters_since(end.depth - 1) < std::max<std::uint64_t>(min_characters, end.cover_need.characters))
                continue;
            // The text's separators before that backslash are not the value's.
            if (end.cover_need.after_backslash)
                start = matching.output.after_backslash(start, leading_run_end(end.depth));
            if (start == kNowhere)
                continue;
            if ((entry(end.depth - 1) & kSeparatorFlag) != 0)
                start = matching.output.past_separators(start, leading_run_end(end.depth));
            matching.output.mark(start, item.end);
            return;
        }
    }

    // Where the match of `depth` symbols ending here begins to read more than separators: a backslash that took a
    // value's own may stand after a run of the text's separators that the value's first separator joined.
    std::uint64_t leading_run_end(std::uint32_t depth) const
    {
        return depth > 1 && (entry(depth - 1) & kSeparatorFlag) != 0 ? start_of(depth - 1) : start_of(depth);
    }

    // Where the first byte lies before `limit` that its match under way holds and no marked stretch covers;
    // separators tell nothing of a secret and do not count.
    std::uint64_t first_uncovered(Automaton const& automaton, HeldOutput const& output, std::uint64_t limit) const
    {
        auto first = kNowhere;
        auto unit_end = frontier;
        auto newer = kNowhere;
        for (std::uint64_t back = 0; back < automaton.depth(state); ++back) {
            auto const at = entry(back);
            auto const start = at & ~kSeparatorFlag;
            // The bytes of one escaped character are the start of several symbols.
            if (newer != kNowhere && start != newer)
                unit_end = newer;
            newer = start;
            auto const from = std::max(start, output.released());
            if ((at & kSeparatorFlag) != 0 || from >= limit || from >= unit_end || output.is_marked(from, unit_end))
                continue;
            first = std::min(first, from);
        }
        return first;
    }
};

// Where the bytes begin that one of `readings`' positions may still read into a match.
template <typename Readings>
std::uint64_t earliest_hold_start(Readings const& readings, Automaton const& automaton)
{
    auto start = kNowhere;
    readings.each_position([&](Position const& position) { start = std::min(start, position.hold_start(automaton)); });
    return start;
}

// A reading of one level from an escape's letter on, as though the escape's backslash were the text's own: a
// secret escaped one level deeper than the text that a backslash of the text stands before loses its first letter
// to that backslash at every level, and matches only here. Its record of starts grows with it from nothing, since
// it lives only while its match under way holds a letter of its seed.
class Alternative {
public:
    bool under_way() const { return m_under_way; }
    Position const& position() const { return m_position; }

    // Whether an escape read as `item` took a letter that may begin a pattern, or after a `u` a digit that may.
    static bool seeds(Automaton const& automaton, Item const& item)
    {
        auto const begins = [&](char symbol) { return automaton.from_root[static_cast<unsigned char>(symbol)] != 0; };
        if (item.letter == 0)
            return false;
        return begins(item.letter) || (item.letter == 'u' && std::ranges::any_of(item.digits, begins));
    }

    // Begins at the letter `item`'s escape took (and the four digits after a `u`, each where it stands).
    void begin(Matching const& matching, Item const& item)
    {
        m_position.restart();
        Item seed { .symbol = static_cast<unsigned char>(item.letter), .start = item.letter_start, .end = item.end };
        m_position.step_growing(matching, seed);
        m_seed_symbols = 1;
        m_seed_end = item.end;
        if (item.letter == 'u') {
            for (std::size_t index = 0; index < item.digits.size(); ++index) {
                seed.symbol = static_cast<unsigned char>(item.digits[index]);
                seed.start = item.letter_start + item.digit_offsets[index];
                m_position.step_growing(matching, seed);
            }
            m_seed_symbols += item.digits.size();
        }
        m_under_way = alive(matching.automaton);
    }

    void read(Matching const& matching, Item const& item)
    {
        // The other bytes of the escape whose letter began it are not text of its own.
        if (!m_under_way || item.end <= m_seed_end)
            return;
        m_position.step_growing(matching, item);
        m_under_way = alive(matching.automaton);
    }

    void end() { m_under_way = false; }

private:
    bool alive(Automaton const& automaton) const
    {
        auto const depth = automaton.depth(m_position.state);
        return depth > 0 && depth + m_seed_symbols > m_position.symbols;
    }

    Position m_position;
    std::uint64_t m_seed_symbols { 0 };
    std::uint64_t m_seed_end { 0 };
    bool m_under_way { false };
};

// The plain reading and the JSON escape levels above it, each with its alternatives. A level reads as the one below
// it (`together`) while its reader holds nothing and both stand alike: it is then not stepped, for the work of one
// reading on text without backslashes. It parts at a backslash and joins again where both stand alike, or, however
// deep the match under way, where it reads as the plain reading (no level has read an escape since it parted from
// one that did): parting again from one that does then takes only the entries of the record made since, not those
// of the whole match under way.
class EscapeLevels {
public:
    explicit EscapeLevels(std::size_t ring)
        : m_ring(ring)
    {
        m_levels[0].together = false;
        m_levels[0].position.resize(ring);
    }

    Position& plain() { return m_levels[0].position; }
    Position const& plain() const { return m_levels[0].position; }
    // Whether the plain reading is the only one under way.
    bool plain_only() const { return m_top == 0; }

    // An item of the stream as it is.
    void read(Matching const& matching, Item const& item)
    {
        take(matching, 0, item);
        join(matching.automaton);
    }

    // The end of the stream: what the readers hold is read as it stands.
    void finish(Matching const& matching)
    {
        for (std::size_t level = 1; level <= m_top; ++level)
            m_levels[level].reader.finish([&](Item const& read) { take(matching, level, read); });
        join(matching.automaton);
    }

    // Whether a reader held items from before `bound`, now read as they stand.
    bool finish_held_before(Matching const& matching, std::uint64_t bound)
    {
        bool any = false;
        for (std::size_t level = 1; level <= m_top; ++level) {
            auto& reader = m_levels[level].reader;
            if (m_levels[level].together || reader.idle() || reader.held_from() >= bound)
                continue;
            reader.finish([&](Item const& read) { take(matching, level, read); });
            any = true;
        }
        join(matching.automaton);
        return any;
    }

    // Where the bytes begin that a reading may still read into a match.
    std::uint64_t hold_start(Automaton const& automaton, HeldOutput const&) const { return earliest_hold_start(*this, automaton); }

    template <typename Each>
    void each_position(Each const& each) const
    {
        for (std::size_t level = 0; level <= m_top; ++level) {
            if (m_levels[level].together)
                continue;
            each(m_levels[level].position);
            for (auto const& alternative : m_levels[level].alternatives) {
                if (alternative.under_way())
                    each(alternative.position());
            }
        }
    }

private:
    struct Level {
        EscapeReader reader;
        Position position;
        std::array<Alternative, kMaxAlternatives> alternatives;
        bool together { true };
        // Whether it parted from a reading that numbered its symbols as the plain reading does, how many escapes all
        // levels had read then, and whether, joined, its record is the plain reading's up to where it stopped.
        bool parted_from_plain { false };
        std::uint64_t escapes_when_parted { 0 };
        bool kept { false };

        bool forked() const { return std::ranges::any_of(alternatives, &Alternative::under_way); }
    };

    // How many escapes the levels have read: while no more, every level gives out the items it is given.
    std::uint64_t escapes_read() const
    {
        std::uint64_t count = 0;
        for (auto const& level : m_levels)
            count += level.reader.escapes();
        return count;
    }

    // Whether a level numbers its symbols as the plain reading does, its record the plain reading's: it parted from
    // one that did, and no level has read an escape since.
    bool reads_as_plain(std::size_t level, std::uint64_t escapes) const
    {
        return level == 0 || (m_levels[level].parted_from_plain && m_levels[level].escapes_when_parted == escapes);
    }

    // A backslash of the text before a secret escaped `kMaxEscapeDepth` levels deeper may leave the secret's first
    // escape to be read one level further, and two where the secret's own first backslash comes before it.
    static constexpr std::size_t kLevels = kMaxEscapeDepth + 3;

    // The level whose reading `level` reads as.
    std::size_t apart(std::size_t level) const
    {
        while (level > 0 && m_levels[level].together)
            --level;
        return level;
    }

    // An item of `level`'s reading: read there, and passed to the level above, which reads escapes in it.
    void take(Matching const& matching, std::size_t level, Item const& item)
    {
        auto const next = level + 1;
        bool const backslash = item.symbol == '\\';
        bool const up = next <= m_top || (backslash && next < kLevels);
        if (up && backslash && m_levels[next].together)
            part(matching.automaton, next);
        if (!m_levels[level].together)
            read_level(matching, m_levels[level], item);
        if (!up)
            return;
        if (m_levels[next].together)
            return take(matching, next, item);
        m_levels[next].reader.feed(item, [&](Item const& read) { take(matching, next, read); });
    }

    // A level's item, read by its reading and by its alternatives; a letter that an escape took begins another.
    static void read_level(Matching const& matching, Level& level, Item const& item)
    {
        level.position.step(matching, item);
        for (auto& alternative : level.alternatives)
            alternative.read(matching, item);
        if (!Alternative::seeds(matching.automaton, item))
            return;
        auto const free = std::ranges::find(level.alternatives, false, &Alternative::under_way);
        if (free != level.alternatives.end())
            free->begin(matching, item);
    }

    // The level begins reading on its own from where the level below stands.
    void part(Automaton const& automaton, std::size_t level)
    {
        auto const source = apart(level - 1);
        auto const& from = m_levels[source];
        auto& each = m_levels[level];
        for (std::size_t index = 0; index < kMaxAlternatives; ++index) {
            auto& alternative = each.alternatives[index];
            if (from.alternatives[index].under_way())
                alternative = from.alternatives[index];
            else
                alternative.end();
        }
        // Only the newest entries, as many as a match under way can look back at: a match under way begins no
        // earlier than one before it did.
        auto const depth = automaton.depth(from.position.state);
        auto const escapes = escapes_read();
        bool const plain = reads_as_plain(source, escapes);
        if (plain && each.kept && from.position.symbols - each.position.symbols < depth)
            each.position.copy_newest(from.position, from.position.symbols - each.position.symbols, m_ring);
        else
            each.position.copy_from(from.position, depth, m_ring);
        each.parted_from_plain = plain;
        each.escapes_when_parted = escapes;
        each.kept = false;
        each.together = false;
        m_top = std::max(m_top, level);
    }

    void join(Automaton const& automaton)
    {
        auto const escapes = escapes_read();
        for (std::size_t level = 1; level <= m_top; ++level) {
            auto& each = m_levels[level];
            if (each.together || !each.reader.idle())
                continue;
            if (reads_as_plain(level, escapes)) {
                each.together = true;
                each.kept = true;
            } else if (!each.forked() && Position::alike(automaton, each.position, m_levels[apart(level - 1)].position)) {
                each.together = true;
            }
        }
        while (m_top > 0 && m_levels[m_top].together)
            --m_top;
    }

    std::size_t m_ring;
    std::array<Level, kLevels> m_levels;
    std::size_t m_top { 0 }; // the deepest level that is apart from the one below
};

// The stream with percent escapes read, from a `%` or a `+` (read as a space) of the plain reading whose byte goes
// on with a match or begins one, as long as it stands apart from the plain reading (elsewhere the plain reading,
// which reads the escape as it is, finds every match that begins after it as well). A `+` may stand for itself or
// a space: a reading takes the one that goes on with its match, and where both do, one reading goes on with each.
class PercentReadings {
public:
    explicit PercentReadings(std::size_t ring)
        : m_ring(ring)
    {
    }

    bool any() const { return m_under_way != 0; }

    // An item of the stream as it is, read by the percent readings under way, before the plain reading reads it;
    // an escape whose byte goes on with the plain reading's match or begins one also begins a percent reading.
    void read(Matching const& matching, Item const& item, Position const& plain)
    {
        // A reading that another parts from while it reads this item has read it already.
        each(m_under_way, [&](std::size_t index) {
            auto& percent = m_readings[index];
            percent.reader.feed(item, [&](Item const& read) {
                if (PercentReader::is_plus(read))
                    return read_plus(matching, percent.position, read);
                percent.position.step(matching, read);
            });
        });
        if (PercentReader::starts_escape(item.symbol))
            begin(matching, item, plain);
    }

    // The end of the stream: what is held is no escape (it holds no `+`).
    void finish(Matching const& matching)
    {
        each(m_under_way, [&](std::size_t index) {
            auto& percent = m_readings[index];
            percent.reader.finish([&](Item const& read) { percent.position.step(matching, read); });
        });
    }

    // A percent reading that has read its escapes adds nothing where it stands at the root or where the plain
    // reading stands, or where another holds its match under way (`Position::holds`): a value that begins with a
    // `+` begins again at each `+` of a run of spaces written so, and each of those reads the rest of the run as
    // the one from the value's own first byte does.
    void join(Automaton const& automaton, Position const& plain)
    {
        each(m_under_way, [&](std::size_t index) {
            auto const& percent = m_readings[index];
            if (!percent.reader.idle())
                return;
            auto const& position = percent.position;
            auto needless = position.state == 0 || Position::alike(automaton, position, plain);
            for (auto others = m_under_way & ~(1u << index); others != 0 && !needless; others &= others - 1) {
                auto const& other = m_readings[static_cast<std::size_t>(std::countr_zero(others))];
                needless = other.reader.idle() && Position::holds(automaton, other.position, position);
            }
            if (needless)
                m_under_way &= static_cast<Mask>(~(1u << index));
        });
    }

    // Where the bytes begin that a reading may still read into a match.
    std::uint64_t hold_start(Automaton const& automaton, HeldOutput const&) const { return earliest_hold_start(*this, automaton); }

    template <typename Each>
    void each_position(Each const& each_one) const
    {
        each(m_under_way, [&](std::size_t index) { each_one(m_readings[index].position); });
    }

private:
    struct Reading {
        PercentReader reader;
        Position position;
    };

    // A stray `%` before a value's escapes, or a `+` that goes on with two matches, needs a second; values that
    // share words up to a `+` a few more, and one of several words of `+` alone between runs of spaces that a form
    // encoder writes as `+` one for each place in it that a `+` of a run may stand for. One bit each of
    // `m_under_way`.
    static constexpr std::size_t kMaxReadings = kMaxPercentReadings;
    using Mask = std::uint32_t;
    static_assert(kMaxReadings <= 32);

    // The readings of `mask`, by index.
    template <typename Each>
    static void each(Mask mask, Each const& each_one)
    {
        for (; mask != 0; mask &= static_cast<Mask>(mask - 1))
            each_one(static_cast<std::size_t>(std::countr_zero(mask)));
    }

    // A reading not under way, begun with nothing held.
    Reading* begin_free()
    {
        auto const index = static_cast<std::size_t>(std::countr_one(m_under_way));
        if (index >= kMaxReadings)
            return nullptr;
        m_under_way |= static_cast<Mask>(1u << index);
        m_readings[index].reader = {};
        return &m_readings[index];
    }

    void begin(Matching const& matching, Item const& item, Position const& plain)
    {
        auto const& automaton = matching.automaton;
        // How many of the plain reading's newest symbols the match holds that the symbol goes on with (one entry
        // less than its depth: the symbol is read next), or that a separator after separators is part of the run
        // of.
        auto const held = [&](Symbol symbol) -> std::optional<std::uint64_t> {
            if (symbol == kSeparator && plain.in_run && plain.state != 0)
                return automaton.depth(plain.state);
            auto const depth = automaton.depth(matching.next(plain.state, symbol));
            return depth == 0 ? std::nullopt : std::optional<std::uint64_t>(depth - 1);
        };
        std::optional<std::uint64_t> entries;
        if (item.symbol == '+') {
            // The plain reading reads it as written.
            entries = held(kSeparator);
        } else if (auto const escape = PercentReader::escape_of(matching.output.bytes().substr(item.start - matching.output.released(), 3));
                   escape.kind == PercentReader::Escape::Kind::Symbol) {
            entries = held(escape.symbol);
        } else if (escape.kind == PercentReader::Escape::Kind::SeparatorBegun) {
            // A byte that may begin a separator of several bytes is read whatever it turns out to be.
            entries = automaton.depth(plain.state);
        }
        if (!entries)
            return;
        // A reading that has read the symbols of the match as the plain reading did reads on as well as a new one
        // would; one that took a stray `%XX` for a byte or a `+` for a space did not. A reading begun at a `+` that
        // stands where another does is ended where they join.
        if (item.symbol == '%') {
            bool covered = false;
            each(m_under_way, [&](std::size_t index) { covered = covered || reads_alike(m_readings[index].position, plain, *entries); });
            if (covered)
                return;
        }
        auto* const percent = begin_free();
        if (percent == nullptr)
            return;
        percent->position.copy_from(plain, *entries, m_ring);
        if (item.symbol == '+')
            return percent->position.step(matching, { .symbol = kSeparator, .start = item.start, .end = item.end });
        percent->reader.feed(item, [&](Item const& read) { percent->position.step(matching, read); });
    }

    // Whether `position`, before the item the plain reading reads next, has read its newest `entries` symbols as
    // the plain reading did.
    static bool reads_alike(Position const& position, Position const& plain, std::uint64_t entries)
    {
        if (position.frontier != plain.frontier || position.in_run != plain.in_run || (plain.in_run && position.run != plain.run))
            return false;
        for (std::uint64_t back = 0; back < entries; ++back) {
            if (back >= position.symbols || position.entry(back) != plain.entry(back) || position.characters_since(back) != plain.characters_since(back))
                return false;
        }
        return true;
    }

    // A `+` as written, read as itself or as a space, whichever a match goes on with, the match under way or a
    // shorter one (as written where neither does, as the plain reading reads it); where both do, another reading
    // takes the space.
    [[gnu::noinline]] void read_plus(Matching const& matching, Position& position, Item const& item)
    {
        auto const& automaton = matching.automaton;
        Item const space { .symbol = kSeparator, .start = item.start, .end = item.end };
        auto const depth = automaton.depth(position.state);
        bool const as_written = automaton.depth(matching.next(position.state, '+')) > 0;
        bool const as_space = position.in_run ? depth > 0 : automaton.depth(matching.next(position.state, kSeparator)) > 0;
        if (as_written && as_space) {
            if (auto* const other = begin_free()) {
                other->position.copy_from(position, depth, m_ring);
                other->position.step(matching, space);
            }
        }
        position.step(matching, as_space && !as_written ? space : item);
    }

    std::size_t m_ring;
    std::array<Reading, kMaxReadings> m_readings;
    Mask m_under_way { 0 }; // a bit for each reading under way
};

// A run of base64 characters decoded in groups of four from one of the four characters a group may start at (a
// phase). A phase reads only from where four characters that may begin a pattern stand until its match under way
// has ended, as most base64 is no secret's; a match is at least `kMinBase64Bytes` bytes. Each byte stands for the
// two characters that hold its bits.
class Base64Readings {
public:
    explicit Base64Readings(std::size_t ring)
        : m_ring(ring)
    {
    }

    // An item of the stream as it is.
    void read(Matching const& matching, Item const& item)
    {
        auto const value = base64_value(item.symbol);
        if (value < 0)
            return end_run(matching, item.start);
        if (m_run == kNowhere)
            m_run = item.start;
        m_window = (m_window << 6) | static_cast<std::uint32_t>(value);
        auto const end = item.end;
        for (auto& phase : m_phases) {
            if (phase.under_way)
                read_groups(matching, phase, end);
        }
        if (end - m_run < 4 || !matching.automaton.may_begin_base64(m_window))
            return;
        // The four characters determine a pattern's first four bytes at the start of a group, or after its first
        // byte or its first two: the group begins three, five or six characters back.
        for (std::uint64_t back : { 4, 6, 7 }) {
            // Past the held bound, the bytes before a run's newest may be given out already.
            if (end - m_run < back || end - back < matching.output.released())
                break;
            auto const group = end - back;
            auto& phase = m_phases[(group - m_run) % m_phases.size()];
            if (phase.under_way) {
                phase.until = std::max(phase.until, end);
                continue;
            }
            if (phase.position.starts.size() != m_ring)
                phase.position.resize(m_ring);
            phase.position.state = 0;
            phase.position.in_run = false;
            phase.position.frontier = group;
            phase.position.min_characters = kMinBase64Bytes;
            phase.under_way = true;
            phase.group = group;
            phase.until = end;
            read_groups(matching, phase, end);
        }
    }

    // The end of the stream, or of the run at `end`.
    void end_run(Matching const& matching, std::uint64_t end)
    {
        if (m_run == kNowhere)
            return;
        for (auto& phase : m_phases) {
            if (phase.under_way)
                read_groups(matching, phase, end, More::None);
        }
        m_run = kNowhere;
        m_window = 0;
    }

    // The end of the stream.
    void finish(Matching const& matching) { end_run(matching, matching.output.end()); }

    // Where the bytes begin that a phase may still read into a match: a phase may yet begin at a group up to six
    // characters back.
    std::uint64_t hold_start(Automaton const& automaton, HeldOutput const& output) const
    {
        auto const phases = earliest_hold_start(*this, automaton);
        return m_run == kNowhere ? phases : std::min(phases, std::max(m_run, output.end() - std::min<std::uint64_t>(output.held(), 6)));
    }

    template <typename Each>
    void each_position(Each const& each) const
    {
        for (auto const& phase : m_phases) {
            if (phase.under_way)
                each(phase.position);
        }
    }

private:
    struct Phase {
        Position position;
        DecodedBytes decoded;
        bool under_way { false };
        std::uint64_t group { 0 }; // where the next group to read starts
        std::uint64_t until { 0 }; // it reads at least up to here
    };

    // Reads the phase's groups that end by `end` (at the end of a run, also the one it leaves unfinished); a phase
    // whose match under way has ended past where it must read stops.
    static void read_groups(Matching const& matching, Phase& phase, std::uint64_t end, More more = More::Possible)
    {
        auto const out = [&](Item const& read) { phase.position.step(matching, read); };
        auto const value_at = [&](std::uint64_t at) { return static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(matching.output.at(at)))); };
        for (; phase.group + 4 <= end || (more == More::None && phase.group + 1 < end); phase.group += 4) {
            auto const count = std::min<std::uint64_t>(4, end - phase.group);
            std::uint32_t bits = 0;
            for (std::uint64_t index = 0; index < count; ++index)
                bits = (bits << 6) | value_at(phase.group + index);
            each_base64_byte(bits, count, [&](std::size_t index, char byte) {
                phase.decoded.feed(byte, phase.group + index, phase.group + index + 2, out);
            });
        }
        if (more == More::None)
            phase.decoded.finish(out);
        if (more == More::None || (phase.position.state == 0 && phase.decoded.idle() && phase.position.frontier >= phase.until))
            phase.under_way = false;
    }

    std::size_t m_ring;
    std::array<Phase, 4> m_phases;
    std::uint64_t m_run { kNowhere }; // where the run of base64 characters under way began
    std::uint32_t m_window { 0 };     // the values of its newest characters, six bits each
};

}

KnownSecrets::KnownSecrets(std::vector<std::string> const& secrets)
    : m_automaton(std::make_unique<Automaton const>(secrets))
{
}

KnownSecrets::~KnownSecrets() = default;

// Where a stream stands: the bytes not yet given out, where each reading of them is, and the stretches to
// replace.
struct KnownSecretRedactor::Scan {
    explicit Scan(std::size_t longest)
        : levels(std::bit_ceil(longest + 1))
        , percents(std::bit_ceil(longest + 1))
        , base64(std::bit_ceil(longest + 1))
    {
    }

    HeldOutput output;
    Transitions transitions;
    EscapeLevels levels;
    PercentReadings percents;
    Base64Readings base64;

    template <typename Each>
    void each_position(Each const& each) const
    {
        percents.each_position(each);
        base64.each_position(each);
        levels.each_position(each);
    }

    // Where the bytes begin that a reading has not read yet.
    std::uint64_t decided() const
    {
        auto at = kNowhere;
        each_position([&](Position const& position) { at = std::min(at, position.frontier); });
        return at;
    }

    std::uint64_t hold_start(Automaton const& automaton) const
    {
        auto const start = std::min({ percents.hold_start(automaton, output), base64.hold_start(automaton, output), levels.hold_start(automaton, output) });
        return std::max(start, output.released());
    }

    // Where the first stretch a match under way would mark begins, also where that is in bytes given out already.
    std::uint64_t match_start(Automaton const& automaton) const
    {
        auto start = base64.hold_start(automaton, output);
        each_position([&](Position const& position) { start = std::min(start, position.match_start(automaton, output)); });
        return start;
    }

    // Reads as many units as the bytes so far decide, in the order of the stream.
    void decode(Automaton const& automaton, More more)
    {
        Matching const matching { automaton, output, transitions };
        auto const bytes = output.bytes();
        auto const released = output.released();
        auto const end = output.end();
        auto& plain = levels.plain();
        while (plain.frontier < end) {
            auto const at = plain.frontier;
            auto const unit = literal_unit(bytes.substr(at - released), more);
            if (!unit)
                break;
            Item const item { .symbol = unit->symbol, .line_break = unit->line_break, .start = at, .end = at + unit->length };
            // No level reads escapes, no percent reading is under way: the stream as it is.
            bool const as_it_is = levels.plain_only() && item.symbol != '\\';
            if (as_it_is && !percents.any() && !PercentReader::starts_escape(item.symbol)) {
                base64.read(matching, item);
                plain.step(matching, item);
                continue;
            }
            // A `%` is read once its escape is whole or cannot be, so that where a read ends decides nothing.
            if (item.symbol == '%' && more == More::Possible && PercentReader::may_be_escape(bytes.substr(at - released)))
                break;
            base64.read(matching, item);
            percents.read(matching, item, plain);
            if (as_it_is)
                plain.step(matching, item);
            else
                levels.read(matching, item);
            percents.join(automaton, plain);
        }
        if (more == More::Possible)
            return;
        base64.finish(matching);
        percents.finish(matching);
        levels.finish(matching);
        percents.join(automaton, plain);
    }

    // Where the first byte lies before `limit` that a match under way holds and no marked stretch covers.
    std::uint64_t first_uncovered(Automaton const& automaton, std::uint64_t limit) const
    {
        auto first = kNowhere;
        each_position([&](Position const& position) { first = std::min(first, position.first_uncovered(automaton, output, limit)); });
        return first;
    }

    std::vector<Piece> feed(Automaton const& automaton, std::string_view bytes, std::string_view replacement)
    {
        using enum HeldOutput::Cut;
        std::vector<Piece> out;
        output.append(bytes);
        decode(automaton, More::Possible);
        auto start = hold_start(automaton);
        output.give_out(start, No, start, replacement, out);
        if (output.held() <= kMaxHeldSecretBytes)
            return out;
        // A deep reader's few items may stand for many bytes (escapes of escapes): past the bound, one that began
        // before it reads what it holds as it stands.
        bool const finished = levels.finish_held_before({ automaton, output, transitions }, output.end() - kMaxHeldSecretBytes);
        percents.join(automaton, levels.plain());
        if (finished) {
            start = hold_start(automaton);
            output.give_out(start, No, start, replacement, out);
            if (output.held() <= kMaxHeldSecretBytes)
                return out;
        }
        // Past the bound, what lies before the matches under way is decided now; a match under way that is
        // itself longer than the bound is replaced from its start, and goes on as the same replacement.
        output.give_out(start, Yes, start, replacement, out);
        if (output.held() <= kMaxHeldSecretBytes)
            return out;
        auto const end = decided();
        output.mark(start, end);
        output.give_out(end, Yes, start, replacement, out);
        return out;
    }

    std::vector<Piece> release(Automaton const& automaton, std::string_view replacement)
    {
        std::vector<Piece> out;
        auto const bytes = output.bytes();
        auto const released = output.released();
        auto const line_end = bytes.substr(0, decided() - released).rfind('\n');
        if (line_end == std::string_view::npos)
            return out;
        auto limit = released + line_end + 1;
        if (auto const uncovered = first_uncovered(automaton, limit); uncovered < limit) {
            auto const before = bytes.substr(0, uncovered - released).rfind('\n');
            if (before == std::string_view::npos)
                return out;
            limit = released + before + 1;
        }
        // Of the lines a match under way holds, its first alone reads the same whether it completes or not: should
        // it, the lines after are inside its replacement; should it not, some may be replacements of their own.
        auto const start = match_start(automaton);
        if (start < limit) {
            if (start < released)
                return out;
            auto const line_feed = released + bytes.find('\n', start - released);
            if (output.carry_line_end(start, line_feed)) {
                limit = line_feed + 1;
            } else {
                auto const before = bytes.substr(0, start - released).rfind('\n');
                if (before == std::string_view::npos)
                    return out;
                limit = released + before + 1;
            }
        }
        output.give_out(limit, HeldOutput::Cut::Yes, start, replacement, out);
        return out;
    }

    std::vector<Piece> finish(Automaton const& automaton, std::string_view replacement)
    {
        std::vector<Piece> out;
        decode(automaton, More::None);
        auto const end = output.end();
        output.give_out(end, HeldOutput::Cut::Yes, end, replacement, out);
        return out;
    }
};

KnownSecretRedactor::KnownSecretRedactor(std::shared_ptr<KnownSecrets const> secrets, std::string replacement)
    : m_secrets(std::move(secrets))
    , m_replacement(std::move(replacement))
    , m_scan(std::make_unique<Scan>(m_secrets->m_automaton->longest))
{
}

KnownSecretRedactor::KnownSecretRedactor(std::vector<std::string> const& secrets, std::string replacement)
    : KnownSecretRedactor(std::make_shared<KnownSecrets const>(secrets), std::move(replacement))
{
}

KnownSecretRedactor::KnownSecretRedactor(KnownSecretRedactor&&) noexcept = default;
KnownSecretRedactor& KnownSecretRedactor::operator=(KnownSecretRedactor&&) noexcept = default;
KnownSecretRedactor::~KnownSecretRedactor() = default;

std::vector<KnownSecretRedactor::Piece> KnownSecretRedactor::feed(std::string_view bytes)
{
    return m_scan->feed(*m_secrets->m_automaton, bytes, m_replacement);
}

std::vector<KnownSecretRedactor::Piece> KnownSecretRedactor::release() { return m_scan->release(*m_secrets->m_automaton, m_replacement); }

std::vector<KnownSecretRedactor::Piece> KnownSecretRedactor::finish()
{
    auto out = m_scan->finish(*m_secrets->m_automaton, m_replacement);
    m_scan = std::make_unique<Scan>(m_secrets->m_automaton->longest);
    return out;
}

std::size_t KnownSecretRedactor::held() const { return m_scan->output.held(); }

std::string redact_known_secrets(std::string_view text, KnownSecrets const& secrets, std::string_view replacement)
{
    // The redactor only reads the secrets for as long as this call runs.
    KnownSecretRedactor redactor(std::shared_ptr<KnownSecrets const>(std::shared_ptr<void>(), &secrets), std::string(replacement));
    std::string redacted;
    for (auto const& pieces : { redactor.feed(text), redactor.finish() }) {
        for (auto const& piece : pieces)
            redacted += piece.text;
    }
    return redacted;
}

}
