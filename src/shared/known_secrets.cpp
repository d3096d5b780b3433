#include "shared/known_secrets.h"

#include "shared/known_secret_automaton.h"
#include "shared/known_secret_output.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>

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
constexpr std::size_t kMaxAlternatives = 4;
// A value's base64 is read from this many bytes on: four bytes make four or five characters, which other base64
// holds by chance.
constexpr std::uint64_t kMinBase64Bytes = 5;

// Marks a separator in a reading's record of where its symbols start.
constexpr std::uint64_t kSeparatorFlag = std::uint64_t(1) << 63;

}

KnownSecrets::KnownSecrets(std::vector<std::string> const& secrets)
    : m_automaton(std::make_unique<Automaton const>(secrets))
{
}

KnownSecrets::~KnownSecrets() = default;

// Where a stream stands: the bytes not yet given out, where each reading of them is, and the stretches to
// replace.
struct KnownSecretRedactor::Scan {
    using Automaton = KnownSecrets::Automaton;

    // One reading of the stream and its place in the automaton.
    struct Reading {
        std::int32_t state { 0 };
        std::uint64_t symbols { 0 };
        std::uint64_t characters { 0 }; // the items read, each character of a run of separators among them
        std::uint64_t frontier { 0 };   // stream offset past the last item read
        // Where each of the newest symbols starts (`kSeparatorFlag` on separators), and how many characters were
        // read before it, by count modulo the size (a power of two).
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
    };

    // A reading of one level from an escape's letter on, as though the escape's backslash were the text's own: a
    // secret escaped one level deeper than the text that a backslash of the text stands before loses its first
    // letter to that backslash at every level, and matches only here. Its record of starts grows with it from
    // nothing, since it lives only while its match under way holds a letter of its seed.
    struct Alternative {
        Reading reading;
        std::uint64_t seed_symbols { 0 };
        std::uint64_t seed_end { 0 };
        bool active { false };

        bool alive(Automaton const& automaton) const
        {
            auto const depth = automaton.depth(reading.state);
            return depth > 0 && depth + seed_symbols > reading.symbols;
        }
    };

    // The stream with escapes read to one depth. A level reads as the one below it (`together`) while its reader
    // holds nothing and both stand alike: it is then not stepped, for the work of one reading on text without
    // backslashes. It parts at a backslash and joins again where both stand at the same byte in the same state.
    struct Level {
        EscapeReader reader;
        Reading reading;
        std::array<Alternative, kMaxAlternatives> alternatives;
        bool together { true };

        bool forked() const
        {
            return std::ranges::any_of(alternatives, &Alternative::active);
        }
    };

    // The stream with percent escapes read, from a `%` or a `+` (read as a space) of level 0 whose byte goes on
    // with a match or begins one, as long as it stands apart from level 0 (elsewhere level 0, which reads the
    // escape as it is, finds every match that begins after it as well). A `+` may stand for itself or a space: a
    // reading takes the one that goes on with its match, and where both do, one reading goes on with each.
    struct Percent {
        PercentReader reader;
        Reading reading;
    };

    explicit Scan(std::size_t longest)
        : ring(std::bit_ceil(longest + 1))
    {
        levels[0].together = false;
        levels[0].reading.resize(ring);
    }

    std::size_t ring;
    HeldOutput output;
    // A backslash of the text before a secret escaped `kMaxEscapeDepth` levels deeper may leave the secret's first
    // escape to be read one level further, and two where the secret's own first backslash comes before it.
    static constexpr std::size_t kLevels = kMaxEscapeDepth + 3;
    std::array<Level, kLevels> levels;
    std::size_t top { 0 }; // the deepest level that is apart from the one below
    // Percent readings at once: a stray `%` before a value's escapes, or a `+` that goes on with two matches, needs
    // a second.
    static constexpr std::size_t kMaxPercents = 4;
    std::array<Percent, kMaxPercents> percents;
    std::uint8_t percents_read { 0 }; // a bit for each percent reading under way
    // A run of base64 characters decoded in groups of four from one of the four characters a group may start at (a
    // phase). A phase reads only from where four characters that may begin a pattern stand until its match under
    // way has ended, as most base64 is no secret's; a match is at least `kMinBase64Bytes` bytes. Each byte stands
    // for the two characters that hold its bits.
    struct Base64Phase {
        Reading reading;
        DecodedBytes decoded;
        bool active { false };
        std::uint64_t group { 0 };  // where the next group to read starts
        std::uint64_t until { 0 };  // it reads at least up to here
    };
    std::array<Base64Phase, 4> base64;
    std::uint64_t base64_run { kNowhere }; // where the run of base64 characters under way began
    std::uint32_t base64_window { 0 };     // the values of its newest characters, six bits each

