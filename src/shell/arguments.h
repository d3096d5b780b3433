#pragma once
// The common argument reader: how a command's inputs are produced from a call, in the order the command lists
// them (the application handle, then managed states, then named arguments).
//
// Inputs (what a command row lists):
//   inputs::app()                     the application handle; the body takes `AppHandle&`
//   inputs::state<T>("TypeName")      a managed state; the body takes `std::shared_ptr<T>`
//   args::text("key"), args::optional_u64("key"), ...   a named argument read from the JSON payload
//   args::named("key", reader)        a named argument with any value reader (requests, enumerations, lists)
//
// Value readers decode one JSON value that is present; their error message is the decoding detail that the
// rejection text carries. A reader is any type with `using Value`, `ErrorOr<Value> read(Json const&) const` and
// `std::string describe() const` (the type word shown in command descriptions); optional readers (missing or
// null means absent) declare `static constexpr bool kOptional = true`. Modules with special forms (say, a record
// that may also arrive as an array) write their own reader and may delegate to `readers::request`.
//
// Failures: a missing required argument, a mismatch, or a raw byte payload reject the call with
// texts::invalid_argument (the missing case carries texts::missing_argument as its detail); a payload that is
// JSON but not an object counts as an object without keys; keys that no input names are ignored.

#include "shell/app_handle.h"
#include "shell/call.h"
#include "shell/texts.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrin::shell {

using Json = nlohmann::json;

// The call an input is read from.
struct ReadContext {
    std::string_view command;
    Payload const& payload;
    AppHandle& app;
};

// One input of a command as data, for listing and checking the command table.
struct InputDescription {
    enum class Source { App, State, Argument };
    Source source;
    std::string key;  // the argument key, or the state's type name; empty for the handle
    std::string type; // the argument's type word ("text?", "u64?", "ApplicationStoreInstallRequest", ...)

    // "app", "state DaemonState" or "key: type".
    std::string to_string() const;
    bool operator==(InputDescription const&) const = default;
};

// Whether a request object refuses keys that are not among its fields.
enum class UnknownKeys { Ignore, Refuse };

template<typename Reader>
constexpr bool is_optional_reader = [] {
    if constexpr (requires { Reader::kOptional; })
        return bool(Reader::kOptional);
    else
        return false;
}();

namespace readers {

struct Text {
    using Value = std::string;
    ErrorOr<Value> read(Json const&) const;
    std::string describe() const { return "text"; }
};

struct Boolean {
    using Value = bool;
    ErrorOr<Value> read(Json const&) const;
    std::string describe() const { return "bool"; }
};

// A JSON number without sign or fraction that fits 64 bits.
struct U64 {
    using Value = std::uint64_t;
    ErrorOr<Value> read(Json const&) const;
    std::string describe() const { return "u64"; }
};

struct Path {
    using Value = std::filesystem::path;
    ErrorOr<Value> read(Json const&) const;
    std::string describe() const { return "path"; }
};

// Any form shared::ids::parse_uuid accepts; the value is the lower-case hyphenated form.
struct Uuid {
    using Value = std::string;
    ErrorOr<Value> read(Json const&) const;
    std::string describe() const { return "uuid"; }
};

// A JSON object whose values are strings, e.g. environment variables for a child; sorted by key.
struct Environment {
    using Value = std::map<std::string, std::string>;
    ErrorOr<Value> read(Json const&) const;
    std::string describe() const { return "env"; }
};

// Any JSON value, null included, passed on unchanged.
struct AnyJson {
    using Value = Json;
    ErrorOr<Value> read(Json const& value) const { return value; }
    std::string describe() const { return "json"; }
};

namespace detail {
std::string found(Json const&);
std::string element_failure(std::size_t index, std::string_view detail);
std::string missing_field(std::string_view key);
std::string field_failure(std::string_view key, std::string_view detail);
std::string unknown_field(std::string_view key, std::vector<std::string_view> const& known);
std::string unknown_value(std::string_view value, std::vector<std::string_view> const& known);
}

template<typename Inner>
struct Optional {
    using Value = std::optional<typename Inner::Value>;
    static constexpr bool kOptional = true;
    Inner inner;

    ErrorOr<Value> read(Json const& value) const
    {
        if (value.is_null())
            return Value {};
        auto decoded = TRY(inner.read(value));
        return Value { std::move(decoded) };
    }
    std::string describe() const { return inner.describe() + "?"; }
};

template<typename Element>
struct List {
    using Value = std::vector<typename Element::Value>;
    Element element;
    std::string word;

