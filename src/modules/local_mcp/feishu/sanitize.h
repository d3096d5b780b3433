#pragma once
// Redaction of texts that come from outside programs (error details, standard-error lines, audit reasons).

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::local_mcp::feishu {

// The text's words with credentials and personal identifiers (values after "token=" and the like, bearer
// tokens, Feishu user and chat ids, long opaque words, URL queries, home-directory paths: the running user's
// home, /root and the usual places of homes) replaced by "[redacted]", joined by single spaces; beyond 180
// characters the first 180, trailing white space removed, and "...". Nothing when no word remains.
std::optional<std::string> sanitize_detail(std::string_view text);

// `text` with every occurrence of `secret` replaced by `replacement`, where each run of separators inside the
// secret (the white space and control characters that `sanitize_detail` splits words on) matches any run of
// separators in the text: a secret printed with other spacing would otherwise come out whole once the words are
// joined again. Separators around the secret are ignored; a secret without words replaces nothing.
std::string redact_secret(std::string_view text, std::string_view secret, std::string_view replacement);

// The length of the longest end of `text` that is a proper beginning of `secret` under the same spacing rule
// (a cut line that stops inside a secret); 0 when there is none.
std::size_t secret_beginning_at_end(std::string_view text, std::string_view secret);

}