    // The level whose reading `level` reads as.
    Level const& apart(std::size_t level) const
    {
        while (level > 0 && levels[level].together)
            --level;
        return levels[level];
    }

    Reading const& reading_of(std::size_t level) const { return apart(level).reading; }

    template <typename Each>
    void each_reading(Each const& each) const
    {
        each_percent(percents_read, [&](std::size_t index) { each(percents[index].reading); });
        for (auto const& phase : base64) {
            if (phase.active)
                each(phase.reading);
        }
        for (std::size_t level = 0; level <= top; ++level) {
            if (levels[level].together)
                continue;
            each(levels[level].reading);
            for (auto const& alternative : levels[level].alternatives) {
                if (alternative.active)
                    each(alternative.reading);
            }
        }
    }

    // Where the bytes begin that a reading has not read yet.
    std::uint64_t decided() const
    {
        auto at = kNowhere;
        each_reading([&](Reading const& reading) { at = std::min(at, reading.frontier); });
        return at;
    }

    std::uint64_t hold_start(Automaton const& automaton) const
    {
        auto start = kNowhere;
        each_reading([&](Reading const& reading) { start = std::min(start, reading.hold_start(automaton)); });
        // A phase may yet begin at a group up to six characters back.
        if (base64_run != kNowhere)
            start = std::min(start, std::max(base64_run, output.end() - std::min<std::uint64_t>(output.held(), 6)));
        return std::max(start, output.released());
    }

    // Most bytes of most text begin no pattern, and at the root nothing else is to be done: the record of starts is
    // read only as deep as the state.
    [[gnu::always_inline]] void step(Automaton const& automaton, Reading& reading, Item const& item)
    {
        reading.frontier = item.end;
        if (reading.state == 0 && item.symbol != kSeparator && automaton.from_root[item.symbol] == 0) {
            reading.in_run = false;
            return;
        }
        step_on(automaton, reading, item);
    }

    [[gnu::noinline]] void step_on(Automaton const& automaton, Reading& reading, Item const& item)
    {
        bool const separator = item.symbol == kSeparator;
        if (separator) {
            if (reading.in_run) {
                ++reading.characters;
                reading.run += item.end - item.start;
                if (reading.run > kMaxSeparatorRun)
                    reading.state = 0;
                else if (automaton.nodes[static_cast<std::size_t>(reading.state)].cover != 0)
                    mark_cover(automaton, reading, item); // a match ending in separators may span enough only now
                return;
            }
            reading.in_run = true;
            reading.run = item.end - item.start;
        } else {
            reading.in_run = false;
        }
        reading.state = automaton.next(reading.state, item.symbol);
        ++reading.symbols;
        auto const slot = reading.symbols & (reading.starts.size() - 1);
        reading.starts[slot] = item.start | (separator ? kSeparatorFlag : 0);
        reading.firsts[slot] = reading.characters++;
        if (automaton.nodes[static_cast<std::size_t>(reading.state)].cover != 0)
            mark_cover(automaton, reading, item);
    }

    // Marks the longest match that ends with `item` and meets its need; a secret that shares its end with a longer
    // one whose need is not met is still a match of its own.
    [[gnu::noinline]] void mark_cover(Automaton const& automaton, Reading const& reading, Item const& item)
    {
        auto const& nodes = automaton.nodes;
        for (auto cover = nodes[static_cast<std::size_t>(reading.state)].cover; cover != 0;
             cover = nodes[static_cast<std::size_t>(nodes[static_cast<std::size_t>(cover)].fail)].cover) {
            auto const& end = nodes[static_cast<std::size_t>(cover)];
            auto const start = reading.start_of(end.depth);
            if (reading.characters_since(end.depth - 1) < std::max<std::uint64_t>(reading.min_characters, end.cover_need.characters))
                continue;
            if (end.cover_need.after_backslash && !output.follows_backslash(start))
                continue;
            output.mark(start, item.end);
            return;
        }
    }

