#include "shared/known_secrets.h"

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

namespace kestrin::shared::redact {

namespace {

// A byte of a word, or a run of separators.
using Symbol = std::uint16_t;
constexpr Symbol kSeparator = 256;
constexpr std::size_t kAlphabet = 257;

// Longer runs between two words of a secret are not taken for its spacing.
constexpr std::size_t kMaxSeparatorRun = 1024;
// Past this many backslashes a run is read as one backslash and the next run begins: no logger nests so deep, and
// a read that waits for the end of a run stays short.
constexpr std::size_t kMaxBackslashRun = 64;

constexpr std::uint64_t kNowhere = std::numeric_limits<std::uint64_t>::max();

bool is_separator(char32_t scalar)
{
    return text::is_white_space(scalar) || scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

bool is_line_break(char32_t scalar) { return scalar == '\n' || scalar == '\r' || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029; }

std::size_t utf8_length(unsigned char lead)
{
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

// The separators above U+007F (White_Space ends at U+3000) in UTF-8, with whether each breaks a line: read
// whole, they tell whether an unfinished character at the end of a read may still become one.
std::map<std::string, bool, std::less<>> const& multi_byte_separators()
{
    static std::map<std::string, bool, std::less<>> const forms = [] {
        std::map<std::string, bool, std::less<>> result;
        for (char32_t scalar = 0x80; scalar <= 0x3000; ++scalar) {
            if (!is_separator(scalar))
                continue;
            std::string form;
            text::append_utf8(form, scalar);
            result.emplace(std::move(form), is_line_break(scalar));
        }
        return result;
    }();
    return forms;
}

// One unit of input and the symbols it reads as: a byte, an escape (of up to four bytes of a character), or a
// separator (a character or an escape).
struct Unit {
    std::array<Symbol, 4> symbols {};
    std::uint8_t count { 1 };
    std::size_t length { 1 };
    bool line_break { false };

    static Unit byte(unsigned char value, std::size_t length = 1) { return { { value }, 1, length, false }; }
    static Unit separator(std::size_t length, bool line_break) { return { { kSeparator }, 1, length, line_break }; }
};

enum class Escapes { Read, Literal };
enum class More { Possible, None };

Unit scalar_unit(char32_t scalar, std::size_t length)
{
    if (is_separator(scalar))
        return Unit::separator(length, is_line_break(scalar));
    std::string bytes;
    text::append_utf8(bytes, scalar);
    Unit unit { {}, static_cast<std::uint8_t>(bytes.size()), length, false };
    for (std::size_t index = 0; index < bytes.size(); ++index)
        unit.symbols[index] = static_cast<unsigned char>(bytes[index]);
    return unit;
}

std::size_t backslash_run(std::string_view text)
{
    std::size_t run = 0;
    while (run < text.size() && run < kMaxBackslashRun && text[run] == '\\')
        ++run;
    return run;
}

enum class Read { Done, Short, Not };

// Four hex digits at the start of `text`: their value, too few of them so far, or not hex digits.
Read hex4(std::string_view text, char32_t& value)
{
    auto const digits = text.substr(0, 4);
    std::uint32_t read = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), read, 16);
    if (error != std::errc {} || end != digits.data() + digits.size())
        return digits.empty() ? Read::Short : Read::Not;
    value = read;
    return digits.size() == 4 ? Read::Done : Read::Short;
}

// A `\uXXXX` escape after a run of backslashes (`text` begins at the `u`), a surrogate pair as two of them: the
// character and the escape's length.
Read unicode_escape(std::string_view text, char32_t& scalar, std::size_t& length)
{
    if (auto const read = hex4(text.substr(1), scalar); read != Read::Done)
        return read;
    length = 5;
    if (scalar >= 0xDC00 && scalar <= 0xDFFF)
        return Read::Not;
    if (scalar < 0xD800 || scalar > 0xDBFF)
        return Read::Done;
    auto const low = text.substr(length);
    auto const run = backslash_run(low);
    if (run == low.size() && run < kMaxBackslashRun)
        return Read::Short;
    if (run == 0 || low[run] != 'u')
        return Read::Not;
    char32_t second = 0;
    if (auto const read = hex4(low.substr(run + 1), second); read != Read::Done)
        return read;
    if (second < 0xDC00 || second > 0xDFFF)
        return Read::Not;
    scalar = 0x10000 + ((scalar - 0xD800) << 10) + (second - 0xDC00);
    length += run + 5;
    return Read::Done;
}

// The escape that begins `rest` (at a backslash); nothing while more bytes may still change it.
std::optional<Unit> escape_at(std::string_view rest, More more)
{
    auto const run = backslash_run(rest);
    auto const backslash = Unit::byte('\\', run);
    if (run == rest.size())
        return more == More::Possible && run < kMaxBackslashRun ? std::nullopt : std::optional(backslash);
    switch (rest[run]) {
    case 'n':
    case 'r':
        return Unit::separator(run + 1, true);
    case 't':
        return Unit::separator(run + 1, false);
    case '"':
    case '/':
        return Unit::byte(static_cast<unsigned char>(rest[run]), run + 1);
    case 'u':
        break;
    default:
        return backslash;
    }
    char32_t scalar = 0;
    std::size_t length = 0;
    switch (unicode_escape(rest.substr(run), scalar, length)) {
    case Read::Done:
        return scalar_unit(scalar, run + length);
    case Read::Short:
        return more == More::Possible ? std::nullopt : std::optional(backslash);
    case Read::Not:
        break;
    }
    return backslash;
}

// The unit that begins `rest` (not empty); nothing when `rest` ends inside an escape or a character that may
// still become a separator and more bytes may follow.
std::optional<Unit> unit_at(std::string_view rest, Escapes escapes, More more)
{
    auto const lead = static_cast<unsigned char>(rest.front());
    if (lead == '\\' && escapes == Escapes::Read)
        return escape_at(rest, more);
    if (lead < 0x80) {
        if (lead <= 0x20 || lead == 0x7F)
            return Unit::separator(1, lead == '\n' || lead == '\r');
        return Unit::byte(lead);
    }
    auto const length = utf8_length(lead);
    if (length == 1)
        return Unit::byte(lead);
    auto const& forms = multi_byte_separators();
    if (rest.size() < length) {
        auto const candidate = forms.lower_bound(rest);
        bool const possible = candidate != forms.end() && candidate->first.starts_with(rest);
        return possible && more == More::Possible ? std::nullopt : std::optional(Unit::byte(lead));
    }
    if (auto const form = forms.find(rest.substr(0, length)); form != forms.end())
        return Unit::separator(length, form->second);
    // The other bytes of the character follow as bytes of their own.
    return Unit::byte(lead);
}

// A secret as symbols (runs of separators collapsed to one, none at either end), with the separators that hold a
// line break.
struct Spelling {
    std::vector<Symbol> symbols;
    std::vector<bool> line_breaks;
};

Spelling spelling_of(std::string_view secret, Escapes escapes)
{
    Spelling spelling;
    for (std::size_t at = 0; at < secret.size();) {
        auto const unit = *unit_at(secret.substr(at), escapes, More::None);
        at += unit.length;
        for (std::size_t index = 0; index < unit.count; ++index) {
            auto const symbol = unit.symbols[index];
            if (symbol != kSeparator) {
                spelling.symbols.push_back(symbol);
                spelling.line_breaks.push_back(false);
            } else if (!spelling.symbols.empty() && spelling.symbols.back() == kSeparator) {
                spelling.line_breaks.back() = spelling.line_breaks.back() || unit.line_break;
            } else if (!spelling.symbols.empty()) {
                spelling.symbols.push_back(kSeparator);
                spelling.line_breaks.push_back(unit.line_break);
            }
        }
    }
    if (!spelling.symbols.empty() && spelling.symbols.back() == kSeparator) {
        spelling.symbols.pop_back();
        spelling.line_breaks.pop_back();
    }
    return spelling;
}

// The patterns of one spelling: the whole of it, and its lines and its words that are long enough to be secrets
// of their own.
void add_patterns(Spelling const& spelling, std::vector<std::vector<Symbol>>& patterns)
{
    auto const& symbols = spelling.symbols;
    if (symbols.empty())
        return;
    patterns.push_back(symbols);
    auto add_parts = [&](bool lines) {
        std::vector<std::vector<Symbol>> parts;
        std::size_t begin = 0;
        bool split = false;
        for (std::size_t index = 0; index <= symbols.size(); ++index) {
            bool const end = index == symbols.size();
            if (!end && (symbols[index] != kSeparator || (lines && !spelling.line_breaks[index])))
                continue;
            split = split || !end;
            if (index - begin >= kMinSecretUnitBytes)
                parts.emplace_back(symbols.begin() + static_cast<std::ptrdiff_t>(begin), symbols.begin() + static_cast<std::ptrdiff_t>(index));
            begin = index + 1;
        }
        if (split)
            std::ranges::move(parts, std::back_inserter(patterns));
    };
    add_parts(true);
    add_parts(false);
}

}

// An Aho-Corasick automaton over the symbols of every pattern. Each state knows the longest pattern that ends
// there: what is replaced when the stream reaches it.
struct KnownSecretRedactor::Automaton {
    struct Node {
        std::int32_t fail { 0 };
        std::uint32_t depth { 0 };
        std::uint32_t first_edge { 0 };
        std::uint32_t edge_count { 0 };
        std::uint32_t cover { 0 };
    };

