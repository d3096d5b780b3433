#include "shared/known_secrets.h"

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace kestrin::shared::redact {

namespace {

// A byte of a word, or a run of separators.
using Symbol = std::uint16_t;
constexpr Symbol kSeparator = 256;
constexpr std::size_t kAlphabet = 257;

// Longer runs between two words of a secret are not taken for its spacing; this bounds what a stream holds back.
constexpr std::size_t kMaxSeparatorRun = 1024;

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

// One unit of input: a byte of a word (one byte, or an escape of two), or a separator (a character or an escape).
struct Unit {
    Symbol symbol { 0 };
    std::size_t length { 1 };
    bool line_break { false };
};

enum class Escapes { Decoded, Literal };
enum class More { Possible, None };

// The unit that begins `rest` (not empty); nothing when `rest` ends inside an escape or a character that may
// still become a separator and more bytes may follow.
std::optional<Unit> unit_at(std::string_view rest, Escapes escapes, More more)
{
    auto const lead = static_cast<unsigned char>(rest.front());
    if (lead == '\\' && escapes == Escapes::Decoded) {
        if (rest.size() == 1)
            return more == More::Possible ? std::nullopt : std::optional(Unit { lead });
        switch (rest[1]) {
        case 'n':
        case 'r':
            return Unit { kSeparator, 2, true };
        case 't':
            return Unit { kSeparator, 2, false };
        case '"':
        case '\\':
        case '/':
            return Unit { static_cast<unsigned char>(rest[1]), 2 };
        default:
            return Unit { lead };
        }
    }
    if (lead < 0x80) {
        if (lead <= 0x20 || lead == 0x7F)
            return Unit { kSeparator, 1, lead == '\n' || lead == '\r' };
        return Unit { lead };
    }
    auto const length = utf8_length(lead);
    if (length == 1)
        return Unit { lead };
    auto const& forms = multi_byte_separators();
    if (rest.size() < length) {
        auto const candidate = forms.lower_bound(rest);
        bool const possible = candidate != forms.end() && candidate->first.starts_with(rest);
        return possible && more == More::Possible ? std::nullopt : std::optional(Unit { lead });
    }
    if (auto const form = forms.find(rest.substr(0, length)); form != forms.end())
        return Unit { kSeparator, length, form->second };
    // The other bytes of the character follow as bytes of their own.
    return Unit { lead };
}

// A secret as symbols (runs of separators collapsed to one, none at either end), and which of its separators end
// a unit of it: each separator for a secret of one line, the line breaks for a secret of several lines.
struct Pattern {
    std::vector<Symbol> symbols;
    std::vector<bool> ends_unit;
};

Pattern pattern_of(std::string_view secret, Escapes escapes)
{
    Pattern pattern;
    std::vector<bool> breaks;
    for (std::size_t at = 0; at < secret.size();) {
        auto const unit = *unit_at(secret.substr(at), escapes, More::None);
        at += unit.length;
        if (unit.symbol != kSeparator) {
            pattern.symbols.push_back(unit.symbol);
            breaks.push_back(false);
        } else if (!pattern.symbols.empty() && pattern.symbols.back() == kSeparator) {
            breaks.back() = breaks.back() || unit.line_break;
        } else if (!pattern.symbols.empty()) {
            pattern.symbols.push_back(kSeparator);
            breaks.push_back(unit.line_break);
        }
    }
    if (!pattern.symbols.empty() && pattern.symbols.back() == kSeparator) {
        pattern.symbols.pop_back();
        breaks.pop_back();
    }
    bool const several_lines = std::ranges::find(breaks, true) != breaks.end();
    for (std::size_t index = 0; index < pattern.symbols.size(); ++index)
        pattern.ends_unit.push_back(pattern.symbols[index] == kSeparator && (!several_lines || breaks[index]));
    return pattern;
}

}

// An Aho-Corasick automaton over the symbols of every secret's spellings. Each state knows how much of the text
// ending there is to be replaced: a whole spelling, or the printed part of one after a whole unit.
struct KnownSecretRedactor::Automaton {
    struct Node {
        std::int32_t fail { 0 };
        std::uint32_t depth { 0 };
        std::uint32_t first_edge { 0 };
        std::uint32_t edge_count { 0 };
        // The symbols before the end that are replaced there: by a match, or by a printed beginning that holds
        // a whole unit with the separator after it.
        std::uint32_t cover { 0 };
        // The same when nothing follows: a whole unit at the very end counts too.
        std::uint32_t final_cover { 0 };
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
    struct TrieNode {
        std::map<Symbol, std::int32_t> children;
        std::uint32_t depth { 0 };
        bool whole { false };
        bool ends_unit { false };
        bool holds_unit { false };
    };
    std::vector<TrieNode> trie(1);
    auto insert = [&](Pattern const& pattern) {
        std::int32_t at = 0;
        for (std::size_t index = 0; index < pattern.symbols.size(); ++index) {
            auto const symbol = pattern.symbols[index];
            if (pattern.ends_unit[index])
                trie[static_cast<std::size_t>(at)].ends_unit = true;
            auto [place, added] = trie[static_cast<std::size_t>(at)].children.try_emplace(symbol, static_cast<std::int32_t>(trie.size()));
            auto const target = place->second;
            if (added) {
                trie.emplace_back();
                trie.back().depth = static_cast<std::uint32_t>(index + 1);
            }
            at = target;
        }
        trie[static_cast<std::size_t>(at)].whole = true;
        longest = std::max(longest, pattern.symbols.size());
    };
    for (auto const& secret : secrets) {
        auto const literal = pattern_of(secret, Escapes::Literal);
        if (literal.symbols.empty())
            continue;
        insert(literal);
        // A secret that holds backslashes may be printed as it is, where the stream's reading of escapes
        // changes it.
        if (secret.find('\\') == std::string::npos)
            continue;
        if (auto const printed = pattern_of(secret, Escapes::Decoded); !printed.symbols.empty())
            insert(printed);
    }

    nodes.resize(trie.size());
    std::vector<std::int32_t> order { 0 };
    for (std::size_t head = 0; head < order.size(); ++head) {
        auto const parent = order[head];
        auto const& from = trie[static_cast<std::size_t>(parent)];
        for (auto const& [symbol, target] : from.children) {
            auto& node = trie[static_cast<std::size_t>(target)];
            node.holds_unit = from.holds_unit || (symbol == kSeparator && from.ends_unit);
            std::int32_t fail = 0;
            if (parent != 0) {
                fail = nodes[static_cast<std::size_t>(parent)].fail;
                for (;;) {
                    auto const& candidates = trie[static_cast<std::size_t>(fail)].children;
                    if (auto found = candidates.find(symbol); found != candidates.end()) {
                        fail = found->second;
                        break;
                    }
                    if (fail == 0)
                        break;
                    fail = nodes[static_cast<std::size_t>(fail)].fail;
                }
            }
            auto& compiled = nodes[static_cast<std::size_t>(target)];
            auto const& failed = nodes[static_cast<std::size_t>(fail)];
            compiled.fail = fail;
            compiled.depth = node.depth;
            bool const replaced = node.whole || node.holds_unit;
            compiled.cover = replaced ? node.depth : failed.cover;
            compiled.final_cover = replaced || node.ends_unit ? node.depth : failed.final_cover;
            order.push_back(target);
        }
    }
    for (std::size_t index = 0; index < trie.size(); ++index) {
        auto& node = nodes[index];
        node.first_edge = static_cast<std::uint32_t>(edges.size());
        node.edge_count = static_cast<std::uint32_t>(trie[index].children.size());
        for (auto const& edge : trie[index].children)
            edges.push_back(edge);
    }
    from_root.fill(0);
    for (auto const& [symbol, target] : trie.front().children)
        from_root[symbol] = target;
}

// Where a stream stands: the bytes not yet given out, the automaton's state and the stretches to replace.
struct KnownSecretRedactor::Scan {
    explicit Scan(std::size_t longest)
        : starts(longest + 1, 0)
    {
    }

    std::string buffer;              // the bytes from `released` on
    std::uint64_t released { 0 };    // stream offset of buffer[0]
    std::uint64_t decoded { 0 };     // stream offset of the first byte not yet read as a unit
    std::int32_t state { 0 };
    std::uint64_t symbols { 0 };
    std::vector<std::uint64_t> starts; // stream offset of each of the newest symbols, by count modulo the size
    bool in_run { false };
    std::size_t run { 0 };
    // Disjoint stretches [first, second) of the stream to replace, in order, none before `released`.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> marked;

    std::uint64_t start_of(std::uint32_t depth) const { return starts[(symbols - depth + 1) % starts.size()]; }

    void mark(std::uint64_t first, std::uint64_t end)
    {
        first = std::max(first, released);
        if (first >= end)
            return;
        while (!marked.empty() && marked.back().second > first) {
            first = std::min(first, marked.back().first);
            end = std::max(end, marked.back().second);
            marked.pop_back();
        }
        marked.emplace_back(first, end);
    }

    void step(Automaton const& automaton, Unit const& unit)
    {
        auto const start = decoded;
        decoded += unit.length;
        if (unit.symbol == kSeparator) {
            if (in_run) {
                run += unit.length;
                if (run > kMaxSeparatorRun)
                    state = 0;
                return;
            }
            in_run = true;
            run = unit.length;
        } else {
            in_run = false;
        }
        state = automaton.next(state, unit.symbol);
        ++symbols;
        starts[symbols % starts.size()] = start;
        if (auto const cover = automaton.nodes[static_cast<std::size_t>(state)].cover)
            mark(start_of(cover), unit.symbol == kSeparator ? start : decoded);
    }

    void decode(Automaton const& automaton, More more)
    {
        std::string_view const bytes = buffer;
        while (decoded < released + bytes.size()) {
            auto const unit = unit_at(bytes.substr(decoded - released), Escapes::Decoded, more);
            if (!unit)
                break;
            step(automaton, *unit);
        }
    }

    // Where the bytes that may still belong to a match begin.
    std::uint64_t hold_start(Automaton const& automaton) const
    {
        auto const depth = automaton.nodes[static_cast<std::size_t>(state)].depth;
        return std::max(depth > 0 ? start_of(depth) : decoded, released);
    }

    // Replaces as at the end of the stream what the state has printed of a secret.
    void settle(Automaton const& automaton)
    {
        auto const cover = automaton.nodes[static_cast<std::size_t>(state)].final_cover;
        if (cover == 0)
            return;
        // A separator run at the end stays outside, as it does inside the stream.
        auto const end = in_run ? starts[symbols % starts.size()] : decoded;
        mark(start_of(cover), end);
    }

    void emit(std::uint64_t limit, std::string_view replacement, std::vector<Piece>& out)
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
        };
        while (!marked.empty() && marked.front().first < limit) {
            auto const [first, end] = marked.front();
            // A stretch that may still grow waits with what comes before it.
            if (end > limit) {
                limit = first;
                break;
            }
            text(first);
            out.push_back({ Kind::Replacement, std::string(replacement) });
            released = end;
            marked.pop_front();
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
    m_scan->buffer += bytes;
    m_scan->decode(*m_automaton, More::Possible);
    m_scan->emit(m_scan->hold_start(*m_automaton), m_replacement, out);
    return out;
}

std::vector<KnownSecretRedactor::Piece> KnownSecretRedactor::release()
{
    std::vector<Piece> out;
    m_scan->decode(*m_automaton, More::None);
    m_scan->settle(*m_automaton);
    m_scan->emit(m_scan->decoded, m_replacement, out);
    return out;
}

std::vector<KnownSecretRedactor::Piece> KnownSecretRedactor::finish()
{
    auto out = release();
    m_scan = std::make_unique<Scan>(m_automaton->longest);
    return out;
}

bool KnownSecretRedactor::holding() const { return !m_scan->buffer.empty(); }

std::size_t KnownSecretRedactor::beginning_at_end(std::string_view text) const
{
    Scan scan(m_automaton->longest);
    scan.buffer = text;
    scan.decode(*m_automaton, More::Possible);
    auto const depth = m_automaton->nodes[static_cast<std::size_t>(scan.state)].depth;
    return depth == 0 ? 0 : text.size() - scan.start_of(depth);
}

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
