#pragma once
// Known secrets (the values a child process was started with) hidden in what the child prints.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shared::redact {

// Replaces known secrets on a byte stream in one pass over all of them, linear in the input, wherever the
// stream's reader breaks it. What counts as a secret's spelling:
// - its words, split at separators (white space and control characters); each run of separators inside the
//   secret matches any run of up to 1024 bytes of separators in the stream, line feeds and CRLF included;
// - its JSON-escaped form: in the stream `\n`, `\r` and `\t` are separators and `\"`, `\\` and `\/` the character
//   they stand for; a secret holding backslashes also matches when printed as it is.
// Overlapping matches are replaced as their union by one replacement. A match that breaks off after a whole word
// of the secret (a whole line, for a secret of several lines) was printed replaces everything of the secret that
// was printed; so does the end of the stream, or `release`, after a secret's whole word. A part of a first word
// alone is left, being too likely ordinary text. Bytes that may still belong to a match are held back until the
// stream shows whether they do, or until `release`.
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
    // Everything held, decided as at the end of the stream; later bytes that go on with a secret are still
    // replaced. For a stream that has gone quiet.
    std::vector<Piece> release();
    // The rest of the output at the end of the stream; the redactor is then ready for a new stream.
    std::vector<Piece> finish();
    // Whether bytes are held back.
    bool holding() const;

    // The length of the longest end of `text` that is a proper beginning of a secret's spelling (an unfinished
    // character or escape at the very end included); 0 when there is none.
    std::size_t beginning_at_end(std::string_view text) const;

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
