#pragma once
// Redaction of texts that come from outside programs (error details, standard-error lines, audit reasons).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::feishu {

// The text's words with credentials and personal identifiers (values after "token=" and the like, bearer
// tokens, Feishu user and chat ids, long opaque words, URL queries, home-directory paths: the running user's
// home, /root and the usual places of homes) replaced by "[redacted]", joined by single spaces; beyond 180
// characters the first 180, trailing white space removed, and "...". Nothing when no word remains.
std::optional<std::string> sanitize_detail(std::string_view text);

// Known secrets (the values a child was started with) replaced on a byte stream, wherever the stream's reader
// breaks its lines: each run of separators inside a secret (the white space and control characters that
// `sanitize_detail` splits words on, line feeds included) matches any run of up to 1024 bytes of separators in the
// stream, since a secret printed with other spacing would otherwise come out whole once the words are joined
// again. Secrets are replaced in list order, each on the output of the ones before. Bytes that may still turn
// out to begin a secret are held back until the stream shows whether they do; at the end of the stream a held
// beginning that holds whole words of the secret is replaced too. A secret without words replaces nothing.
class SecretRedactor {
public:
    enum class Kind { Text, Replacement };
    // A part of the output: bytes as they came, or the replacement of one secret (never to be cut).
    struct Piece {
        Kind kind { Kind::Text };
        std::string text;
        bool operator==(Piece const&) const = default;
    };

    SecretRedactor(std::vector<std::string> secrets, std::string replacement);
    SecretRedactor(SecretRedactor&&) noexcept;
    SecretRedactor& operator=(SecretRedactor&&) noexcept;
    ~SecretRedactor();

    // The output that the bytes so far decide, in order.
    std::vector<Piece> feed(std::string_view bytes);
    // The rest of the output at the end of the stream; the redactor is then ready for a new stream.
    std::vector<Piece> finish();

    class Stage;

private:
    std::vector<Stage> m_stages;
};

// `text` as one whole stream through a `SecretRedactor`.
std::string redact_secrets(std::string_view text, std::vector<std::string> const& secrets, std::string_view replacement);

// The length of the longest end of `text` that is a proper beginning of `secret` under the same spacing rule
// (a cut line that stops inside a secret, or inside a separator of one); 0 when there is none.
std::size_t secret_beginning_at_end(std::string_view text, std::string_view secret);
}