    ErrorOr<Value> read(Json const& value) const
    {
        if (!value.is_array())
            return Error::from_message("expected an array, found " + detail::found(value));
        Value result;
        result.reserve(value.size());
        for (std::size_t index = 0; index < value.size(); ++index) {
            auto decoded = element.read(value[index]);
            if (!decoded)
                return Error::from_message(detail::element_failure(index, decoded.error().message));
            result.push_back(std::move(*decoded));
        }
        return result;
    }
    std::string describe() const { return word; }
};

// A JSON string naming one value of an enumeration; `name` is the type's name.
template<typename E>
struct Enumeration {
    using Value = E;
    std::string name;
    std::vector<std::pair<std::string, E>> values;

    ErrorOr<Value> read(Json const& value) const
    {
        if (!value.is_string())
            return Error::from_message("expected a string, found " + detail::found(value));
        auto const& text = value.get_ref<std::string const&>();
        for (auto const& [spelling, member] : values) {
            if (spelling == text)
                return member;
        }
        std::vector<std::string_view> known;
        for (auto const& [spelling, member] : values)
            known.push_back(spelling);
        return Error::from_message(detail::unknown_value(text, known));
    }
    std::string describe() const { return name; }
};

// One field of a request object: its camelCase key, the member it fills, and the member's reader.
template<typename Record, typename Member, typename Reader>
struct Field {
    std::string key;
    Member Record::*member;
    Reader reader;
};

// A JSON object decoded field by field into a default-constructed `Record`.
template<typename Record, typename... Fields>
struct Request {
    using Value = Record;
    std::string name;
    UnknownKeys unknown_keys;
    std::tuple<Fields...> fields;

    ErrorOr<Value> read(Json const& value) const
    {
        if (!value.is_object())
            return Error::from_message("expected an object, found " + detail::found(value));
        if (unknown_keys == UnknownKeys::Refuse) {
            auto known = keys();
            for (auto const& item : value.items()) {
                if (std::find(known.begin(), known.end(), item.key()) == known.end())
                    return Error::from_message(detail::unknown_field(item.key(), known));
            }
        }
        Record record {};
        std::optional<Error> failure;
        std::apply([&](auto const&... field) { static_cast<void>((read_field(value, field, record, failure) && ...)); }, fields);
        if (failure)
            return *failure;
        return record;
    }
    std::string describe() const
    {
        return unknown_keys == UnknownKeys::Refuse ? name + " (refuses unknown keys)" : name;
    }

private:
    std::vector<std::string_view> keys() const
    {
        return std::apply([](auto const&... field) { return std::vector<std::string_view> { field.key... }; }, fields);
    }

    template<typename Member, typename Reader>
    static bool read_field(Json const& object, Field<Record, Member, Reader> const& field, Record& record, std::optional<Error>& failure)
    {
        auto found = object.find(field.key);
        if (found == object.end()) {
            if constexpr (is_optional_reader<Reader>)
                return true;
            failure = Error::from_message(detail::missing_field(field.key));
            return false;
        }
        auto decoded = field.reader.read(*found);
        if (!decoded) {
            failure = Error::from_message(detail::field_failure(field.key, decoded.error().message));
            return false;
        }
        record.*field.member = std::move(*decoded);
        return true;
    }
};

inline Text text() { return {}; }
inline Boolean boolean() { return {}; }
inline U64 u64() { return {}; }
inline Path path() { return {}; }
inline Uuid uuid() { return {}; }
inline Environment env() { return {}; }
inline AnyJson json() { return {}; }
inline List<Text> texts() { return { {}, "texts" }; }

template<typename Inner>
Optional<Inner> optional(Inner inner)
{
    return { std::move(inner) };
}

template<typename Element>
List<Element> list(Element element)
{
    auto word = element.describe() + "[]";
    return { std::move(element), std::move(word) };
}

template<typename E>
Enumeration<E> enumeration(std::string name, std::vector<std::pair<std::string, E>> values)
{
    return { std::move(name), std::move(values) };
}

template<typename Record, typename Member, typename Reader>
Field<Record, Member, Reader> field(std::string key, Member Record::*member, Reader reader)
{
    return { std::move(key), member, std::move(reader) };
}

template<typename Record, typename... Fields>
Request<Record, Fields...> request(std::string name, UnknownKeys unknown_keys, Fields... fields)
{
    return { std::move(name), unknown_keys, std::tuple<Fields...> { std::move(fields)... } };
}

// A request object that may also arrive as the array of its values in field order, all of them present.
template<typename Request>
struct ObjectOrArray {
    using Value = typename Request::Value;
    Request object;