    std::vector<Node> nodes;
    std::vector<std::pair<Symbol, std::int32_t>> edges;
    std::array<std::int32_t, kAlphabet> from_root {};
    std::size_t longest { 0 };

    explicit Automaton(std::vector<std::string> const& secrets);

    std::int32_t child(std::int32_t state, Symbol symbol) const
    {
        auto const& node = nodes[static_cast<std::size_t>(state)];
        for (std::uint32_t index = node.first_edge; index < node.first_edge + node.edge_count; ++index) {
            if (edges[index].first == symbol)
                return edges[index].second;
        }
        return -1;
    }

    std::int32_t next(std::int32_t state, Symbol symbol) const
    {
        while (state != 0) {
            if (auto const target = child(state, symbol); target >= 0)
                return target;
            state = nodes[static_cast<std::size_t>(state)].fail;
        }
        return from_root[symbol];
    }
};

KnownSecretRedactor::Automaton::Automaton(std::vector<std::string> const& secrets)
{
    std::vector<std::vector<Symbol>> patterns;
    for (auto const& secret : secrets) {
        add_patterns(spelling_of(secret, Escapes::Literal), patterns);
        // A secret that holds backslashes may be printed as it is, where the stream's reading of escapes
        // changes it.
        if (secret.find('\\') != std::string::npos)
            add_patterns(spelling_of(secret, Escapes::Read), patterns);
    }

    // Each node's children as a list threaded through one array while the trie is built; the root's through a
    // table. No allocation per node: a long secret makes a node per byte.
    struct Link {
        Symbol symbol;
        std::int32_t target;
        std::int32_t next;
    };
    std::vector<Link> links;
    std::vector<std::int32_t> first_link(1, -1);
    std::vector<bool> whole(1, false);
    std::size_t total = 0;
    for (auto const& pattern : patterns)
        total += pattern.size();
    links.reserve(total);
    first_link.reserve(total + 1);
    whole.reserve(total + 1);
    from_root.fill(0);
    auto child_of = [&](std::int32_t state, Symbol symbol) -> std::int32_t {
        if (state == 0)
            return from_root[symbol];
        for (auto link = first_link[static_cast<std::size_t>(state)]; link >= 0; link = links[static_cast<std::size_t>(link)].next) {
            if (links[static_cast<std::size_t>(link)].symbol == symbol)
                return links[static_cast<std::size_t>(link)].target;
        }
        return 0;
    };
    for (auto const& pattern : patterns) {
        std::int32_t at = 0;
        for (std::size_t index = 0; index < pattern.size(); ++index) {
            auto target = child_of(at, pattern[index]);
            if (target == 0) {
                target = static_cast<std::int32_t>(first_link.size());
                auto& head = first_link[static_cast<std::size_t>(at)];
                links.push_back({ pattern[index], target, head });
                head = static_cast<std::int32_t>(links.size() - 1);
                if (at == 0)
                    from_root[pattern[index]] = target;
                first_link.push_back(-1);
                whole.push_back(false);
            }
            at = target;
        }
        whole[static_cast<std::size_t>(at)] = true;
        longest = std::max(longest, pattern.size());
    }
    nodes.resize(first_link.size());
    edges.reserve(links.size());
    for (std::size_t index = 0; index < nodes.size(); ++index) {
        auto& node = nodes[index];
        node.first_edge = static_cast<std::uint32_t>(edges.size());
        for (auto link = first_link[index]; link >= 0; link = links[static_cast<std::size_t>(link)].next)
            edges.emplace_back(links[static_cast<std::size_t>(link)].symbol, links[static_cast<std::size_t>(link)].target);
        node.edge_count = static_cast<std::uint32_t>(edges.size()) - node.first_edge;
    }

    // Fail links and covers breadth first, so a node's fail target is done before it.
    std::vector<std::int32_t> order { 0 };
    order.reserve(nodes.size());
    for (std::size_t head = 0; head < order.size(); ++head) {
        auto const parent = order[head];
        auto const& from = nodes[static_cast<std::size_t>(parent)];
        for (auto edge = from.first_edge; edge < from.first_edge + from.edge_count; ++edge) {
            auto const [symbol, target] = edges[edge];
            std::int32_t fail = 0;
            if (parent != 0) {
                for (fail = from.fail;; fail = nodes[static_cast<std::size_t>(fail)].fail) {
                    if (auto const found = fail == 0 ? from_root[symbol] : child(fail, symbol); found > 0 || fail == 0) {
                        fail = std::max(found, 0);
                        break;
                    }
                }
            }
            auto& node = nodes[static_cast<std::size_t>(target)];
            node.fail = fail;
            node.depth = from.depth + 1;
            node.cover = whole[static_cast<std::size_t>(target)] ? node.depth : nodes[static_cast<std::size_t>(fail)].cover;
            order.push_back(target);
        }
    }
}

// Where a stream stands: the bytes not yet given out, where each reading of them is, and the stretches to
// replace.
struct KnownSecretRedactor::Scan {
    enum class Cut { Yes, No };

