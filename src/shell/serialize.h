#pragma once
// Turning a command's result or error into the JSON text of its answer.
// Records that give `to_json(nlohmann::ordered_json&, T const&)` keep their field order; others go through
// nlohmann::json (keys sorted). An absent optional is null. An `Error` is answered as its message, one JSON
// string; any other error type (a structured error object) is serialized like a result.

#include "shared/error.h"
#include "shared/json.h"
#include "shell/call.h"

#include <expected>
#include <optional>
#include <string>
#include <type_traits>

namespace kestrin::shell {

namespace detail {
template<typename T>
constexpr bool is_std_optional = false;
template<typename T>
constexpr bool is_std_optional<std::optional<T>> = true;

template<typename R>
struct ExpectedTraits : std::false_type { };
template<typename T, typename E>
struct ExpectedTraits<std::expected<T, E>> : std::true_type { };
template<typename T, typename E>
struct ExpectedTraits<ErrorOr<T, E>> : std::true_type { };
}

template<typename R>
constexpr bool is_expected = detail::ExpectedTraits<std::remove_cvref_t<R>>::value;

template<typename T>
std::string to_json_text(T const& value)
{
    using shared::json::dump_compact;
    if constexpr (detail::is_std_optional<T>)
        return value ? to_json_text(*value) : std::string("null");
    else if constexpr (std::is_same_v<T, shared::json::Json> || std::is_same_v<T, shared::json::OrderedJson>)
        return dump_compact(value);
    else if constexpr (std::is_constructible_v<shared::json::OrderedJson, T const&>)
        return dump_compact(shared::json::OrderedJson(value));
    else
        return dump_compact(shared::json::Json(value));
}

template<typename E>
std::string error_to_json_text(E const& error)
{
    if constexpr (std::is_same_v<E, Error>)
        return to_json_text(error.message);
    else
        return to_json_text(error);
}

// A body's outcome as a reply: an expected value resolves (void as null), its error rejects; any other value
// resolves.
template<typename R>
Reply to_reply(R const& result)
{
    if constexpr (is_expected<R>) {
        if (!result.has_value())
            return { Outcome::Rejected, error_to_json_text(result.error()) };
        if constexpr (std::is_void_v<typename R::value_type>)
            return { Outcome::Resolved, "null" };
        else
            return { Outcome::Resolved, to_json_text(*result) };
    } else {
        return { Outcome::Resolved, to_json_text(result) };
    }
}

inline Reply resolved_null() { return { Outcome::Resolved, "null" }; }
// A rejection with one message text.
inline Reply rejected_text(std::string const& message) { return { Outcome::Rejected, to_json_text(message) }; }

}
