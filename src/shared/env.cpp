#include "shared/env.h"

#include "shared/text.h"

#include <cstdlib>
#include <limits>

extern char** environ;

namespace kestrin::shared::env {

std::optional<std::string> Environment::get(std::string_view name) const
{
    auto value = raw(name);
    if (!value || !text::is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

std::optional<std::string> ProcessEnvironment::raw(std::string_view name) const
{
    char const* value = std::getenv(std::string(name).c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

Environment const& process_environment()
{
    static ProcessEnvironment const environment;
    return environment;
}

std::map<std::string, std::string> process_variables()
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return variables;
}

std::optional<std::string> MapEnvironment::raw(std::string_view name) const
{
    auto found = m_values.find(name);
    if (found == m_values.end())
        return std::nullopt;
    return found->second;
}

bool is_switch_on(std::string_view value)
{
    auto normalized = text::ascii_lower(text::trim(value));
    return normalized == "1" || normalized == "true" || normalized == "yes" || normalized == "on";
}

bool switch_enabled(Environment const& environment, std::string_view name)
{
    auto value = environment.get(name);
    return value && is_switch_on(*value);
}

std::optional<std::uint64_t> parse_u64(std::string_view value)
{
    auto digits = text::trim(value);
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    std::uint64_t result = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        result = result * 10 + digit;
    }
    return result;
}

std::optional<std::uint16_t> parse_port(std::string_view value)
{
    auto number = parse_u64(value);
    if (!number || *number > std::numeric_limits<std::uint16_t>::max())
        return std::nullopt;
    return static_cast<std::uint16_t>(*number);
}

std::uint16_t port_from(Environment const& environment, std::initializer_list<std::string_view> candidates, std::uint16_t fallback)
{
    for (auto name : candidates) {
        auto value = environment.get(name);
        if (!value)
            continue;
        if (auto port = parse_port(*value))
            return *port;
    }
    return fallback;
}

}
