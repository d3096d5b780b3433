#include "shared/known_secret_automaton.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <optional>
#include <string_view>

namespace kestrin::shared::redact {

using namespace readings;

namespace {

using Automaton = KnownSecrets::Automaton;

// A secret as symbols (runs of separators collapsed to one), with the separators that hold a line break, the bytes
// of the secret each symbol was read from, and how many characters it was read as.
struct Spelling {
    std::vector<Symbol> symbols;
    std::vector<bool> line_breaks;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::vector<std::uint32_t> characters;
};

// A pattern, what a match of it needs, and the secret's bytes from where it begins.
struct Pattern {
    std::vector<Symbol> symbols;
    Need need;
    std::string_view bytes;
};

// `secret` read with `depth` levels of escapes.
Spelling spelling_of(std::string_view secret, std::size_t depth)
{
    std::vector<Item> items;
    for (std::size_t at = 0; at < secret.size();) {
        auto const unit = *literal_unit(secret.substr(at), More::None);
        items.push_back({ .symbol = unit.symbol, .line_break = unit.line_break, .start = at, .end = at + unit.length });
        at += unit.length;
    }
    for (std::size_t level = 0; level < depth; ++level) {
        std::vector<Item> read;
        auto const out = [&](Item const& item) { read.push_back(item); };
        EscapeReader reader;
        for (auto const& item : items)
            reader.feed(item, out);
        reader.finish(out);
        items = std::move(read);
    }
    Spelling spelling;
    for (auto const& item : items) {
        if (item.symbol == kSeparator && !spelling.symbols.empty() && spelling.symbols.back() == kSeparator) {
            spelling.line_breaks.back() = spelling.line_breaks.back() || item.line_break;
            spelling.spans.back().second = item.end;
            ++spelling.characters.back();
            continue;
        }
        spelling.symbols.push_back(item.symbol);
        spelling.line_breaks.push_back(item.line_break);
        spelling.spans.emplace_back(item.start, item.end);
        spelling.characters.push_back(1);
    }
    return spelling;
}

// The patterns of one spelling: the whole of it, and its lines and its words that are long enough to be secrets
// of their own, measured in the bytes the secret holds them in (separators as they are), whatever the spelling.
// The whole is matched without the separators at its ends, unless what is left is short enough to be ordinary
// text: it then matches only with them, spanning as many characters as the spelling has. A value's reading
// without its leading backslash is the whole alone, and where what is left is shorter than a secret of its own,
// only where a backslash of the stream may have taken it.
enum class Rest { No, Yes };

void add_patterns(std::string_view secret, Spelling const& spelling, std::vector<Pattern>& patterns, Rest rest = Rest::No)
{
    auto const& all = spelling.symbols;
    auto first = std::ranges::find_if(all, [](Symbol symbol) { return symbol != kSeparator; }) - all.begin();
    auto last = static_cast<std::ptrdiff_t>(all.size());
    while (last > first && all[static_cast<std::size_t>(last - 1)] == kSeparator)
        --last;
    if (first == last)
        return;
    auto const bytes = [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        return spelling.spans[static_cast<std::size_t>(end - 1)].second - spelling.spans[static_cast<std::size_t>(begin)].first;
    };
    auto const from = [&](std::ptrdiff_t begin) { return secret.substr(spelling.spans[static_cast<std::size_t>(begin)].first); };
    auto const trimmed = first > 0 || last < static_cast<std::ptrdiff_t>(all.size());
    bool const after_backslash = rest == Rest::Yes && spelling.spans.back().second - spelling.spans.front().first < kMinSecretUnitBytes;
    if (trimmed && bytes(first, last) < kMinSecretUnitBytes)
        patterns.push_back({ all, { std::reduce(spelling.characters.begin(), spelling.characters.end(), std::uint32_t { 0 }), after_backslash }, secret });
    else
        patterns.push_back({ { all.begin() + first, all.begin() + last }, { 0, after_backslash }, from(first) });
    auto add_parts = [&](bool lines) {
        std::vector<Pattern> parts;
        auto begin = first;
        bool split = false;
        for (auto index = first; index <= last; ++index) {
            bool const end = index == last;
            if (!end && (all[static_cast<std::size_t>(index)] != kSeparator || (lines && !spelling.line_breaks[static_cast<std::size_t>(index)])))
                continue;
            split = split || !end;
            if (index > begin && bytes(begin, index) >= kMinSecretUnitBytes)
                parts.push_back({ { all.begin() + begin, all.begin() + index }, {}, from(begin) });
            begin = index + 1;
        }
        if (split)
            std::ranges::move(parts, std::back_inserter(patterns));
    };
    if (rest == Rest::Yes)
        return;
    add_parts(true);
    add_parts(false);
}

// Every pattern of `secrets`. A secret that holds escapes of its own (a JSON credential) may be printed with them
// read.
std::vector<Pattern> patterns_of(std::vector<std::string> const& secrets)
{
    std::vector<Pattern> patterns;
    auto const add_spellings = [&](std::string_view secret, Rest rest) {
        add_patterns(secret, spelling_of(secret, 0), patterns, rest);
        if (secret.contains('\\'))
            add_patterns(secret, spelling_of(secret, 1), patterns, rest);
    };
    for (auto const& secret : secrets) {
        add_spellings(secret, Rest::No);
        // A backslash of the text before a secret escaped deeper may take the secret's own first backslash into an
        // escape, at every level.
        if (!secret.starts_with('\\'))
            continue;
        add_spellings(std::string_view(secret).substr(1), Rest::Yes);
        // One whose own escapes begin with an escaped backslash (`\\n…`) loses that backslash the same way one
        // level further, where its other escapes are read.
        if (secret.starts_with("\\\\")) {
            auto spelling = spelling_of(secret, 1);
            spelling.symbols.erase(spelling.symbols.begin());
            spelling.line_breaks.erase(spelling.line_breaks.begin());
            spelling.spans.erase(spelling.spans.begin());
            spelling.characters.erase(spelling.characters.begin());
            add_patterns(secret, spelling, patterns, Rest::Yes);
        }
    }
    return patterns;
}

// The trie of the patterns' symbols: its nodes with their depths, their edges in one array, the root's children in
// a table, and the longest pattern. Returns the state where each pattern ends.
std::vector<std::int32_t> build_trie(Automaton& automaton, std::vector<Pattern> const& patterns)
{
    // Each node's children as a list threaded through one array while the trie is built; the root's through a
    // table. No allocation per node: a long secret makes a node per byte.
    struct Link {
        Symbol symbol;
        std::int32_t target;
        std::int32_t next;
    };
    std::vector<Link> links;
    std::vector<std::int32_t> first_link(1, -1);
    std::vector<std::uint32_t> depths(1, 0);
    std::vector<std::int32_t> ends;
    std::size_t total = 0;
    for (auto const& pattern : patterns)
        total += pattern.symbols.size();
    links.reserve(total);
    first_link.reserve(total + 1);
    depths.reserve(total + 1);
    ends.reserve(patterns.size());
    auto& from_root = automaton.from_root;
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
        auto const& symbols = pattern.symbols;
        std::int32_t at = 0;
        for (std::size_t index = 0; index < symbols.size(); ++index) {
            auto target = child_of(at, symbols[index]);
            if (target == 0) {
                target = static_cast<std::int32_t>(first_link.size());
                auto& head = first_link[static_cast<std::size_t>(at)];
                links.push_back({ symbols[index], target, head });
                head = static_cast<std::int32_t>(links.size() - 1);
                if (at == 0)
                    from_root[symbols[index]] = target;
                first_link.push_back(-1);
                depths.push_back(static_cast<std::uint32_t>(index + 1));
            }
            at = target;
        }
        ends.push_back(at);
        automaton.longest = std::max(automaton.longest, symbols.size());
    }
    auto& nodes = automaton.nodes;
    auto& edges = automaton.edges;
    nodes.resize(first_link.size());
    edges.reserve(links.size());
    for (std::size_t index = 0; index < nodes.size(); ++index) {
        auto& node = nodes[index];
        node.depth = depths[index];
        node.first_edge = static_cast<std::uint32_t>(edges.size());
        for (auto link = first_link[index]; link >= 0; link = links[static_cast<std::size_t>(link)].next)
            edges.emplace_back(links[static_cast<std::size_t>(link)].symbol, links[static_cast<std::size_t>(link)].target);
        node.edge_count = static_cast<std::uint32_t>(edges.size()) - node.first_edge;
    }
    return ends;
}

// Where a pattern ends, the least of the needs of the patterns ending there; nothing where none ends.
std::vector<std::optional<Need>> needs_at_ends(std::vector<Pattern> const& patterns, std::vector<std::int32_t> const& ends, std::size_t states)
{
    std::vector<std::optional<Need>> needs(states);
    for (std::size_t index = 0; index < patterns.size(); ++index) {
        auto& end = needs[static_cast<std::size_t>(ends[index])];
        end = end ? Need::either(*end, patterns[index].need) : patterns[index].need;
    }
    return needs;
}

// Fail links breadth first. Returns the states in that order, each after the target of its fail link.
std::vector<std::int32_t> link_fails(Automaton& automaton)
{
    auto& nodes = automaton.nodes;
    std::vector<std::int32_t> order { 0 };
    order.reserve(nodes.size());
    for (std::size_t head = 0; head < order.size(); ++head) {
        auto const parent = order[head];
        auto const& from = nodes[static_cast<std::size_t>(parent)];
        for (auto edge = from.first_edge; edge < from.first_edge + from.edge_count; ++edge) {
            auto const [symbol, target] = automaton.edges[edge];
            std::int32_t fail = 0;
            if (parent != 0) {
                for (fail = from.fail;; fail = nodes[static_cast<std::size_t>(fail)].fail) {
                    if (auto const found = fail == 0 ? automaton.from_root[symbol] : automaton.child(fail, symbol); found > 0 || fail == 0) {
                        fail = std::max(found, 0);
                        break;
                    }
                }
            }
            nodes[static_cast<std::size_t>(target)].fail = fail;
            order.push_back(target);
        }
    }
    return order;
}

// Each state's cover: itself where a pattern ends there, else its fail state's, whose cover is done first.
void add_covers(Automaton& automaton, std::vector<std::int32_t> const& order, std::vector<std::optional<Need>> const& needs)
{
    auto& nodes = automaton.nodes;
    for (auto const state : order) {
        if (state == 0)
            continue;
        auto& node = nodes[static_cast<std::size_t>(state)];
        auto const& end = needs[static_cast<std::size_t>(state)];
        auto const& fail = nodes[static_cast<std::size_t>(node.fail)];
        node.cover = end ? state : fail.cover;
        node.cover_need = end ? *end : fail.cover_need;
    }
}

// The base64 filter: a bit for the characters that each pattern's first four bytes determine at each alignment.
void add_base64_filter(Automaton& automaton, std::vector<Pattern> const& patterns)
{
    auto& beginnings = automaton.base64_beginnings;
    beginnings.assign((std::size_t(1) << 16) / 64, 0);
    for (auto const& pattern : patterns) {
        if (pattern.bytes.size() < 4 || pattern.need.after_backslash)
            continue;
        std::uint64_t bytes = 0;
        for (std::size_t index = 0; index < 4; ++index)
            bytes = (bytes << 8) | static_cast<unsigned char>(pattern.bytes[index]);
        // The first four bytes at the start of a group, after one byte and after two, as 48 bits of two groups:
        // the characters they alone determine.
        for (auto const characters : { bytes >> 8, bytes >> 4, bytes >> 6 }) {
            auto const bit = Automaton::base64_bit(static_cast<std::uint32_t>(characters));
            beginnings[bit / 64] |= std::uint64_t(1) << (bit % 64);
        }
    }
}

}

KnownSecrets::Automaton::Automaton(std::vector<std::string> const& secrets)
{
    auto const patterns = patterns_of(secrets);
    auto const ends = build_trie(*this, patterns);
    auto const order = link_fails(*this);
    add_covers(*this, order, needs_at_ends(patterns, ends, nodes.size()));
    add_base64_filter(*this, patterns);
}

}