    ErrorOr<Value> read(Json const& value) const
    {
        if (!value.is_array())
            return object.read(value);
        auto keys = std::apply([](auto const&... field) { return std::vector<std::string> { field.key... }; }, object.fields);
        if (value.size() != keys.size())
            return Error::from_message("invalid length " + std::to_string(value.size()) + ", expected struct " + object.name + " with "
                + std::to_string(keys.size()) + " elements");
        Json fields = Json::object();
        for (std::size_t index = 0; index < keys.size(); ++index)
            fields[keys[index]] = value[index];
        return object.read(fields);
    }
    std::string describe() const { return object.describe(); }
};

template<typename Request>
ObjectOrArray<Request> object_or_array(Request request)
{
    return { std::move(request) };
}

}

namespace detail {
// The argument's value in the payload: null when the key is missing or the payload is not an object;
// an error (the full rejection text) when the payload is raw bytes.
ErrorOr<Json const*> find_argument(ReadContext const&, std::string_view key);
}

// A named argument: its key in the payload and the reader of its value.
template<typename Reader>
struct Argument {
    using Value = typename Reader::Value;
    std::string key;
    Reader reader;

    ErrorOr<Value> read(ReadContext const& context) const
    {
        auto value = TRY(detail::find_argument(context, key));
        if (!value) {
            if constexpr (is_optional_reader<Reader>)
                return Value {};
            return Error::from_message(texts::invalid_argument(key, context.command, texts::missing_argument(key, context.command)));
        }
        auto decoded = reader.read(*value);
        if (!decoded)
            return Error::from_message(texts::invalid_argument(key, context.command, decoded.error().message));
        return std::move(*decoded);
    }
    InputDescription description() const { return { InputDescription::Source::Argument, key, reader.describe() }; }
};

// The application handle; never fails.
struct AppInput {
    using Value = std::reference_wrapper<AppHandle>;
    ErrorOr<Value> read(ReadContext const& context) const { return std::ref(context.app); }
    InputDescription description() const { return { InputDescription::Source::App, {}, {} }; }
};

// A managed state, looked up by type; `key` (its type name) is what a failure names.
template<typename T>
struct StateInput {
    using Value = std::shared_ptr<T>;
    std::string key;

    ErrorOr<Value> read(ReadContext const& context) const
    {
        if (auto state = context.app.try_state<T>())
            return state;
        return Error::from_message(texts::state_not_managed(key, context.command));
    }
    InputDescription description() const { return { InputDescription::Source::State, key, {} }; }
};

namespace inputs {
inline AppInput app() { return {}; }
template<typename T>
StateInput<T> state(std::string type_name)
{
    return { std::move(type_name) };
}
}

namespace args {
template<typename Reader>
Argument<Reader> named(std::string key, Reader reader)
{
    return { std::move(key), std::move(reader) };
}
inline auto text(std::string key) { return named(std::move(key), readers::text()); }
inline auto optional_text(std::string key) { return named(std::move(key), readers::optional(readers::text())); }
inline auto boolean(std::string key) { return named(std::move(key), readers::boolean()); }
inline auto optional_boolean(std::string key) { return named(std::move(key), readers::optional(readers::boolean())); }
inline auto optional_u64(std::string key) { return named(std::move(key), readers::optional(readers::u64())); }
inline auto path(std::string key) { return named(std::move(key), readers::path()); }
inline auto uuid(std::string key) { return named(std::move(key), readers::uuid()); }
inline auto optional_uuid(std::string key) { return named(std::move(key), readers::optional(readers::uuid())); }
inline auto texts(std::string key) { return named(std::move(key), readers::texts()); }
inline auto optional_texts(std::string key) { return named(std::move(key), readers::optional(readers::texts())); }
inline auto optional_env(std::string key) { return named(std::move(key), readers::optional(readers::env())); }
inline auto json(std::string key) { return named(std::move(key), readers::json()); }
}

}
