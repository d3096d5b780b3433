#include "modules/local_mcp/commands/stdio_commands.h"

#include "modules/local_mcp/catalog/view.h"
#include "modules/local_mcp/stdio/probe.h"
#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/state.h"
#include "shared/blocking.h"
#include "shared/ids.h"
#include "shared/text.h"

namespace kestrin::modules::local_mcp::commands {

using catalog::connection_view;
using store::Connection;
using store::ConnectionPreset;
using store::Credential;
using store::LocalMcpState;
using store::Provider;
using store::credential;
using store::persist;
using store::read_connections;
using store::remove_secret;
using store::set_secret;

namespace {

using shared::json::Json;
using shared::json::OrderedJson;

constexpr std::size_t kDisplayLineCharacters = 512;

bool needs_quotes(std::u32string_view element)
{
    if (element.empty())
        return true;
    return std::ranges::any_of(element, [](char32_t c) { return c == U'"' || c == U'\\' || shared::text::is_white_space(c); });
}

void append_element(std::u32string& line, std::string_view element)
{
    auto const scalars = shared::text::to_scalars(element);
    if (!line.empty())
        line.push_back(U' ');
    if (!needs_quotes(scalars)) {
        line += scalars;
        return;
    }
    line.push_back(U'"');
    for (char32_t c : scalars) {
        if (c == U'"' || c == U'\\')
            line.push_back(U'\\');
        line.push_back(c);
    }
    line.push_back(U'"');
}

std::optional<std::string_view> as_view(std::optional<std::string> const& text)
{
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}

ErrorOr<std::string> validate_stdio_add_inputs(std::string_view name, bool consent, std::optional<ConnectionPreset> preset)
{
    if (!consent)
        return stdio::launch_error("stdio_consent_required");
    // Those presets describe loopback HTTP servers, never a command.
    if (preset == ConnectionPreset::Obsidian || preset == ConnectionPreset::Netease)
        return stdio::launch_error("stdio_invalid_preset");
    auto trimmed = shared::text::trim(name);
    if (trimmed.empty())
        return Error::from_message("A connection name is required");
    return std::string(trimmed);
}

Connection build_stdio_connection(std::string name, stdio::StdioLaunchSpec const& launch, std::vector<Json> tools,
    std::optional<ConnectionPreset> preset)
{
    Connection connection;
    connection.id = shared::ids::uuid_v4();
    connection.name = std::move(name);
    connection.endpoint = display_command_line(launch.command, launch.args);
    connection.enabled = true;
    connection.preset = preset;
    connection.provider = Provider::Stdio;
    connection.has_token = !launch.env.empty();
    connection.private_endpoint = false;
    connection.stdio_command = launch.command;
    connection.stdio_args = launch.args;
    connection.stdio_env_keys = launch.env_keys;
    connection.approved_command_hash = launch.approved_command_hash;
    connection.tools = std::move(tools);
    return connection;
}

std::string display_command_line(std::string_view command, std::vector<std::string> const& args)
{
    std::u32string line;
    append_element(line, command);
    for (auto const& arg : args)
        append_element(line, arg);
    if (line.size() > kDisplayLineCharacters)
        line.resize(kDisplayLineCharacters);
    return shared::text::to_utf8(line);
}

shared::async::Task<ErrorOr<OrderedJson>> probe_stdio(std::chrono::milliseconds budget, std::string command,
    std::optional<std::vector<std::string>> args, std::optional<stdio::Environment> env, bool consent)
{
    if (!consent)
        co_return stdio::launch_error("stdio_consent_required");
    CO_TRY_ASSIGN(auto launch, stdio::prepare_approved_spec(consent, command, args.value_or(std::vector<std::string> {}), env, std::nullopt));
    auto hash = launch.approved_command_hash;
    CO_TRY_ASSIGN(auto tools, co_await stdio::probe_server(std::move(launch), budget));
    OrderedJson view { { "tools", OrderedJson::array() }, { "approvedCommandHash", std::move(hash) } };
    for (auto const& tool : tools)
        view["tools"].push_back(OrderedJson(tool));
    co_return view;
}

shared::async::Task<ErrorOr<OrderedJson>> add_stdio(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string name,
    std::string command, std::optional<std::vector<std::string>> args, std::optional<stdio::Environment> env, bool consent,
    std::optional<std::string> approved_command_hash, std::optional<ConnectionPreset> preset)
{
    CO_TRY_ASSIGN(auto trimmed, validate_stdio_add_inputs(name, consent, preset));
    CO_TRY_ASSIGN(auto launch, stdio::prepare_approved_spec(consent, command, args.value_or(std::vector<std::string> {}), env,
        as_view(approved_command_hash)));
    // The trial run holds no lock: a slow server must not hold up other changes of the list.
    CO_TRY_ASSIGN(auto tools, co_await stdio::probe_server(launch, state->supervisor.inner().config().probe_budget));
    if (tools.empty())
        co_return Error::from_message("mcp_no_tools");

    Connection stored;
    {
        auto guard = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(auto connections, read_connections(app, state->providers()));
        stored = build_stdio_connection(std::move(trimmed), launch, std::move(tools), preset);
        std::optional<Credential> written;
        if (launch.credentials_json) {
            CO_TRY_ASSIGN(auto entry, credential(state->keychain_handle(), stored.id));
            if (!co_await set_secret(entry, *launch.credentials_json))
                co_return Error::from_message("Cannot save the MCP credentials");
            written = std::move(entry);
        }
        connections.push_back(stored);
        if (auto saved = persist(app, connections); !saved) {
            // A secret without its record would never be found again.
            if (written)
                static_cast<void>(co_await remove_secret(std::move(*written)));
            co_return std::move(saved).error();
        }
    }
    state->changes.send();
    co_return connection_view(*state, stored);
}

shared::async::Task<ErrorOr<OrderedJson>> stdio_runtime_status()
{
    auto probe = []() -> ErrorOr<OrderedJson> { return stdio::probe_runtime_status(); };
    co_return co_await shared::async::spawn_blocking_or(std::move(probe), Error::from_message("stdio_runtime_probe_failed"));
}

}
