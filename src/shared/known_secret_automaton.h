#pragma once
// The automaton that known secrets are matched with, built once per set of secrets.

#include "shared/known_secret_readings.h"
#include "shared/known_secrets.h"

#include <array>
#include <cstdint>
#include <vector>

namespace kestrin::shared::redact {

// What a match of a pattern needs beyond its symbols. Four bytes, as it is kept in every state of the automaton.
struct Need {
    // The fewest characters of its reading it must span: a value whose separators at its ends were left off is
    // too short to be told from ordinary text by its symbols alone.
    std::uint32_t characters : 31 { 0 };
    // A value's reading without its leading backslash: a backslash of the stream stands right before the match or
    // where it begins.
    bool after_backslash : 1 { false };

    // The least of two needs: a match that meets either meets it.
    static Need either(Need one, Need other)
    {
        return { std::min<std::uint32_t>(one.characters, other.characters), one.after_backslash && other.after_backslash };
    }
};
static_assert(sizeof(Need) == 4);

// An Aho-Corasick automaton over the symbols of every pattern a set of secrets makes. What it builds:
// - patterns: each secret read as it is and, where it holds escapes, with them read; a backslash-led secret also
//   without its backslash; the whole of each (trimmed of separators at its ends unless too short then), and its
//   lines and words long enough to be secrets of their own, each with its need;
// - the trie of the patterns' symbols, its edges in one array;
// - needs: where patterns end, the least of their needs;
// - fail links, breadth first;
// - covers: each state knows the longest pattern that ends there and its need; the cover of the cover's fail
//   state is the next shorter one, taken where the longer's need is not met;
// - the base64 filter: a bit for the base64 characters that a pattern's first four bytes determine at each
//   alignment, so a base64 reading begins only where a pattern may.
struct KnownSecrets::Automaton {
    struct Node {
        std::int32_t fail { 0 };
        std::uint32_t depth { 0 };
        std::uint32_t first_edge { 0 };
        std::uint32_t edge_count { 0 };
        std::int32_t cover { 0 }; // the state where the longest pattern ending here ends; 0 for none
        Need cover_need;
    };

    std::vector<Node> nodes;
    std::vector<std::pair<readings::Symbol, std::int32_t>> edges;
    std::array<std::int32_t, readings::kAlphabet> from_root {};
    // The four base64 characters that the secret's first four bytes where a pattern begins determine at each
    // alignment, hashed to a bit each: where none are, no pattern begins.
    std::vector<std::uint64_t> base64_beginnings;
    std::size_t longest { 0 };

    explicit Automaton(std::vector<std::string> const& secrets);

    static std::size_t base64_bit(std::uint32_t characters) { return ((characters & 0xFFFFFF) * 0x9E3779B1u) >> 16; }

    // Whether a pattern of four bytes or more may begin where four base64 characters with these values stand.
    bool may_begin_base64(std::uint32_t characters) const
    {
        auto const bit = base64_bit(characters);
        return (base64_beginnings[bit / 64] >> (bit % 64)) & 1;
    }

    Node const& node(std::int32_t state) const { return nodes[static_cast<std::size_t>(state)]; }

    std::uint32_t depth(std::int32_t state) const { return node(state).depth; }

    std::int32_t child(std::int32_t state, readings::Symbol symbol) const
    {
        auto const& at = node(state);
        for (std::uint32_t index = at.first_edge; index < at.first_edge + at.edge_count; ++index) {
            if (edges[index].first == symbol)
                return edges[index].second;
        }
        return -1;
    }

    std::int32_t next(std::int32_t state, readings::Symbol symbol) const
    {
        while (state != 0) {
            if (auto const target = child(state, symbol); target >= 0)
                return target;
            state = node(state).fail;
        }
        return from_root[symbol];
    }
};

}