    // One reading of the stream (as it is, or with escapes read) and its place in the automaton.
    struct Reading {
        Reading(Escapes escapes, std::size_t longest)
            : escapes(escapes)
            , starts(std::bit_ceil(longest + 1), 0)
        {
        }

        Escapes escapes;
        std::uint64_t decoded { 0 }; // stream offset of the first byte not yet read as a unit
        std::int32_t state { 0 };
        std::uint64_t symbols { 0 };
        std::vector<std::uint64_t> starts; // stream offset of each of the newest symbols, by count modulo the size (a power of two)
        bool in_run { false };
        std::size_t run { 0 };

        std::uint64_t start_of(std::uint32_t depth) const { return starts[(symbols - depth + 1) & (starts.size() - 1)]; }

        // Where the bytes that may still belong to a match begin.
        std::uint64_t hold_start(Automaton const& automaton) const
        {
            auto const depth = automaton.nodes[static_cast<std::size_t>(state)].depth;
            return depth > 0 ? start_of(depth) : decoded;
        }
    };

    explicit Scan(std::size_t longest)
        : readings { Reading(Escapes::Literal, longest), Reading(Escapes::Read, longest) }
    {
    }

    std::string buffer;           // the bytes from `released` on
    std::uint64_t released { 0 }; // stream offset of buffer[0]
    std::array<Reading, 2> readings;
    // The two readings are one while no escape has parted them: only the first is stepped, for half the work
    // on text without backslashes. They part at a backslash and are one again where both stand at the same byte
    // with no match under way.
    bool together { true };
    // Disjoint stretches [first, second) of the stream to replace, in order, none before `released`.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> marked;
    // Where the rest of a stretch goes on whose beginning was replaced already.
    std::uint64_t continued_at { kNowhere };