    // A level's item, read by its reading and by its alternatives; a letter that an escape took starts another.
    void read(Automaton const& automaton, Level& level, Item const& item)
    {
        step(automaton, level.reading, item);
        for (auto& alternative : level.alternatives) {
            // The other bytes of the escape whose letter began it are not text of its own.
            if (!alternative.active || item.end <= alternative.seed_end)
                continue;
            step_growing(automaton, alternative.reading, item);
            alternative.active = alternative.alive(automaton);
        }
        if (item.letter == 0 || automaton.from_root[static_cast<unsigned char>(item.letter)] == 0)
            return;
        auto const free = std::ranges::find(level.alternatives, false, &Alternative::active);
        if (free == level.alternatives.end())
            return;
        auto& reading = free->reading;
        reading.state = 0;
        reading.symbols = 0;
        reading.in_run = false;
        reading.run = 0;
        Item seed { .symbol = static_cast<unsigned char>(item.letter), .start = item.letter_start, .end = item.end };
        step_growing(automaton, reading, seed);
        free->seed_symbols = 1;
        free->seed_end = item.end;
        if (item.letter == 'u') {
            for (char digit : item.digits) {
                seed.symbol = static_cast<unsigned char>(digit);
                step_growing(automaton, reading, seed);
            }
            free->seed_symbols += item.digits.size();
        }
        free->active = free->alive(automaton);
    }

    // An alternative's record of starts never wraps: it is made larger before the count reaches its size.
    void step_growing(Automaton const& automaton, Reading& reading, Item const& item)
    {
        constexpr std::size_t kFirstSize = 16;
        if (reading.symbols + 2 > reading.starts.size()) {
            reading.starts.resize(std::max(kFirstSize, 2 * reading.starts.size()));
            reading.firsts.resize(reading.starts.size());
        }
        step(automaton, reading, item);
    }

    // `reading` goes on from where `below` stands, with the newest `entries` of its record of starts.
    void copy_reading(Reading const& below, Reading& reading, std::uint64_t entries) const
    {
        if (reading.starts.size() != ring)
            reading.resize(ring);
        reading.state = below.state;
        reading.symbols = below.symbols;
        reading.characters = below.characters;
        reading.frontier = below.frontier;
        reading.in_run = below.in_run;
        reading.run = below.run;
        reading.min_characters = below.min_characters;
        for (std::uint64_t back = 0; back < entries; ++back) {
            auto const slot = (below.symbols - back) & (ring - 1);
            reading.starts[slot] = below.entry(back);
            reading.firsts[slot] = below.firsts[(below.symbols - back) & (below.firsts.size() - 1)];
        }
    }

    // The level starts reading on its own from where the level below stands.
    void part(Automaton const& automaton, std::size_t level)
    {
        auto const& from = apart(level - 1);
        for (std::size_t index = 0; index < kMaxAlternatives; ++index) {
            auto& alternative = levels[level].alternatives[index];
            if (from.alternatives[index].active)
                alternative = from.alternatives[index];
            else
                alternative.active = false;
        }
        // Only the newest entries, as many as a match under way can look back at.
        copy_reading(from.reading, levels[level].reading, automaton.depth(from.reading.state));
        levels[level].together = false;
        top = std::max(top, level);
    }

    static bool alike(Automaton const& automaton, Reading const& one, Reading const& other)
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

    void join(Automaton const& automaton)
    {
        for (std::size_t level = 1; level <= top; ++level) {
            auto& each = levels[level];
            if (!each.together && each.reader.idle() && !each.forked() && alike(automaton, each.reading, reading_of(level - 1)))
                each.together = true;
        }
        while (top > 0 && levels[top].together)
            --top;
        join_percent(automaton);
    }

