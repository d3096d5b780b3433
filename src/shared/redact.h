#pragma once
// Redaction of details taken from outside tools before they are shown.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::shared::redact {

// Values after "token=", "secret=", "password=", "authorization=" and "cookie=" (any case) become "[redacted]":
// a bare value up to white space or one of & , ; " ', a quoted one with its quotes up to the closing quote (a
// backslash escapes the next character; never closed: to the end). The result is cut to `limit` characters
// followed by "..." when longer.
std::string redact_detail(std::string_view detail, std::size_t limit = 600);

}
