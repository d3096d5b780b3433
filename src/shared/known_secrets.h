#pragma once
// Known secrets (the values a child process was started with) hidden in what the child prints.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shared::redact {

// A line or word of a secret this long is a secret of its own; shorter ones would match ordinary text.
inline constexpr std::size_t kMinSecretUnitBytes = 12;
// At most this many bytes are held back waiting to see whether they belong to a secret.
inline constexpr std::size_t kMaxHeldSecretBytes = 64 * 1024;
// Escapes are read down to this many levels of JSON strings (a line feed escaped at the deepest is 64 backslashes
// and `n`).
inline constexpr std::size_t kMaxEscapeDepth = 7;
// Percent readings under way at once, and readings from a letter an escape took on one level.
inline constexpr std::size_t kMaxPercentReadings = 32;
inline constexpr std::size_t kMaxLetterReadings = 4;

// The secrets of one child, made once into what every redaction of its output reads with: building it takes time
// in proportion to the secrets' length, reading with it none.
// - What is replaced: a whole secret, and each line of a secret of several lines and each word of a secret of
//   several words that the secret holds in at least `kMinSecretUnitBytes` bytes (separators as they are), wherever
//   it stands and however the stream spells it.
// - Spellings: a secret as it is, and with its own escapes read (a JSON credential's `\n` splits its lines). A
//   secret is matched without separators at its ends, unless what is left is shorter than `kMinSecretUnitBytes`:
//   it then matches only with separators where it has them, spanning at least as many characters of the reading it
//   is found in as it has. Where a secret's match does not meet that, a shorter secret that ends at the same place
//   (the same value without the separators) still matches.
// - Spacing: each run of separators (white space and control characters) inside a secret matches any run of up to
//   1024 bytes of separators in the stream, line feeds and CRLF included. The stream's line feeds in the run a
//   match begins with are not replaced, nor the separators written as they are after the last of them, whatever
//   the value's first bytes are read as: the line before stays a line, and the spacing before a value (or a
//   value's own, printed as it is) stays text. Separators of that run read from escapes (`\n`, `%20`, `+`) are
//   replaced with the value, as its own first ones may be written so; which of them are the text's is not told
//   (JSON text's escaped line feed right before a value that begins with a tab is replaced with it).
// - Percent escapes: the stream is also read with `%XX` (digits in either case) as its byte, as URLs and form
//   bodies write them, any of a secret's bytes escaped and the rest as they are; each `+` is read as written or as
//   a space, whichever a match goes on with (URL writers leave it, form encoders write a space so). A `%` before
//   a secret's own escapes (a stray one, or one whose escape would begin another secret) is also read as text, and
//   a `%` that a byte other than a hex digit follows is text alone. At most `kMaxPercentReadings` such readings
//   are under way at once; one ends where another holds its match under way from bytes as early (what it would
//   find is missed only where that other's run of separators outgrows its bound first). Text that needs more
//   (values made to share words up to a `+` and stray escapes, or of many words of `+` alone between long runs of
//   spaces, also as a form encoder writes them) may show a value. Readings are found alike only while the match
//   under way is at most 64 symbols deep, so a form-encoded value (spaces as `+`, its `+` as `%2B`) shows from
//   its first long run of spaces before a word of `+` alone on where more than about 60 bytes of it come before
//   that run and the runs are long: 33 spaces or more before its only such word, or 10 or more before one that
//   another follows (`correct-horse-battery-staple-` three times, 12 spaces, `+`, 8 spaces, `+ end`); of it only
//   its words of `kMinSecretUnitBytes` or more are hidden then. The readings under way are compared with each
//   other at every byte, at most `kMaxPercentReadings` squared times 64 symbols: with a value of many words of `+`
//   alone between runs of spaces known, text of long runs of `+` costs about 8 s of processor time per MiB, some
//   600 times the same text without such a value (bench/known_secrets_bench), a reader's time while such a server
//   writes.
// - Base64: runs of base64 characters (either alphabet) are also read decoded, with groups starting at each of the
//   four characters a group may start at, so a secret encoded inside a longer string at any alignment matches; a
//   match there is at least 5 bytes, and is replaced with the characters that also hold bits of the bytes around
//   it.
// - Escapes: the stream is read as it is and with the escapes of one, two, up to `kMaxEscapeDepth` levels of JSON
//   strings read, each level the way JSON reads it: `\\` is a backslash, `\"` and `\/` the character, `\n`,
//   `\r`, `\t`, `\b` and `\f` a separator, `\uXXXX` (digits in either case; a surrogate pair: two such) the
//   character in UTF-8, and a backslash before anything else stays. A match in any reading counts. Where a
//   backslash of the text stands before a secret escaped one level deeper, it takes the secret's first letter
//   into an escape (`\n`, `\t`, `\u00e9`) at every level; each level therefore also reads on from such a letter (and
//   the digits after a `u`, each where it stands) as the start of text, as long as a match under way holds it (at
//   most `kMaxLetterReadings` at once on a level). A
//   secret that begins with a backslash may lose that backslash to one of the text the same way, or be printed
//   without it (`echo`): it is also matched without it (its own escapes read or not, and one that begins with an
//   escaped backslash also without that), wherever what is left holds `kMinSecretUnitBytes` bytes, and where it
//   holds fewer, where a backslash of the stream stands right before the match or where it begins (after the
//   text's separators before a value's own first one).
// - Not read, by design: a secret folded by a logger at its width, `\x`-, `\u{…}`- or shell-quoted, with colour codes
//   inside, as HTML entities, upper-cased, escaped more than `kMaxEscapeDepth` levels deep, base64 wrapped at 64 or 76
//   columns (PEM, MIME), percent-encoded twice (`%252F`) or as `escape()` writes Latin-1 (`%XX` of a character above
//   U+007F), two spellings combined (base64 inside JSON escapes, base64 percent-encoded), a secret's own `%XX` left as
//   it is by a writer that keeps `%` and escapes other bytes of it (the percent reading reads that `%XX` as its byte,
//   the plain one the other escapes as they stand), the base64 of a 4-byte secret (four or five characters, which other
//   base64 holds by chance), and the base64 of a 5-7-byte secret that holds a separator of several bytes (a no-break
//   space, an ideographic space).
class KnownSecrets {
public:
    // Secrets without a word replace nothing.
    explicit KnownSecrets(std::vector<std::string> const& secrets);
    KnownSecrets(KnownSecrets const&) = delete;
    KnownSecrets& operator=(KnownSecrets const&) = delete;
    ~KnownSecrets();