    // The percent readings of `mask`, by index.
    template <typename Each>
    static void each_percent(std::uint8_t mask, Each const& each)
    {
        for (; mask != 0; mask &= static_cast<std::uint8_t>(mask - 1))
            each(static_cast<std::size_t>(std::countr_zero(mask)));
    }

    // A percent reading that has read its escapes and stands at the root, or where level 0 or another percent
    // reading stands, adds nothing.
    void join_percent(Automaton const& automaton)
    {
        each_percent(percents_read, [&](std::size_t index) {
            auto const& percent = percents[index];
            if (!percent.reader.idle())
                return;
            auto const& reading = percent.reading;
            auto needless = reading.state == 0 || alike(automaton, reading, levels[0].reading);
            for (auto earlier = percents_read & ((1u << index) - 1); earlier != 0 && !needless; earlier &= earlier - 1) {
                auto const& other = percents[static_cast<std::size_t>(std::countr_zero(earlier))];
                needless = other.reader.idle() && alike(automaton, reading, other.reading);
            }
            if (needless)
                percents_read &= static_cast<std::uint8_t>(~(1u << index));
        });
    }

    // A percent reading not under way, begun with nothing held.
    Percent* begin_free_percent()
    {
        auto const index = static_cast<std::size_t>(std::countr_one(percents_read));
        if (index >= kMaxPercents)
            return nullptr;
        percents_read |= static_cast<std::uint8_t>(1u << index);
        percents[index].reader = {};
        return &percents[index];
    }

    // An item of the stream as it is, read by the percent readings there are, before level 0 reads it; an escape
    // whose byte goes on with level 0's match or begins one also begins a percent reading of its own.
    void take_percent(Automaton const& automaton, Item const& item)
    {
        // A reading that another parts from while it reads this item has read it already.
        each_percent(percents_read, [&](std::size_t index) {
            auto& percent = percents[index];
            percent.reader.feed(item, [&](Item const& read) {
                if (PercentReader::is_plus(read))
                    return read_plus(automaton, percent.reading, read);
                step(automaton, percent.reading, read);
            });
        });
        if (PercentReader::starts_escape(item.symbol))
            begin_percent(automaton, item);
    }

    void begin_percent(Automaton const& automaton, Item const& item)
    {
        auto const& below = levels[0].reading;
        // How many of level 0's newest symbols the match holds that the symbol goes on with (one entry less than
        // its depth: the symbol is read next), or that a separator after separators is part of the run of.
        auto const held = [&](Symbol symbol) -> std::optional<std::uint64_t> {
            if (symbol == kSeparator && below.in_run && below.state != 0)
                return automaton.depth(below.state);
            auto const depth = automaton.depth(automaton.next(below.state, symbol));
            return depth == 0 ? std::nullopt : std::optional<std::uint64_t>(depth - 1);
        };
        std::optional<std::uint64_t> entries;
        if (item.symbol == '+') {
            // Level 0 reads it as written.
            entries = held(kSeparator);
        } else if (auto const escape = PercentReader::escape_of(output.bytes().substr(item.start - output.released(), 3));
                   escape.kind == PercentReader::Escape::Kind::Symbol) {
            entries = held(escape.symbol);
        } else if (escape.kind == PercentReader::Escape::Kind::SeparatorBegun) {
            // A byte that may begin a separator of several bytes is read whatever it turns out to be.
            entries = automaton.depth(below.state);
        }
        if (!entries)
            return;
        // A reading whose match under way began there or before reads on as well as a new one would; one that took
        // a stray `%` for an escape of the bytes of a value began after.
        auto const begins = *entries == 0 ? item.start : below.start_of(static_cast<std::uint32_t>(*entries));
        bool covered = false;
        each_percent(percents_read, [&](std::size_t index) { covered = covered || percents[index].reading.hold_start(automaton) <= begins; });
        if (covered)
            return;
        auto* const percent = begin_free_percent();
        if (percent == nullptr)
            return;
        copy_reading(below, percent->reading, *entries);
        if (item.symbol == '+')
            return step(automaton, percent->reading, { .symbol = kSeparator, .start = item.start, .end = item.end });
        percent->reader.feed(item, [&](Item const& read) { step(automaton, percent->reading, read); });
    }

