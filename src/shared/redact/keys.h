#pragma once
// The keys whose values are secrets: where a key's value begins, however its = is spaced or encoded, and what stands
// before a value.

#include "shared/redact/marks.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrin::shared::redact::value_ends {

// Where a secret key's value begins, and how many times the = before it was percent-encoded: 0 where it was not, 1
// for %3D, 2 for %253D, as a URL inside a URL writes it, and so on.
struct ValueStart {
    std::size_t index;
    std::size_t encodings;
    // Where the value ends at least, whatever its first characters: past the string whose length var_dump writes
    // before it (string(17) "…"), with the quotes it holds as they are; 0 where nothing says.
    std::size_t least_end { 0 };
};

// The values of one key: its own, and for a key glued to a => that ends its line, which keeps the empty value it
// always had there, the one its writer put on the next line (Ruby's :token=> that breaks a long entry).
struct KeyValues {
    ValueStart value;
    std::optional<ValueStart> next_line {};
};

// Where the values of the secret key that starts at `index` begin; none when no key starts there. Configuration files
// put white space around the =, and the value begins after it: the white space stays text. Spaced out, == and => are
// a comparison and an arrow; written close, what follows the = is the value whatever it is. Only where a name's
// letters end is white space looked at, so a long run of it is passed once whatever follows it.
std::optional<KeyValues> value_starts_at(std::string_view text, std::size_t index);

// Whether the value at `start` is the one on the line of the => after the name that ends at `name_end`, closed by a
// bracket (print_r's [password] => and [password:protected] =>), its visibility, a quote or none before the bracket.
bool after_bracketed_arrow(std::string_view text, std::size_t name_end, std::size_t start);

// Whether a secret key's value begins right at `index`, where no white space stands.
bool follows_key(std::string_view text, std::size_t index);

// The text up to the end of the name of the key whose value starts at `start`, with white space around its = or
// none; empty when no = stands before `start`.
std::string_view key_name_before(Scan& scan, std::size_t start);

// Whether `key` ends in `name`, written in lower case (proxy_authorization, Set-Cookie), in any case.
constexpr bool ends_in(std::string_view key, std::string_view name)
{
    return key.size() >= name.size() && starts_with_ignoring_case(key.substr(key.size() - name.size()), name);
}

}
