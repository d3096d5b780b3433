#include "shared/redact/keys.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace kestrin::shared::redact::value_ends {

namespace {

constexpr std::array<std::string_view, 5> kSecretKeys { "token", "secret", "password", "authorization", "cookie" };

// The size of the secret key's name that starts at `index`; 0 when none does.
std::size_t name_length_at(std::string_view text, std::size_t index)
{
    auto const rest = text.substr(index);
    auto const key = std::ranges::find_if(kSecretKeys, [&](auto key) { return starts_with_ignoring_case(rest, key); });
    return key == kSecretKeys.end() ? 0 : key->size();
}

// Whether a secret key's name ends right before `index`.
bool follows_name(std::string_view text, std::size_t index)
{
    return std::ranges::any_of(kSecretKeys, [&](std::string_view key) {
        return index >= key.size() && starts_with_ignoring_case(text.substr(index - key.size()), key);
    });
}

// Past the spaces and tabs from `from` on. Never past a line break: a key at its line's end names no value on the next.
std::size_t after_blanks(std::string_view text, std::size_t from)
{
    return std::min(text.find_first_not_of(" \t", from), text.size());
}

// Before the spaces and tabs that end right before `to`.
std::size_t before_blanks(std::string_view text, std::size_t to)
{
    auto const last = text.substr(0, to).find_last_not_of(" \t");
    return last == std::string_view::npos ? 0 : last + 1;
}

struct EncodedEquals {
    std::size_t size;
    std::size_t encodings;
};

// The percent-encoded = that `rest` starts with (%3D, either case, with a %25 before the 3D for each encoding more),
// and how many times it was encoded; none when it starts with none.
std::optional<EncodedEquals> encoded_equals(std::string_view rest)
{
    if (!rest.starts_with('%'))
        return std::nullopt;
    std::size_t size = 1;
    while (rest.substr(size).starts_with("25"))
        size += 2;
    if (!starts_with_ignoring_case(rest.substr(size), "3d"))
        return std::nullopt;
    return EncodedEquals { size + 2, (size + 1) / 2 };
}

bool is_name_quote(char c)
{
    return c == '"' || c == '\'';
}

// What PHP writes a class's name with, namespaces and all (App\Creds).
constexpr std::string_view kClassNameCharacters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_\\";

constexpr std::array<std::string_view, 2> kVisibilities { "protected", "private" };

// Where the bracket stands that ends a member's visibility, which print_r and var_dump write after its name and a
// colon: protected, private, or the class that declared a private member and private (:Creds:private, var_dump's
// :"Creds":private); none when no visibility right before a ] begins at `colon`.
std::optional<std::size_t> bracket_after_visibility(std::string_view text, std::size_t colon)
{
    auto const word_end = [&](std::size_t at) -> std::optional<std::size_t> {
        for (auto const word : kVisibilities) {
            if (text.substr(at).starts_with(word) && text.substr(at + word.size()).starts_with(']'))
                return at + word.size();
        }
        return std::nullopt;
    };
    if (colon >= text.size() || text[colon] != ':')
        return std::nullopt;
    if (auto const end = word_end(colon + 1))
        return end;
    auto const quoted = text.substr(colon + 1).starts_with('"');
    auto const class_start = colon + 1 + (quoted ? 1 : 0);
    auto const class_end = std::min(text.find_first_not_of(kClassNameCharacters, class_start), text.size());
    auto const after_class = class_end + (quoted ? 1 : 0);
    if (class_end == class_start || (quoted && !text.substr(class_end).starts_with('"')))
        return std::nullopt;
    if (!text.substr(after_class).starts_with(':'))
        return std::nullopt;
    return word_end(after_class + 1);
}

// Where a name ends right before `at`, or right before a quote there; none when no key's name does.
std::optional<std::size_t> name_end_at_or_before_quote(std::string_view text, std::size_t at)
{
    if (follows_name(text, at))
        return at;
    if (at > 0 && is_name_quote(text[at - 1]) && follows_name(text, at - 1))
        return at - 1;
    return std::nullopt;
}

// Where the name of a member ends whose visibility ends right before the bracket at `bracket`; none when no key's
// does. The colon right before the visibility word follows the name, or the class's name that follows it.
std::optional<std::size_t> name_end_before_visibility(std::string_view text, std::size_t bracket)
{
    auto const word = std::ranges::find_if(kVisibilities, [&](std::string_view word) {
        return bracket > word.size() && text.substr(bracket - word.size(), word.size()) == word
            && text[bracket - word.size() - 1] == ':';
    });
    if (word == kVisibilities.end())
        return std::nullopt;
    auto const colon = bracket - word->size() - 1;
    if (auto const name_end = name_end_at_or_before_quote(text, colon))
        return name_end;
    auto const quoted = colon > 0 && text[colon - 1] == '"';
    auto const class_end = colon - (quoted ? 1 : 0);
    auto const before_class = text.substr(0, class_end).find_last_not_of(kClassNameCharacters);
    auto const class_start = before_class == std::string_view::npos ? 0 : before_class + 1;
    if (class_start == class_end || (quoted && (class_start == 0 || text[class_start - 1] != '"')))
        return std::nullopt;
    auto const opening = class_start - (quoted ? 1 : 0);
    if (opening == 0 || text[opening - 1] != ':')
        return std::nullopt;
    return name_end_at_or_before_quote(text, opening - 1);
}

// Past what closes the name that ends at `name_end` apart from its value: a quote around it, a bracket after it or
// both (["password"]), with a member's visibility before the bracket ([password:protected], ["token":"Creds":private]);
// `name_end` when nothing does.
std::size_t past_name_close(std::string_view text, std::size_t name_end)
{
    // Most names are closed by nothing: past them at a glance.
    if (name_end == text.size() || (text[name_end] != ']' && text[name_end] != ':' && !is_name_quote(text[name_end])))
        return name_end;
    auto at = name_end;
    if (is_name_quote(text[at]))
        ++at;
    if (auto const bracket = bracket_after_visibility(text, at))
        return *bracket + 1;
    return at < text.size() && text[at] == ']' ? at + 1 : at;
}

// Where the name ends whose close ends right before `close_end`; none when no key's name does.
std::optional<std::size_t> name_end_before_close(std::string_view text, std::size_t close_end)
{
    if (close_end == 0)
        return std::nullopt;
    auto const last = close_end - 1;
    if (is_name_quote(text[last]))
        return follows_name(text, last) ? std::optional(last) : std::nullopt;
    if (text[last] != ']')
        return std::nullopt;
    if (auto const name_end = name_end_at_or_before_quote(text, last))
        return name_end;
    return name_end_before_visibility(text, last);
}

// Where the => of a hash entry whose key's name ends at `name_end` stands: right after the name (Ruby's :token=>), or
// after what closes the name, white space or none ("password"=>, 'password' =>, PHP's [password] =>, var_dump's
// ["password"]=> and ["token":"Creds":private]=>); none when no such => follows. After a bare name and white space,
// => is an arrow (token => token.trim()).
std::optional<std::size_t> hash_arrow(std::string_view text, std::size_t name_end)
{
    auto const close_end = past_name_close(text, name_end);
    auto const at = close_end > name_end ? after_blanks(text, close_end) : name_end;
    if (!text.substr(at).starts_with("=>"))
        return std::nullopt;
    return at;
}

// Where the name of the key whose => ends right before `after_arrow` ends; none when no key's does.
std::optional<std::size_t> name_end_before_arrow(std::string_view text, std::size_t after_arrow)
{
    if (after_arrow < 2 || text.substr(after_arrow - 2, 2) != "=>")
        return std::nullopt;
    auto const arrow = after_arrow - 2;
    if (follows_name(text, arrow))
        return arrow;
    return name_end_before_close(text, before_blanks(text, arrow));
}

// Where the = stands right after the bracket that closes the name that ends at `name_end`; none when none does.
std::optional<std::size_t> bracket_equals(std::string_view text, std::size_t name_end)
{
    auto const close_end = past_name_close(text, name_end);
    if (close_end == name_end || text[close_end - 1] != ']' || !text.substr(close_end).starts_with('='))
        return std::nullopt;
    return close_end;
}

// Where the name ends whose bracket stands right before the = at `equals`; none when no key's name does.
std::optional<std::size_t> name_end_before_bracket_equals(std::string_view text, std::size_t equals)
{
    if (equals == 0 || text[equals - 1] != ']')
        return std::nullopt;
    return name_end_before_close(text, equals);
}

// Where the value after the = at `equals` begins: past white space on its line. Where nothing follows on it, a key
// written close keeps the empty value it always had, a spaced one names none.
std::optional<ValueStart> value_after_equals(std::string_view text, std::size_t equals, bool spaced)
{
    auto const value = after_blanks(text, equals + 1);
    if (value < text.size() && !is_line_end(text[value]))
        return ValueStart { value, 0 };
    return spaced ? std::nullopt : std::optional(ValueStart { equals + 1, 0 });
}

// Past the digits from `at` on; none when none stands there.
std::optional<std::size_t> past_digits(std::string_view text, std::size_t at)
{
    auto const end = std::min(text.find_first_not_of("0123456789", at), text.size());
    return end > at ? std::optional(end) : std::nullopt;
}

// Where the value begins that stands at `at` or after the type var_dump writes before it (string(17) "…", int(42),
// array(2) {, object(Creds)#1 (2) {): past its ( where the value stands inside, past its count where a string or
// structure follows, the string running its length at least.
ValueStart past_dumped_type(std::string_view text, std::size_t at)
{
    auto const rest = text.substr(at);
    for (std::string_view const type : { "int(", "float(", "bool(", "enum(" }) {
        if (rest.starts_with(type))
            return { at + type.size(), 0 };
    }
    auto const past_count = [&](std::size_t from) -> std::optional<std::size_t> {
        auto const digits = past_digits(text, from);
        return digits && text.substr(*digits).starts_with(") ") ? std::optional(*digits + 2) : std::nullopt;
    };
    constexpr std::string_view kString = "string(";
    if (rest.starts_with(kString)) {
        auto const value = past_count(at + kString.size());
        if (!value || !text.substr(*value).starts_with('"'))
            return { at, 0 };
        // A length too large for a number runs past the text's end, as one longer than the text does.
        std::size_t length = text.size();
        std::from_chars(text.data() + at + kString.size(), text.data() + *value - 2, length);
        auto const after_opening = text.size() - *value - 1;
        return { *value, 0, length < after_opening ? *value + 2 + length : text.size() };
    }
    constexpr std::string_view kArray = "array(";
    if (rest.starts_with(kArray))
        return { past_count(at + kArray.size()).value_or(at), 0 };
    constexpr std::string_view kObject = "object(";
    if (!rest.starts_with(kObject))
        return { at, 0 };
    auto const class_end = std::min(text.find_first_not_of(kClassNameCharacters, at + kObject.size()), text.size());
    if (!text.substr(class_end).starts_with(")#"))
        return { at, 0 };
    auto const number = past_digits(text, class_end + 2);
    if (!number || !text.substr(*number).starts_with(" ("))
        return { at, 0 };
    return { past_count(*number + 2).value_or(at), 0 };
}

// Where a value begins on the line after the line end at `line_end`: past its indentation and a type that var_dump
// writes before it; none when that line holds only white space, or the text ends first.
std::optional<ValueStart> value_on_next_line(std::string_view text, std::size_t line_end)
{
    if (line_end == text.size())
        return std::nullopt;
    auto const next_line = text.substr(line_end).starts_with("\r\n") ? line_end + 2 : line_end + 1;
    auto const value = after_blanks(text, next_line);
    if (value == text.size() || is_line_end(text[value]))
        return std::nullopt;
    return past_dumped_type(text, value);
}

}