    // Where the bytes begin that a reading has not read yet.
    std::uint64_t decided() const { return together ? readings[0].decoded : std::min(readings[0].decoded, readings[1].decoded); }

    std::uint64_t hold_start(Automaton const& automaton) const
    {
        auto start = std::min(decided(), readings[0].hold_start(automaton));
        if (!together)
            start = std::min(start, readings[1].hold_start(automaton));
        return std::max(start, released);
    }

    // The readings run apart at escapes, so a stretch may come before one marked already.
    void mark(std::uint64_t first, std::uint64_t end)
    {
        first = std::max(first, released);
        if (first >= end)
            return;
        if (marked.empty() || marked.back().second <= first) {
            marked.emplace_back(first, end);
            return;
        }
        if (marked.back().first <= first) {
            marked.back().second = std::max(marked.back().second, end);
            return;
        }
        auto at = marked.size();
        while (at > 0 && marked[at - 1].second > first)
            --at;
        auto last = at;
        for (; last < marked.size() && marked[last].first < end; ++last) {
            first = std::min(first, marked[last].first);
            end = std::max(end, marked[last].second);
        }
        auto const place = marked.begin() + static_cast<std::ptrdiff_t>(at);
        marked.insert(marked.erase(place, marked.begin() + static_cast<std::ptrdiff_t>(last)), { first, end });
    }

