#include "modules/local_mcp/stdio/launch.h"

#include "shared/crypto.h"
#include "shared/json.h"
#include "shared/text.h"

#include <algorithm>
#include <array>
#include <functional>
#include <openssl/crypto.h>
#include <ranges>

namespace kestrin::modules::local_mcp::stdio {

using shared::json::Json;
using shared::json::OrderedJson;

namespace {

constexpr std::size_t kMaxCommandCharacters = 512;
constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxArgCharacters = 4096;
constexpr std::size_t kMaxEnvEntries = 32;
constexpr std::size_t kMaxEnvKeyBytes = 64;
constexpr std::size_t kMaxEnvValueBytes = 1024;

constexpr std::array<std::string_view, 3> kForbiddenPrefixes = { "LD_", "DYLD_", "BASH_FUNC_" };

// Variables that change what an interpreter, loader or shell runs before the server's own code.
constexpr std::array<std::string_view, 42> kForbiddenNames = {
    "IFS",
    "ENV",
    "PATH",
    "WINDIR",
    "CDPATH",
    "PATHEXT",
    "COMSPEC",
    "ZDOTDIR",
    "BROWSER",
    "RUBYOPT",
    "RUBYLIB",
    "BASH_ENV",
    "BASHOPTS",
    "PERL5OPT",
    "PERL5LIB",
    "SHELLOPTS",
    "SYSTEMROOT",
    "PYTHONPATH",
    "PYTHONHOME",
    "BUN_OPTIONS",
    "SSH_ASKPASS",
    "NODE_OPTIONS",
    "COR_PROFILER",
    "SUDO_ASKPASS",
    "PYTHONSTARTUP",
    "PYTHONINSPECT",
    "_JAVA_OPTIONS",
    "GIT_EXEC_PATH",
    "PROMPT_COMMAND",
    "GIT_SSH_COMMAND",
    "PYTHONBREAKPOINT",
    "JDK_JAVA_OPTIONS",
    "CORECLR_PROFILER",
    "GIT_TEMPLATE_DIR",
    "JAVA_TOOL_OPTIONS",
    "COR_PROFILER_PATH",
    "DOTNET_STARTUP_HOOKS",
    "COR_ENABLE_PROFILING",
    "CORECLR_PROFILER_PATH",
    "GIT_CONFIG_PARAMETERS",
    "CORECLR_ENABLE_PROFILING",
    "NODE_REPL_EXTERNAL_MODULE"
};

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_upper(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

ErrorOr<void> check_env_value(std::string_view value)
{
    if (value.size() > kMaxEnvValueBytes || value.find('\0') != std::string_view::npos)
        return launch_error("stdio_invalid_env_value");
    return {};
}

Error unapproved() { return launch_error("stdio_command_unapproved"); }

std::optional<std::uint8_t> version_of(Json const& value)
{
    if (!value.is_number_integer())
        return std::nullopt;
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= 255 ? std::optional<std::uint8_t>(value.get<std::uint8_t>()) : std::nullopt;
    auto number = value.get<std::int64_t>();
    if (number < 0 || number > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(number);
}

std::optional<Environment> env_of(Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    Environment env;
    for (auto const& [name, entry] : value.items()) {
        if (!entry.is_string())
            return std::nullopt;
        env.emplace(name, entry.get<std::string>());
    }
    return env;
}

}

Error launch_error(std::string_view code) { return Error::with_code(std::string(code), std::string(code)); }

bool StdioLaunchSpec::same_launch(StdioLaunchSpec const& other) const
{
    return command == other.command && args == other.args && env == other.env && approved_command_hash == other.approved_command_hash;
}

std::string StdioCredentials::to_json() const
{
    OrderedJson record;
    record["version"] = version;
    record["approved_command_hash"] = approved_command_hash;
    record["env"] = OrderedJson::object();
    for (auto const& [name, value] : env)
        record["env"][name] = value;
    return shared::json::dump_compact(record);
}

std::optional<StdioCredentials> StdioCredentials::parse(std::string_view text)
{
    if (text.size() > kMaxCredentialsBytes)
        return std::nullopt;
    auto document = shared::json::parse(text, shared::json::DuplicateKeys::Refuse);
    if (!document)
        return std::nullopt;
    Json const* version = nullptr;
    Json const* hash = nullptr;
    Json const* env = nullptr;
    if (document->is_array()) {
        if (document->size() != 3)
            return std::nullopt;
        version = &(*document)[0];
        hash = &(*document)[1];
        env = &(*document)[2];
    } else if (document->is_object()) {
        auto member = [&](char const* key) -> Json const* {
            auto found = document->find(key);
            return found == document->end() ? nullptr : &*found;
        };
        version = member("version");
        hash = member("approved_command_hash");
        auto alias = member("approvedCommandHash");
        // The alias names the same member: giving both is giving it twice.
        if (hash && alias)
            return std::nullopt;
        if (!hash)
            hash = alias;
        env = member("env");
        if (!version || !hash || !env)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    auto parsed_version = version_of(*version);
    auto parsed_env = env_of(*env);
    if (!parsed_version || !hash->is_string() || !parsed_env)
        return std::nullopt;
    return StdioCredentials { *parsed_version, hash->get<std::string>(), std::move(*parsed_env) };
}

ErrorOr<std::string> validate_command(std::string_view command)
{
    auto trimmed = shared::text::trim(command);
    if (trimmed.empty())
        return launch_error("stdio_invalid_command");
    auto scalars = shared::text::to_scalars(trimmed);
    if (scalars.size() > kMaxCommandCharacters || std::ranges::any_of(scalars, is_control))
        return launch_error("stdio_invalid_command");
    return std::string(trimmed);
}

ErrorOr<std::vector<std::string>> validate_args(std::vector<std::string> const& args)
{
    if (args.size() > kMaxArgs)
        return launch_error("stdio_invalid_args");
    for (auto const& arg : args) {
        if (arg.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
            return launch_error("stdio_invalid_args");
        if (shared::text::scalar_count(arg) > kMaxArgCharacters)
            return launch_error("stdio_invalid_args");
    }
    return args;
}

ErrorOr<void> check_env_key(std::string_view name)
{
    if (name.empty() || name.size() > kMaxEnvKeyBytes)
        return launch_error("stdio_invalid_env_key");
    if (name.front() != '_' && !is_ascii_letter(name.front()))
        return launch_error("stdio_invalid_env_key");
    if (!std::ranges::all_of(name, [](char c) { return c == '_' || is_ascii_letter(c) || is_ascii_digit(c); }))
        return launch_error("stdio_invalid_env_key");
    auto upper = ascii_upper(name);
    bool forbidden = std::ranges::any_of(kForbiddenPrefixes, [&](std::string_view prefix) { return upper.starts_with(prefix); })
        || std::ranges::find(kForbiddenNames, upper) != kForbiddenNames.end();
    if (forbidden)
        return launch_error("stdio_forbidden_env_key");
    return {};
}

ErrorOr<std::vector<std::string>> validate_env(Environment const& env)
{
    if (env.size() > kMaxEnvEntries)
        return launch_error("stdio_env_too_large");
    std::vector<std::string> names;
    names.reserve(env.size());
    for (auto const& [name, value] : env) {
        TRY(check_env_key(name));
        TRY(check_env_value(value));
        names.push_back(name);
    }
    return names;
}

ErrorOr<void> validate_env_keys(std::vector<std::string> const& names)
{
    if (names.size() > kMaxEnvEntries)
        return launch_error("stdio_env_too_large");
    for (auto const& name : names)
        TRY(check_env_key(name));
    return {};
}

std::string canonical_launch_text(std::string_view command, std::vector<std::string> const& args, std::vector<std::string> const& names)
{
    Json canonical = Json::array({ 1, std::string(command), args, names });
    return shared::json::dump_compact(canonical);
}

std::string compute_command_hash(std::string_view command, std::vector<std::string> const& args, std::vector<std::string> const& names)
{
    std::string input(kCommandHashTag);
    input += canonical_launch_text(command, args, names);
    return shared::crypto::sha256_hex(input);
}

bool hashes_match(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return false;
    return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

ErrorOr<StdioLaunchSpec> prepare_approved_spec(bool consent, std::string_view command, std::vector<std::string> const& args,
    std::optional<Environment> const& env, std::optional<std::string_view> approved_hash)
{
    if (!consent)
        return launch_error("stdio_consent_required");
    auto trimmed = TRY(validate_command(command));
    auto checked_args = TRY(validate_args(args));
    Environment variables = env.value_or(Environment {});
    auto names = TRY(validate_env(variables));
    auto hash = compute_command_hash(trimmed, checked_args, names);
    if (approved_hash && !hashes_match(shared::text::trim(*approved_hash), hash))
        return unapproved();

    std::optional<std::string> credentials;
    if (!variables.empty()) {
        credentials = StdioCredentials { 1, hash, variables }.to_json();
        if (credentials->size() > kMaxCredentialsBytes)
            return launch_error("stdio_env_too_large");
    }
    return StdioLaunchSpec { std::move(trimmed), std::move(checked_args), std::move(variables), std::move(names), std::move(hash), std::move(credentials) };
}

ErrorOr<StdioLaunchSpec> verify_stored_launch(std::optional<std::string> const& command, std::vector<std::string> const& args,
    std::vector<std::string> const& env_keys, std::optional<std::string> const& approved_hash, bool has_secret,
    SecretLoader const& load_secret)
{
    if (!command)
        return unapproved();
    auto trimmed = TRY(validate_command(*command));
    if (trimmed != *command)
        return unapproved();
    auto checked_args = TRY(validate_args(args));
    TRY(validate_env_keys(env_keys));
    if (std::adjacent_find(env_keys.begin(), env_keys.end(), std::greater_equal<>()) != env_keys.end())
        return unapproved();
    auto hash = compute_command_hash(trimmed, checked_args, env_keys);
    if (!approved_hash || !hashes_match(*approved_hash, hash))
        return unapproved();

    if (!has_secret) {
        if (!env_keys.empty())
            return unapproved();
        return StdioLaunchSpec { std::move(trimmed), std::move(checked_args), {}, {}, std::move(hash), std::nullopt };
    }
    if (env_keys.empty())
        return unapproved();
    auto secret = TRY(load_secret());
    if (!secret)
        return unapproved();
    auto credentials = StdioCredentials::parse(*secret);
    if (!credentials || credentials->version != 1 || !hashes_match(credentials->approved_command_hash, *approved_hash))
        return unapproved();
    if (!std::ranges::equal(credentials->env | std::views::keys, env_keys))
        return unapproved();
    TRY(validate_env(credentials->env));
    return StdioLaunchSpec { std::move(trimmed), std::move(checked_args), std::move(credentials->env), env_keys, std::move(hash), std::nullopt };
}

}