namespace {

// The values of the key whose name ends at `name_end`. Apart from the look for a name, which every byte of a text
// pays, so that the look stays a few instructions.
[[gnu::noinline]] std::optional<KeyValues> values_after_name(std::string_view text, std::size_t name_end)
{
    // Most keys are written close, name=value, which no other form begins with.
    if (name_end + 1 < text.size() && text[name_end] == '=' && text[name_end + 1] != '>')
        return KeyValues { *value_after_equals(text, name_end, false) };
    if (auto const encoded = encoded_equals(text.substr(name_end)))
        return KeyValues { { name_end + encoded->size, encoded->encodings } };
    if (auto const arrow = hash_arrow(text, name_end)) {
        auto const value = after_blanks(text, *arrow + 2);
        if (value < text.size() && !is_line_end(text[value]))
            return KeyValues { { value, 0 } };
        // var_dump, var_export and Ruby's pp put the value of a quoted name, or one glued to its =>, on the next line;
        // print_r gives a bare name in brackets an empty value there. A name glued to its => keeps the empty value
        // it always had beside the next line's.
        auto const on_next_line = *arrow == name_end || is_name_quote(text[name_end]);
        auto const next = on_next_line ? value_on_next_line(text, value) : std::nullopt;
        if (*arrow == name_end)
            return KeyValues { { *arrow + 2, 0 }, next };
        return next ? std::optional(KeyValues { *next }) : std::nullopt;
    }
    // An = right after the bracket names a value as => does there (bash's [password]="…" and cfg[password]='…').
    auto const value = [&](std::optional<ValueStart> start) {
        return start ? std::optional(KeyValues { *start }) : std::nullopt;
    };
    if (auto const equals = bracket_equals(text, name_end))
        return value(value_after_equals(text, *equals, false));
    auto const equals = after_blanks(text, name_end);
    if (equals == text.size() || text[equals] != '=')
        return std::nullopt;
    auto const next = equals + 1 < text.size() ? text[equals + 1] : '\0';
    if (equals > name_end && (next == '=' || next == '>'))
        return std::nullopt;
    return value(value_after_equals(text, equals, equals > name_end));
}

}