    void step(Automaton const& automaton, Reading& reading, Unit const& unit)
    {
        auto const start = reading.decoded;
        reading.decoded += unit.length;
        for (std::size_t index = 0; index < unit.count; ++index) {
            auto const symbol = unit.symbols[index];
            if (symbol == kSeparator) {
                if (reading.in_run) {
                    reading.run += unit.length;
                    if (reading.run > kMaxSeparatorRun)
                        reading.state = 0;
                    continue;
                }
                reading.in_run = true;
                reading.run = unit.length;
            } else {
                reading.in_run = false;
            }
            reading.state = automaton.next(reading.state, symbol);
            ++reading.symbols;
            reading.starts[reading.symbols & (reading.starts.size() - 1)] = start;
            if (auto const cover = automaton.nodes[static_cast<std::size_t>(reading.state)].cover)
                mark(reading.start_of(cover), reading.decoded);
        }
    }

    void part(Automaton const& automaton)
    {
        auto const& literal = readings[0];
        auto& read = readings[1];
        read.decoded = literal.decoded;
        read.state = literal.state;
        read.in_run = literal.in_run;
        read.run = literal.run;
        read.symbols = literal.symbols;
        // Only the newest entries, as many as a match under way can look back at.
        auto const mask = literal.starts.size() - 1;
        auto const depth = automaton.nodes[static_cast<std::size_t>(literal.state)].depth;
        for (std::uint64_t back = 0; back < depth; ++back)
            read.starts[(literal.symbols - back) & mask] = literal.starts[(literal.symbols - back) & mask];
        together = false;
    }

    // Reads as many units as the bytes so far decide, in the order of the stream.
    void decode(Automaton const& automaton, More more)
    {
        std::string_view const bytes = buffer;
        auto const end = released + bytes.size();
        auto& literal = readings[0];
        auto& read = readings[1];
        auto advance = [&](Reading& reading) {
            if (reading.decoded == end)
                return false;
            auto const unit = unit_at(bytes.substr(reading.decoded - released), reading.escapes, more);
            if (unit)
                step(automaton, reading, *unit);
            return unit.has_value();
        };
        for (;;) {
            if (together) {
                if (literal.decoded < end && bytes[literal.decoded - released] == '\\')
                    part(automaton);
                else if (!advance(literal))
                    return;
                continue;
            }
            auto& behind = read.decoded < literal.decoded ? read : literal;
            auto& ahead = &behind == &read ? literal : read;
            if (!advance(behind) && !advance(ahead))
                return;
            if (literal.decoded == read.decoded && literal.state == 0 && read.state == 0)
                together = true;
        }
    }