    // What matching reads: known only where it is built and read.
    struct Automaton;

private:
    friend class KnownSecretRedactor;

    std::unique_ptr<Automaton const> m_automaton;
};

// Replaces known secrets on a byte stream in one pass over all of them, linear in the input, wherever the
// stream's reader breaks it. Overlapping matches are replaced as their union by one replacement.
// Bytes that may still belong to a match are held back until the stream shows whether they do; at most
// `kMaxHeldSecretBytes` plus the last bytes fed. Where it must decide before that, no byte of a match still under
// way leaves as text:
// - past `kMaxHeldSecretBytes` held, an escape begun before the bound is read as it stands (at depth, a few
//   escapes may spell many bytes), what lies before the matches under way is decided, and a match under way
//   longer than the bound is replaced from its start (and, as it goes on, by the same replacement);
// - `release` gives out finished lines, but of the lines a match under way holds only the first, and that only
//   where it ends with a completed match's replacement right before its line feed: the line feed is given out
//   with the replacement, which the rest of the match goes on should it complete (its other lines would read
//   otherwise as it completes or not, and wait);
// - `finish` (the end of the stream, or a close) decides everything: a match that never completed is text.
class KnownSecretRedactor {
public:
    enum class Kind { Text, Replacement };
    // A part of the output: bytes as they came, or one replacement (never to be cut). A replacement also says
    // whether the bytes it stands for hold a line feed; where a replacement given out earlier goes on over one, a
    // replacement without text says so.
    struct Piece {
        Kind kind { Kind::Text };
        std::string text;
        bool line_feed { false };
        bool operator==(Piece const&) const = default;
    };

    KnownSecretRedactor(std::shared_ptr<KnownSecrets const>, std::string replacement);
    KnownSecretRedactor(std::vector<std::string> const& secrets, std::string replacement);
    KnownSecretRedactor(KnownSecretRedactor&&) noexcept;
    KnownSecretRedactor& operator=(KnownSecretRedactor&&) noexcept;
    ~KnownSecretRedactor();

    // The output that the bytes so far decide, in order.
    std::vector<Piece> feed(std::string_view bytes);
    // For a stream that has gone quiet: what is held up to the last line feed, decided as it stands, except from
    // the first line holding a byte of a match under way that no completed match covers; what follows stays held.
    std::vector<Piece> release();
    // The rest of the output at the end of the stream; the redactor is then ready for a new stream.
    std::vector<Piece> finish();
    // How many bytes are held back.
    std::size_t held() const;

private:
    struct Scan;

    std::shared_ptr<KnownSecrets const> m_secrets;
    std::string m_replacement;
    std::unique_ptr<Scan> m_scan;
};

// `text` as one whole stream through a `KnownSecretRedactor`.
std::string redact_known_secrets(std::string_view text, KnownSecrets const&, std::string_view replacement);

}
