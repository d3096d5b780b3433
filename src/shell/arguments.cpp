#include "shell/arguments.h"

#include "shared/ids.h"

#include <fmt/format.h>

namespace kestrin::shell {

std::string InputDescription::to_string() const
{
    switch (source) {
    case Source::App:
        return "app";
    case Source::State:
        return "state " + key;
    case Source::Argument:
        return key + ": " + type;
    }
    return {};
}

namespace readers {

namespace detail {

// Names the JSON kind only: values may be secrets and rejection texts travel back to the page.
std::string found(Json const& value)
{
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return "a negative number";
    if (value.is_number_float())
        return "a number with a fraction or out of range";
    return value.type_name();
}

std::string element_failure(std::size_t index, std::string_view detail) { return fmt::format("element {}: {}", index, detail); }

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string field_failure(std::string_view key, std::string_view detail) { return fmt::format("field `{}`: {}", key, detail); }

static std::string quoted_list(std::vector<std::string_view> const& known)
{
    std::string list;
    for (auto const& name : known) {
        if (!list.empty())
            list += ", ";
        list += fmt::format("`{}`", name);
    }
    return list;
}

std::string unknown_field(std::string_view key, std::vector<std::string_view> const& known)
{
    return fmt::format("unknown field `{}`, expected one of {}", key, quoted_list(known));
}

std::string unknown_value(std::string_view value, std::vector<std::string_view> const& known)
{
    return fmt::format("unknown value `{}`, expected one of {}", value, quoted_list(known));
}

}

ErrorOr<std::string> Text::read(Json const& value) const
{
    if (!value.is_string())
        return Error::from_message("expected a string, found " + detail::found(value));
    return value.get<std::string>();
}

ErrorOr<bool> Boolean::read(Json const& value) const
{
    if (!value.is_boolean())
        return Error::from_message("expected a boolean, found " + detail::found(value));
    return value.get<bool>();
}

ErrorOr<std::uint64_t> U64::read(Json const& value) const
{
    // The parser stores a non-negative integer as unsigned; values built in code may be signed but not negative.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return Error::from_message("expected an unsigned 64-bit integer, found " + detail::found(value));
}

ErrorOr<std::filesystem::path> Path::read(Json const& value) const
{
    if (!value.is_string())
        return Error::from_message("expected a path string, found " + detail::found(value));
    return std::filesystem::path(value.get<std::string>());
}

ErrorOr<std::string> Uuid::read(Json const& value) const
{
    if (!value.is_string())
        return Error::from_message("expected a UUID string, found " + detail::found(value));
    auto parsed = shared::ids::parse_uuid(value.get_ref<std::string const&>());
    if (!parsed)
        return Error::from_message("not a valid UUID");
    return std::move(*parsed);
}

ErrorOr<std::map<std::string, std::string>> Environment::read(Json const& value) const
{
    if (!value.is_object())
        return Error::from_message("expected an object of strings, found " + detail::found(value));
    std::map<std::string, std::string> result;
    for (auto const& item : value.items()) {
        if (!item.value().is_string())
            return Error::from_message(detail::field_failure(item.key(), "expected a string, found " + detail::found(item.value())));
        result.emplace(item.key(), item.value().get<std::string>());
    }
    return result;
}

}

namespace detail {

ErrorOr<Json const*> find_argument(ReadContext const& context, std::string_view key)
{
    if (std::holds_alternative<RawBytes>(context.payload))
        return Error::from_message(texts::invalid_argument(key, context.command, "the payload is raw bytes, not a JSON object"));
    auto const& payload = std::get<Json>(context.payload);
    if (!payload.is_object())
        return nullptr;
    auto found = payload.find(key);
    if (found == payload.end())
        return nullptr;
    return &*found;
}

}

}