    // A `+` as written, read by a percent reading as itself or as a space, whichever goes on with the match under
    // way (as written where neither does, as level 0 reads it); where both do, another reading takes the space.
    [[gnu::noinline]] void read_plus(Automaton const& automaton, Reading& reading, Item const& item)
    {
        Item const space { .symbol = kSeparator, .start = item.start, .end = item.end };
        auto const depth = automaton.depth(reading.state);
        bool const as_written = automaton.depth(automaton.next(reading.state, '+')) > depth;
        bool const as_space = reading.in_run ? depth > 0 : automaton.depth(automaton.next(reading.state, kSeparator)) > depth;
        if (as_written && as_space) {
            if (auto* const other = begin_free_percent()) {
                copy_reading(reading, other->reading, depth);
                step(automaton, other->reading, space);
            }
        }
        step(automaton, reading, as_space && !as_written ? space : item);
    }

    // An item of the stream as it is, read as base64 where it may spell a secret.
    void take_base64(Automaton const& automaton, Item const& item)
    {
        auto const value = base64_value(item.symbol);
        if (value < 0)
            return end_base64_run(automaton, item.start);
        if (base64_run == kNowhere)
            base64_run = item.start;
        base64_window = (base64_window << 6) | static_cast<std::uint32_t>(value);
        auto const end = item.end;
        for (auto& phase : base64) {
            if (phase.active)
                read_base64_groups(automaton, phase, end);
        }
        if (end - base64_run < 4 || !automaton.may_begin_base64(base64_window))
            return;
        // The four characters determine a pattern's first four bytes at the start of a group, or after its first
        // byte or its first two: the group begins three, five or six characters back.
        for (std::uint64_t back : { 4, 6, 7 }) {
            // Past the held bound, the bytes before a run's newest may be given out already.
            if (end - base64_run < back || end - back < output.released())
                break;
            auto const group = end - back;
            auto& phase = base64[(group - base64_run) % base64.size()];
            if (phase.active) {
                phase.until = std::max(phase.until, end);
                continue;
            }
            if (phase.reading.starts.size() != ring)
                phase.reading.resize(ring);
            phase.reading.state = 0;
            phase.reading.in_run = false;
            phase.reading.frontier = group;
            phase.reading.min_characters = kMinBase64Bytes;
            phase.active = true;
            phase.group = group;
            phase.until = end;
            read_base64_groups(automaton, phase, end);
        }
    }