std::optional<KeyValues> value_starts_at(std::string_view text, std::size_t index)
{
    auto const length = name_length_at(text, index);
    if (length == 0)
        return std::nullopt;
    return values_after_name(text, index + length);
}

bool after_bracketed_arrow(std::string_view text, std::size_t name_end, std::size_t start)
{
    auto const before = before_blanks(text, start);
    if (before < 2 || text.substr(before - 2, 2) != "=>")
        return false;
    auto const close_end = past_name_close(text, name_end);
    if (close_end == name_end || text[close_end - 1] != ']')
        return false;
    auto const arrow = hash_arrow(text, name_end);
    return arrow && after_blanks(text, *arrow + 2) == start;
}

bool follows_key(std::string_view text, std::size_t index)
{
    auto const after_equals = before_blanks(text, index);
    if (name_end_before_arrow(text, after_equals))
        return true;
    if (after_equals == 0 || text[after_equals - 1] != '=')
        return false;
    return name_end_before_bracket_equals(text, after_equals - 1)
        || follows_name(text, before_blanks(text, after_equals - 1));
}

std::string_view key_name_before(Scan& scan, std::size_t start)
{
    auto const text = scan.text();
    auto const before = [&](std::size_t name_end) {
        scan.steps() += start - name_end;
        return text.substr(0, name_end);
    };
    if (start > 1 && text[start - 1] == '=') {
        if (auto const name_end = name_end_before_bracket_equals(text, start - 1))
            return before(*name_end);
        if (!is_space_or_tab(text[start - 2]))
            return text.substr(0, start - 1);
    }
    auto const equals = before_blanks(text, start);
    if (auto const name_end = name_end_before_arrow(text, equals))
        return before(*name_end);
    if (equals == 0 || text[equals - 1] != '=')
        return {};
    if (auto const name_end = name_end_before_bracket_equals(text, equals - 1))
        return before(*name_end);
    return before(before_blanks(text, equals - 1));
}

}
