#pragma once
// JSON conventions: `Json` (keys sorted) for generic objects, `OrderedJson` where field order is fixed.
// Dumps replace invalid UTF-8 instead of throwing; pretty files use two spaces and end with a line feed.
// Every reader that builds a document refuses one nested deeper than `kNestingLimit` unless its caller asks for
// more by name: the values are later copied, compared and written recursively, and a deep one would exhaust the stack.

#include "shared/error.h"

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::shared::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class DuplicateKeys { Allow, Refuse };

// How many levels of arrays and objects a document may nest: far above any tool schema, catalogue or record.
inline constexpr std::size_t kNestingLimit = 128;

// The readers' error codes: text that is not JSON (or holds a key `Refuse` refuses), and a sound document that nests
// deeper than the reader builds. A reader that must still look at such a document tells the two apart by them.
inline constexpr std::string_view kInvalidJson = "invalid_json";
inline constexpr std::string_view kNestedTooDeep = "json_nested_too_deep";

// One complete document; trailing non-space text is an error, and so is a NUL byte anywhere ("parse error at line
// L, column C: NUL byte", placed as the parser places its own errors). With `Refuse`, a key repeated in one
// object fails.
// Arrays and objects nested deeper than `kNestingLimit` levels fail with "nesting is deeper than 128 levels" and the
// code `kNestedTooDeep` when the whole text is sound JSON: past the limit the text is still read to its end,
// without building anything, so a fault anywhere in it is `kInvalidJson`.
// Other error messages are the parser's own text (or "duplicate key \"k\"").
ErrorOr<Json> parse(std::string_view text, DuplicateKeys = DuplicateKeys::Allow);
// The same with another nesting limit, for the rare reader whose peer legitimately nests deeper.
ErrorOr<Json> parse_nested_at_most(std::string_view text, std::size_t max_depth);
ErrorOr<OrderedJson> parse_ordered(std::string_view text, DuplicateKeys = DuplicateKeys::Allow);
// Only the members of the top-level object named in `names` (the last of a repeated one), for a document `parse`
// found too deep whose top level still matters: everything else is read without being built. A document that is no
// object has no members. The errors of `parse`; a named member that is itself nested too deep is `kNestedTooDeep`.
ErrorOr<Json> parse_members(std::string_view text, std::initializer_list<std::string_view> names);

// How `text` begins, as a streaming reader sees it: with a complete value (`end` is the offset just past it, a
// leading byte-order mark included), with a value the text cuts short, or with something that is not JSON.
// Only the first value is read; what follows it is not looked at. Nothing is built, so any depth is measured
// (a framing reader then hands the value to `parse`, which refuses what nests too deep).
struct LeadingValue {
    enum class Kind { Complete, Incomplete, Invalid };
    Kind kind { Kind::Invalid };
    std::size_t end { 0 };
};
LeadingValue read_leading_value(std::string_view text);

// Reading one member of a value that came from outside, whatever its shape: a value that is no object has no members.
// The member `key`, or null (no pointer) when there is none.
Json const* find_member(Json const& value, std::string_view key);
// The member `key`, or a null value when there is none.
Json const& member_or_null(Json const& value, std::string_view key);
// The text of the member `key` when it is a string; nothing otherwise.
std::optional<std::string_view> string_member(Json const& value, std::string_view key);

std::string dump_compact(Json const&);
std::string dump_compact(OrderedJson const&);
// Two-space indentation followed by one line feed. Containers deeper than `kPrettyDepth` levels are written
// compactly on their parent's line, so the indentation of a deep document cannot grow with the square of its depth.
// Tool schemas generated from API descriptions nest well past 16 levels, and a person reads them in these files.
inline constexpr std::size_t kPrettyDepth = 64;
std::string dump_pretty(Json const&);
std::string dump_pretty(OrderedJson const&);

}
