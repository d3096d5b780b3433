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

// Replaces known secrets on a byte stream in one pass over all of them, linear in the input, wherever the
// stream's reader breaks it.
// - What is replaced: a whole secret, and each line of a secret of several lines and each word of a secret of
//   several words that is at least `kMinSecretUnitBytes` long, wherever it stands.
// - Spacing: each run of separators (white space and control characters) inside a secret matches any run of up
//   to 1024 bytes of separators in the stream, line feeds and CRLF included.
// - Escapes: the stream is read twice, once as it is and once with escapes read: a run of backslashes before
//   `n`, `r` or `t` is a separator, before `"` or `/` that character, before `u` and four hex digits (a surrogate
//   pair: two such) that character in UTF-8, and before anything else one backslash. So a secret logged as JSON,
//   or as JSON inside a JSON string, matches, and a secret next to a backslash still matches as printed. A
//   secret is split into lines the second way too (a JSON credential's `\n` escapes split its lines).
// Overlapping matches are replaced as their union by one replacement. Bytes that may still belong to a match
// are held back until the stream shows whether they do, up to `kMaxHeldSecretBytes`; past that, and for what
// `release` lets go of, they are decided as they stand: what belongs to a match is replaced, the rest is text,
// and a match going on later is replaced from there on.
class KnownSecretRedactor {
public:
    enum class Kind { Text, Replacement };
    // A part of the output: bytes as they came, or one replacement (never to be cut).
    struct Piece {
        Kind kind { Kind::Text };
        std::string text;
        bool operator==(Piece const&) const = default;
    };

    // Secrets without a word replace nothing.
    KnownSecretRedactor(std::vector<std::string> const& secrets, std::string replacement);
    KnownSecretRedactor(KnownSecretRedactor&&) noexcept;
    KnownSecretRedactor& operator=(KnownSecretRedactor&&) noexcept;
    ~KnownSecretRedactor();

    // The output that the bytes so far decide, in order.
    std::vector<Piece> feed(std::string_view bytes);
    // What is held up to the last line feed, decided as it stands; the bytes after it stay held. For a stream
    // that has gone quiet: a finished line is not held for a secret that may go on after it.
    std::vector<Piece> release();
    // The rest of the output at the end of the stream; the redactor is then ready for a new stream.
    std::vector<Piece> finish();
    // How many bytes are held back.
    std::size_t held() const;

private:
    struct Automaton;
    struct Scan;

    std::shared_ptr<Automaton const> m_automaton;
    std::string m_replacement;
    std::unique_ptr<Scan> m_scan;
};

// `text` as one whole stream through a `KnownSecretRedactor`.
std::string redact_known_secrets(std::string_view text, std::vector<std::string> const& secrets, std::string_view replacement);

}
