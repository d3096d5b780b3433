#pragma once
// JSON conventions: `Json` (keys sorted) for generic objects, `OrderedJson` where field order is fixed.
// Dumps replace invalid UTF-8 instead of throwing; pretty files use two spaces and end with a line feed.

#include "shared/error.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrin::shared::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class DuplicateKeys { Allow, Refuse };

// One complete document; trailing non-space text is an error. With `Refuse`, a key repeated in one object fails.
// Error messages are the parser's own text (or "duplicate key \"k\"").
ErrorOr<Json> parse(std::string_view text, DuplicateKeys = DuplicateKeys::Allow);
// The same, refusing arrays and objects nested deeper than `max_depth` levels ("nesting is deeper than N levels"),
// for documents from peers whose values are later serialised recursively.
ErrorOr<Json> parse_nested_at_most(std::string_view text, std::size_t max_depth);
ErrorOr<OrderedJson> parse_ordered(std::string_view text, DuplicateKeys = DuplicateKeys::Allow);

std::string dump_compact(Json const&);
std::string dump_compact(OrderedJson const&);
// Two-space indentation followed by one line feed.
std::string dump_pretty(Json const&);
std::string dump_pretty(OrderedJson const&);

}
