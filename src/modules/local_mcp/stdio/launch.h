#pragma once
// The gate between what the user typed for a stdio tool server and a running process: the command, its
// arguments and environment are checked against fixed limits, the environment against a deny list, and the
// launch is identified by a command hash that the user approved. Environment values live only in the keychain,
// as a `StdioCredentials` secret. Nothing here starts a process, takes a lock or touches a file.
//
// Every error is a plain code text (the Error's code and message are both that text).

#include "shared/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::stdio {

using Environment = std::map<std::string, std::string>; // ordered by name, byte order

// A validated launch.
struct StdioLaunchSpec {
    std::string command; // trimmed
    std::vector<std::string> args;
    Environment env;
    std::vector<std::string> env_keys; // the names of `env`, ascending
    std::string approved_command_hash; // 64 lower-case hexadecimal digits
    // Only in a freshly prepared launch with variables: the compact StdioCredentials to store in the keychain.
    std::optional<std::string> credentials_json;

    // Equal launches: command, arguments, environment and hash (the credentials text is not compared).
    bool same_launch(StdioLaunchSpec const&) const;
};

// The keychain secret of a stdio connection with environment variables.
struct StdioCredentials {
    std::uint8_t version { 1 };
    std::string approved_command_hash;
    Environment env;

    // Compact JSON: "version", "approved_command_hash", "env" in that order.
    std::string to_json() const;
    // The object form (the hash also as "approvedCommandHash"; every member required, unknown ones ignored, a
    // repeated member refused) or the array of the three values; at most 2048 bytes. Nothing when invalid.
    static std::optional<StdioCredentials> parse(std::string_view);
};

inline constexpr std::size_t kMaxCredentialsBytes = 2048;

// The fixed tag in front of every hashed canonical text; stored hashes depend on it, so it never changes.
inline constexpr std::string_view kCommandHashTag = "lumivox-mcp-stdio-command-1";

Error launch_error(std::string_view code);

// The command trimmed of Unicode white space, or "stdio_invalid_command".
ErrorOr<std::string> validate_command(std::string_view);
ErrorOr<std::vector<std::string>> validate_args(std::vector<std::string> const&);
// "stdio_invalid_env_key" for a name outside [_A-Za-z][_0-9A-Za-z]{0,63}, "stdio_forbidden_env_key" for a name on
// the deny list (compared in upper case).
ErrorOr<void> check_env_key(std::string_view name);
// The names in ascending order, or the first error: too many entries before any name is looked at, then per
// entry in name order the name before the value.
ErrorOr<std::vector<std::string>> validate_env(Environment const&);
ErrorOr<void> validate_env_keys(std::vector<std::string> const&);

// The JSON array [1, command, args, names] without white space (what is hashed after the tag).
std::string canonical_launch_text(std::string_view command, std::vector<std::string> const& args, std::vector<std::string> const& names);
std::string compute_command_hash(std::string_view command, std::vector<std::string> const& args, std::vector<std::string> const& names);
// Equal length and equal bytes; the time does not depend on where the first difference lies.
bool hashes_match(std::string_view, std::string_view);

// A launch the user consented to; with `approved_hash` (trimmed first) it must also match the computed hash.
ErrorOr<StdioLaunchSpec> prepare_approved_spec(bool consent, std::string_view command, std::vector<std::string> const& args,
    std::optional<Environment> const& env, std::optional<std::string_view> approved_hash);

// Reads a connection's secret: the text, nothing when it has no entry, or an error to pass on as it is.
using SecretLoader = std::function<ErrorOr<std::optional<std::string>>()>;

// A stored launch checked against its record and its secret before a start; any inconsistency that is not a
// validation error of its own is "stdio_command_unapproved". `load_secret` runs only when `has_secret`.
ErrorOr<StdioLaunchSpec> verify_stored_launch(std::optional<std::string> const& command, std::vector<std::string> const& args,
    std::vector<std::string> const& env_keys, std::optional<std::string> const& approved_hash, bool has_secret,
    SecretLoader const& load_secret);

}