    // Gives out what comes before `limit`. A stretch that reaches past it holds everything from its start back
    // (it may still grow), or with `Cut::Yes` is replaced up to the limit and goes on from there; so does one
    // that a match under way may still overlap (it ends past `growing_from`).
    void emit(std::uint64_t limit, Cut cut, std::uint64_t growing_from, std::string_view replacement, std::vector<Piece>& out)
    {
        auto const base = released;
        auto text = [&](std::uint64_t end) {
            if (end <= released)
                return;
            std::string_view const bytes(buffer.data() + (released - base), end - released);
            if (!out.empty() && out.back().kind == Kind::Text)
                out.back().text += bytes;
            else
                out.push_back({ Kind::Text, std::string(bytes) });
            released = end;
            continued_at = kNowhere;
        };
        auto replace = [&](std::uint64_t first, std::uint64_t end) {
            text(first);
            if (first != continued_at)
                out.push_back({ Kind::Replacement, std::string(replacement) });
            released = end;
            continued_at = kNowhere;
        };
        while (!marked.empty() && marked.front().first < limit) {
            auto const [first, end] = marked.front();
            if (end > limit && cut == Cut::No) {
                limit = first;
                break;
            }
            if (end > limit) {
                replace(first, limit);
                marked.front().first = limit;
                continued_at = limit;
                break;
            }
            replace(first, end);
            marked.pop_front();
            if (end > growing_from)
                continued_at = end;
        }
        text(limit);
        buffer.erase(0, released - base);
    }
};

KnownSecretRedactor::KnownSecretRedactor(std::vector<std::string> const& secrets, std::string replacement)
    : m_automaton(std::make_shared<Automaton const>(secrets))
    , m_replacement(std::move(replacement))
    , m_scan(std::make_unique<Scan>(m_automaton->longest))
{
}

KnownSecretRedactor::KnownSecretRedactor(KnownSecretRedactor&&) noexcept = default;
KnownSecretRedactor& KnownSecretRedactor::operator=(KnownSecretRedactor&&) noexcept = default;
KnownSecretRedactor::~KnownSecretRedactor() = default;

std::vector<KnownSecretRedactor::Piece> KnownSecretRedactor::feed(std::string_view bytes)
{
    std::vector<Piece> out;
    auto& scan = *m_scan;
    scan.buffer += bytes;
    scan.decode(*m_automaton, More::Possible);
    auto const hold_start = scan.hold_start(*m_automaton);
    scan.emit(hold_start, Scan::Cut::No, hold_start, m_replacement, out);
    if (scan.buffer.size() > kMaxHeldSecretBytes)
        scan.emit(scan.decided(), Scan::Cut::Yes, hold_start, m_replacement, out);
    return out;
}

std::vector<KnownSecretRedactor::Piece> KnownSecretRedactor::release()
{
    std::vector<Piece> out;
    auto& scan = *m_scan;
    auto const line_end = std::string_view(scan.buffer).substr(0, scan.decided() - scan.released).rfind('\n');
    if (line_end != std::string_view::npos)
        scan.emit(scan.released + line_end + 1, Scan::Cut::Yes, scan.hold_start(*m_automaton), m_replacement, out);
    return out;
}

std::vector<KnownSecretRedactor::Piece> KnownSecretRedactor::finish()
{
    std::vector<Piece> out;
    auto& scan = *m_scan;
    scan.decode(*m_automaton, More::None);
    auto const end = scan.released + scan.buffer.size();
    scan.emit(end, Scan::Cut::Yes, end, m_replacement, out);
    m_scan = std::make_unique<Scan>(m_automaton->longest);
    return out;
}

std::size_t KnownSecretRedactor::held() const { return m_scan->buffer.size(); }

std::string redact_known_secrets(std::string_view text, std::vector<std::string> const& secrets, std::string_view replacement)
{
    KnownSecretRedactor redactor(secrets, std::string(replacement));
    std::string redacted;
    for (auto const& pieces : { redactor.feed(text), redactor.finish() }) {
        for (auto const& piece : pieces)
            redacted += piece.text;
    }
    return redacted;
}

}
