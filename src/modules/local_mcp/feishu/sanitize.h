#pragma once
// Redaction of texts that come from outside programs (error details, standard-error lines, audit reasons).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::local_mcp::feishu {

// The text's words with credentials and personal identifiers (values after "token=" and the like, bearer
// tokens, Feishu user and chat ids, long opaque words, URL queries, home-directory paths: the running user's
// home, /root and the usual places of homes) replaced by "[redacted]", joined by single spaces; beyond 180
// characters the first 180, trailing white space removed, and "...". Nothing when no word remains.
std::optional<std::string> sanitize_detail(std::string_view text);

}
