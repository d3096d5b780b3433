#pragma once
// The bytes of a stream that known secrets are matched on, from the first not given out yet, with the stretches of
// them to replace.

#include "shared/known_secrets.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::shared::redact {

inline constexpr std::uint64_t kNowhere = std::numeric_limits<std::uint64_t>::max();

// Marking and giving out. Offsets are of the whole stream. A stretch is marked once a match in any reading
// completes; bytes are given out in order, a marked stretch as one replacement. What it decides:
// - a stretch that reaches past where the output is given out up to is held from its start, or with `Cut::Yes`
//   replaced up to there and continued: its rest is the same replacement, given out as a replacement without text;
// - a stretch marked later continues a replacement given out only where it holds bytes that replacement stood for,
//   as it would have joined it had the stream come at once; one that begins where it ended is a replacement of its
//   own;
// - a replacement says whether the bytes it stands for hold a line feed, so a line it ends is ended once;
// - a line feed carried into a stretch before it is replaced as part of it.
class HeldOutput {
public:
    using Piece = KnownSecretRedactor::Piece;
    enum class Cut { Yes, No };

    void append(std::string_view bytes) { m_bytes += bytes; }

    // The bytes from `released()` on.
    std::string_view bytes() const { return m_bytes; }
    std::uint64_t released() const { return m_released; }
    std::uint64_t end() const { return m_released + m_bytes.size(); }
    std::size_t held() const { return m_bytes.size(); }
    // The byte at stream offset `at`, held still.
    char at(std::uint64_t at) const { return m_bytes[at - m_released]; }

    // Where a match that begins at `start` and may begin as late as `end` begins after a backslash that may have
    // taken a first backslash of its own: `start` where a backslash stands there or right before it (or, where those
    // bytes are given out already, among them), else the first backslash up to `end`; `kNowhere` for none.
    std::uint64_t after_backslash(std::uint64_t start, std::uint64_t end) const;

    // Where the stretch of a match that begins at `start` with a run of separators up to `run_end` begins: past the
    // stream's line feeds in that run, and past the separators written as they are after the last of them. The
    // stream's spacing before a value tells nothing of it, and a line break stays one; a separator read from an
    // escape (`\n`, `%20`) may be the value's own first byte, and is replaced with it.
    std::uint64_t past_separators(std::uint64_t start, std::uint64_t run_end) const;

    // Mark this stretch for replacement; it joins the stretches it overlaps. The readings run apart at escapes, so
    // a stretch may come before one marked already.
    void mark(std::uint64_t first, std::uint64_t end);
    // Whether one marked stretch covers [first, end).
    bool is_marked(std::uint64_t first, std::uint64_t end) const;

    // Give out up to `limit`. A stretch that reaches past it holds everything from its start back (it may still
    // grow), or with `Cut::Yes` is replaced up to the limit and goes on from there; so does one that a match under
    // way may still overlap (it ends past `growing_from`).
    void give_out(std::uint64_t limit, Cut, std::uint64_t growing_from, std::string_view replacement, std::vector<Piece>& out);

    // Whether the line of a match under way that begins at `start` and goes on past the line feed at `line_feed`
    // reads the same however the match ends: the marked stretch that holds `start` reaches the line feed, or only
    // a carriage return stands between. That stretch then takes the line feed: should the match complete, its rest
    // goes on as the same replacement, which ended the line; should it not, the line ended after the replacement
    // all the same. Elsewhere (separators of the line, another stretch before the line feed, a match that begins
    // before its stretch) the line reads as the match ends, and waits.
    bool carry_line_end(std::uint64_t start, std::uint64_t line_feed);

private:
    void text(std::uint64_t end, std::vector<Piece>& out);
    void replace(std::uint64_t first, std::uint64_t end, std::string_view replacement, std::vector<Piece>& out);

    std::string m_bytes;
    std::uint64_t m_released { 0 };    // stream offset of m_bytes[0]
    std::uint64_t m_given_out { 0 };   // while giving out: up to where
    // The byte before `m_released`, which tells whether a release gave out a line feed that leads a match, and the
    // last backslash given out, which tells whether a match that begins in what was given out follows one.
    char m_before_released { 0 };
    std::uint64_t m_last_backslash { kNowhere };
    // Disjoint stretches [first, second) of the stream to replace, in order, none before `m_released`.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_marked;
    // Where a replacement given out may go on, and whether the stretch that begins there does: it holds bytes that
    // replacement stood for.
    std::uint64_t m_continued_at { kNowhere };
    bool m_continuing { false };
};

}
