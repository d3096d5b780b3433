#pragma once
// Environment access behind an interface, so tests can inject values, and the rules for switches,
// ports and unsigned numbers: switches are trimmed and ASCII-lower-cased and only "1", "true", "yes" or
// "on" turn them on; numbers are decimal with one optional leading "+".

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::shared::env {

class Environment {
public:
    virtual ~Environment() = default;
    // The raw bytes of the variable, or nothing when it is unset.
    virtual std::optional<std::string> raw(std::string_view name) const = 0;
    // The value when it is set and valid UTF-8.
    std::optional<std::string> get(std::string_view name) const;
};

// The process's own environment.
class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> raw(std::string_view name) const override;
};
Environment const& process_environment();
// Every variable of the process's own environment, for a child that inherits it with changes.
std::map<std::string, std::string> process_variables();

// A fixed set of variables, for tests and for children's environments.
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<std::string const, std::string>> values)
        : m_values(values)
    {
    }
    std::optional<std::string> raw(std::string_view name) const override;
    void set(std::string name, std::string value) { m_values[std::move(name)] = std::move(value); }
    void unset(std::string const& name) { m_values.erase(name); }

private:
    std::map<std::string, std::string, std::less<>> m_values;
};

// True when the switch text turns a switch on.
bool is_switch_on(std::string_view value);
bool switch_enabled(Environment const&, std::string_view name);

// Decimal unsigned numbers after trimming white space; one optional leading "+"; nothing else; no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view);
std::optional<std::uint16_t> parse_port(std::string_view);

// The first candidate variable that holds a valid port, else `fallback`.
std::uint16_t port_from(Environment const&, std::initializer_list<std::string_view> candidates, std::uint16_t fallback);

}