    // The value of the base64 character at `at`, held still.
    std::uint32_t base64_at(std::uint64_t at) const { return static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(output.at(at)))); }

    // Reads the phase's groups that end by `end` (at the end of a run, also the one it leaves unfinished); a phase
    // whose match under way has ended past where it must read stops.
    void read_base64_groups(Automaton const& automaton, Base64Phase& phase, std::uint64_t end, More more = More::Possible)
    {
        auto const out = [&](Item const& read) { step(automaton, phase.reading, read); };
        for (; phase.group + 4 <= end || (more == More::None && phase.group + 1 < end); phase.group += 4) {
            auto const count = std::min<std::uint64_t>(4, end - phase.group);
            std::uint32_t bits = 0;
            for (std::uint64_t index = 0; index < count; ++index)
                bits = (bits << 6) | base64_at(phase.group + index);
            each_base64_byte(bits, count, [&](std::size_t index, char byte) {
                phase.decoded.feed(byte, phase.group + index, phase.group + index + 2, out);
            });
        }
        if (more == More::None)
            phase.decoded.finish(out);
        if (more == More::None || (phase.reading.state == 0 && phase.decoded.idle() && phase.reading.frontier >= phase.until))
            phase.active = false;
    }

    void end_base64_run(Automaton const& automaton, std::uint64_t end)
    {
        if (base64_run == kNowhere)
            return;
        for (auto& phase : base64) {
            if (phase.active)
                read_base64_groups(automaton, phase, end, More::None);
        }
        base64_run = kNowhere;
        base64_window = 0;
    }

    // An item of `level`'s reading: read there, and passed to the level above, which reads escapes in it.
    void take(Automaton const& automaton, std::size_t level, Item const& item)
    {
        auto const next = level + 1;
        bool const backslash = item.symbol == '\\';
        bool const up = next <= top || (backslash && next < kLevels);
        if (up && backslash && levels[next].together)
            part(automaton, next);
        if (!levels[level].together)
            read(automaton, levels[level], item);
        if (!up)
            return;
        if (levels[next].together)
            return take(automaton, next, item);
        levels[next].reader.feed(item, [&](Item const& read) { take(automaton, next, read); });
    }

    // Reads as many units as the bytes so far decide, in the order of the stream.
    void decode(Automaton const& automaton, More more)
    {
        auto const bytes = output.bytes();
        auto const released = output.released();
        auto const end = output.end();
        auto& base = levels[0].reading;
        while (base.frontier < end) {
            auto const at = base.frontier;
            auto const unit = literal_unit(bytes.substr(at - released), more);
            if (!unit)
                break;
            Item const item { .symbol = unit->symbol, .line_break = unit->line_break, .start = at, .end = at + unit->length };
            // No level reads escapes, no percent reading is under way: the stream as it is.
            bool const as_it_is = top == 0 && item.symbol != '\\';
            if (as_it_is && percents_read == 0 && !PercentReader::starts_escape(item.symbol)) {
                take_base64(automaton, item);
                step(automaton, base, item);
                continue;
            }
            // A `%` is read once its escape is whole, so that where a read ends decides nothing.
            if (item.symbol == '%' && more == More::Possible && end - at < 3)
                break;
            take_base64(automaton, item);
            // The stream as it is, and with percent escapes read where they part.
            if (as_it_is) {
                take_percent(automaton, item);
                step(automaton, base, item);
                join_percent(automaton);
                continue;
            }
            take_percent(automaton, item);
            take(automaton, 0, item);
            join(automaton);
        }
        if (more == More::Possible)
            return;
        end_base64_run(automaton, end);
        each_percent(percents_read, [&](std::size_t index) {
            // What is held is no escape: it holds no `+`.
            percents[index].reader.finish([&](Item const& read) { step(automaton, percents[index].reading, read); });
        });
        for (std::size_t level = 1; level <= top; ++level)
            levels[level].reader.finish([&](Item const& read) { take(automaton, level, read); });
        join(automaton);
    }

    // Whether a reader held items from before `bound`, now read as they stand.
    bool read_held_items(Automaton const& automaton, std::uint64_t bound)
    {
        bool any = false;
        for (std::size_t level = 1; level <= top; ++level) {
            auto& reader = levels[level].reader;
            if (levels[level].together || reader.idle() || reader.held_from() >= bound)
                continue;
            reader.finish([&](Item const& read) { take(automaton, level, read); });
            any = true;
        }
        join(automaton);
        return any;
    }

    // Where the first byte lies before `limit` that a match under way covers and no completed match does;
    // separators tell nothing of a secret and do not count.
    std::uint64_t first_uncovered(Automaton const& automaton, std::uint64_t limit) const
    {
        auto first = kNowhere;
        each_reading([&](Reading const& reading) {
            auto unit_end = reading.frontier;
            auto newer = kNowhere;
            for (std::uint64_t back = 0; back < automaton.depth(reading.state); ++back) {
                auto const entry = reading.entry(back);
                auto const start = entry & ~kSeparatorFlag;
                // The bytes of one escaped character are the start of several symbols.
                if (newer != kNowhere && start != newer)
                    unit_end = newer;
                newer = start;
                auto const from = std::max(start, output.released());
                if ((entry & kSeparatorFlag) != 0 || from >= limit || from >= unit_end || output.is_marked(from, unit_end))
                    continue;
                first = std::min(first, from);
            }
        });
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
        if (read_held_items(automaton, output.end() - kMaxHeldSecretBytes)) {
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
        auto const growing = hold_start(automaton);
        output.carry_line_end(growing, limit);
        output.give_out(limit, HeldOutput::Cut::Yes, growing, replacement, out);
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
