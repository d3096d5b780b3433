#include "modules/local_mcp/store/connection.h"

#include "modules/local_mcp/remote/upstream.h"
#include "modules/local_mcp/store/providers.h"
#include "shared/atomic.h"
#include "shared/ids.h"
#include "shared/text.h"
#include "shared/url.h"
#include "shell/app_handle.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace kestrin::modules::local_mcp::store {

using shared::json::Json;
using shared::json::OrderedJson;

namespace {

constexpr std::array<std::pair<Provider, std::string_view>, 5> kProviders { {
    { Provider::Http, "http" },
    { Provider::Stdio, "stdio" },
    { Provider::FeishuCli, "feishuCli" },
    { Provider::NeteaseManaged, "neteaseManaged" },
    { Provider::CodexManaged, "codexManaged" },
} };

constexpr std::array<std::pair<ConnectionPreset, std::string_view>, 7> kPresets { {
    { ConnectionPreset::Obsidian, "obsidian" },
    { ConnectionPreset::Netease, "netease" },
    { ConnectionPreset::Filesystem, "filesystem" },
    { ConnectionPreset::Fetch, "fetch" },
    { ConnectionPreset::Memory, "memory" },
    { ConnectionPreset::Time, "time" },
    { ConnectionPreset::Github, "github" },
} };

constexpr char kInvalidConfiguration[] = "Invalid MCP configuration";

Error invalid(std::string detail) { return Error::from_message(std::move(detail)); }

// Field readers of one record: a missing optional field takes its default; a present one must have its type.
class RecordReader {
public:
    explicit RecordReader(Json const& record)
        : m_record(record)
    {
    }

    Json const* find(char const* key) const
    {
        auto found = m_record.find(key);
        return found == m_record.end() ? nullptr : &*found;
    }

    ErrorOr<std::string> required_text(char const* key) const
    {
        auto const* value = find(key);
        if (!value)
            return invalid(std::string("missing \"") + key + "\"");
        if (!value->is_string())
            return invalid(std::string("\"") + key + "\" is not text");
        return value->get<std::string>();
    }

    ErrorOr<bool> boolean(char const* key, std::optional<bool> fallback) const
    {
        auto const* value = find(key);
        if (!value) {
            if (fallback)
                return *fallback;
            return invalid(std::string("missing \"") + key + "\"");
        }
        if (!value->is_boolean())
            return invalid(std::string("\"") + key + "\" is not a boolean");
        return value->get<bool>();
    }

    // Absent and null are both "none".
    ErrorOr<std::optional<std::string>> optional_text(char const* key) const
    {
        auto const* value = find(key);
        if (!value || value->is_null())
            return std::optional<std::string> {};
        if (!value->is_string())
            return invalid(std::string("\"") + key + "\" is not text");
        return std::optional<std::string> { value->get<std::string>() };
    }

    ErrorOr<std::vector<std::string>> texts(char const* key) const
    {
        auto const* value = find(key);
        if (!value)
            return std::vector<std::string> {};
        return text_list(key, *value);
    }

    static ErrorOr<std::vector<std::string>> text_list(char const* key, Json const& value)
    {
        if (!value.is_array())
            return invalid(std::string("\"") + key + "\" is not a list");
        std::vector<std::string> result;
        for (auto const& element : value) {
            if (!element.is_string())
                return invalid(std::string("\"") + key + "\" holds a value that is not text");
            result.push_back(element.get<std::string>());
        }
        return result;
    }

private:
    Json const& m_record;
};

std::optional<ConnectionPreset> inferred_preset(Connection const& connection)
{
    auto url = shared::url::Url::parse(shared::text::trim(connection.endpoint));
    if (!url)
        return std::nullopt;
    if (url->scheme() != "http" && url->scheme() != "https")
        return std::nullopt;
    if (!remote::is_loopback_host(url->host()))
        return std::nullopt;
    auto const path = url->path();
    if (path != "/mcp" && path != "/mcp/")
        return std::nullopt;
    // The parser drops a port equal to the scheme's default, so a present port is an explicit, non-default one.
    auto const port = url->port();
    if (!port)
        return std::nullopt;
    auto const name = shared::text::unicode_lower(shared::text::trim(connection.name));
    if (*port == 18789 && (name == "netease cloud music" || name == "\xe7\xbd\x91\xe6\x98\x93\xe4\xba\x91\xe9\x9f\xb3\xe4\xb9\x90"))
        return ConnectionPreset::Netease;
    if (*port == 27123 && name == "obsidian")
        return ConnectionPreset::Obsidian;
    return std::nullopt;
}

// The file's bytes; nothing when it does not exist. Every other failure (a directory in its place included)
// is an error.
ErrorOr<std::optional<std::string>> read_whole_file(std::filesystem::path const& path)
{
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        if (errno == ENOENT)
            return std::optional<std::string> {};
        return Error::from_message(std::strerror(errno));
    }
    std::string contents;
    char buffer[65536];
    while (true) {
        auto const count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            auto error = Error::from_message(std::strerror(errno));
            ::close(descriptor);
            return error;
        }
        if (count == 0)
            break;
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return std::optional<std::string> { std::move(contents) };
}

}

std::string_view to_string(Provider provider)
{
    for (auto const& [value, name] : kProviders) {
        if (value == provider)
            return name;
    }
    return "http";
}

std::string_view to_string(ConnectionPreset preset)
{
    for (auto const& [value, name] : kPresets) {
        if (value == preset)
            return name;
    }
    return "obsidian";
}

std::optional<Provider> parse_provider(std::string_view text)
{
    for (auto const& [value, name] : kProviders) {
        if (name == text)
            return value;
    }
    return std::nullopt;
}

std::optional<ConnectionPreset> parse_preset(std::string_view text)
{
    for (auto const& [value, name] : kPresets) {
        if (name == text)
            return value;
    }
    return std::nullopt;
}

OrderedJson to_json(Connection const& connection)
{
    OrderedJson record = OrderedJson::object();
    record["id"] = connection.id;
    record["name"] = connection.name;
    record["endpoint"] = connection.endpoint;
    record["enabled"] = connection.enabled;
    if (connection.preset)
        record["preset"] = to_string(*connection.preset);
    if (connection.provider != Provider::Http)
        record["provider"] = to_string(connection.provider);
    if (!connection.feishu_capabilities.empty())
        record["feishuCapabilities"] = connection.feishu_capabilities;
    if (connection.has_token)
        record["hasToken"] = true;
    if (connection.private_endpoint)
        record["privateEndpoint"] = true;
    if (connection.stdio_command)
        record["stdioCommand"] = *connection.stdio_command;
    if (!connection.stdio_args.empty())
        record["stdioArgs"] = connection.stdio_args;
    if (!connection.stdio_env_keys.empty())
        record["stdioEnvKeys"] = connection.stdio_env_keys;
    if (connection.approved_command_hash)
        record["approvedCommandHash"] = *connection.approved_command_hash;
    if (!connection.tools.empty()) {
        auto& tools = record["tools"] = OrderedJson::array();
        for (auto const& tool : connection.tools)
            tools.push_back(OrderedJson(tool));
    }
    if (connection.disabled_tools)
        record["disabledTools"] = *connection.disabled_tools;
    return record;
}

ErrorOr<Connection> connection_from_json(Json const& value)
{
    if (!value.is_object())
        return invalid("a connection is not an object");
    RecordReader reader(value);
    Connection connection;
    auto id = TRY(reader.required_text("id"));
    auto parsed_id = shared::ids::parse_uuid(id);
    if (!parsed_id)
        return invalid("\"id\" is not a UUID");
    connection.id = std::move(*parsed_id);
    connection.name = TRY(reader.required_text("name"));
    connection.endpoint = TRY(reader.required_text("endpoint"));
    connection.enabled = TRY(reader.boolean("enabled", std::nullopt));
    if (auto preset = TRY(reader.optional_text("preset"))) {
        connection.preset = parse_preset(*preset);
        if (!connection.preset)
            return invalid("unknown preset");
    }
    if (auto const* provider = reader.find("provider")) {
        auto parsed = provider->is_string() ? parse_provider(provider->get<std::string>()) : std::nullopt;
        if (!parsed)
            return invalid("unknown provider");
        connection.provider = *parsed;
    }
    connection.feishu_capabilities = TRY(reader.texts("feishuCapabilities"));
    for (auto const& capability : connection.feishu_capabilities) {
        if (std::ranges::find(kFeishuCapabilities, capability) == std::end(kFeishuCapabilities))
            return invalid("unknown Feishu capability");
    }
    connection.has_token = TRY(reader.boolean("hasToken", false));
    connection.private_endpoint = TRY(reader.boolean("privateEndpoint", false));
    connection.stdio_command = TRY(reader.optional_text("stdioCommand"));
    connection.stdio_args = TRY(reader.texts("stdioArgs"));
    connection.stdio_env_keys = TRY(reader.texts("stdioEnvKeys"));
    connection.approved_command_hash = TRY(reader.optional_text("approvedCommandHash"));
    if (auto const* tools = reader.find("tools")) {
        if (!tools->is_array())
            return invalid("\"tools\" is not a list");
        connection.tools.assign(tools->begin(), tools->end());
    }
    if (auto const* disabled = reader.find("disabledTools"); disabled && !disabled->is_null())
        connection.disabled_tools = TRY(RecordReader::text_list("disabledTools", *disabled));
    return connection;
}

ErrorOr<std::vector<Connection>> parse_connections(std::string_view text)
{
    auto document = shared::json::parse(text, shared::json::DuplicateKeys::Refuse);
    if (!document)
        return document.error();
    if (!document->is_array())
        return invalid("the configuration is not a list");
    std::vector<Connection> connections;
    connections.reserve(document->size());
    for (auto const& record : *document)
        connections.push_back(TRY(connection_from_json(record)));
    return connections;
}

ErrorOr<std::filesystem::path> config_path(shell::AppHandle const& app)
{
    auto directory = app.app_data_dir();
    if (!directory)
        return Error::from_message("Cannot locate desktop configuration");
    return *directory / "local-mcp.json";
}

ErrorOr<std::vector<Connection>> read_connections(shell::AppHandle const& app, Providers const& providers)
{
    auto path = TRY(config_path(app));
    auto contents = read_whole_file(path);
    if (!contents)
        return Error::from_message("Cannot read MCP configuration");
    if (!*contents)
        return std::vector<Connection> {};
    auto connections = parse_connections(**contents);
    if (!connections)
        return Error::from_message(kInvalidConfiguration);
    for (auto& connection : *connections) {
        switch (connection.provider) {
        case Provider::NeteaseManaged:
            connection.tools = providers.netease_tool_definitions();
            break;
        case Provider::CodexManaged:
            connection.tools = providers.codex_tool_definitions();
            break;
        case Provider::FeishuCli:
            update_feishu_tools(connection, providers);
            break;
        case Provider::Http:
        case Provider::Stdio:
            break;
        }
    }
    return connections;
}

ErrorOr<void> persist(shell::AppHandle const& app, std::vector<Connection> const& connections)
{
    auto path = TRY(config_path(app));
    OrderedJson list = OrderedJson::array();
    for (auto const& connection : connections)
        list.push_back(to_json(connection));
    if (!shared::atomic::write_json_atomic(path, list))
        return Error::from_message("Cannot save MCP configuration");
    return {};
}

std::optional<ConnectionPreset> effective_preset(Connection const& connection)
{
    auto const loopback_http_preset = [](std::optional<ConnectionPreset> preset) -> std::optional<ConnectionPreset> {
        if (preset == ConnectionPreset::Obsidian || preset == ConnectionPreset::Netease)
            return preset;
        return std::nullopt;
    };
    switch (connection.provider) {
    case Provider::Stdio:
        if (loopback_http_preset(connection.preset))
            return std::nullopt;
        return connection.preset;
    case Provider::FeishuCli:
    case Provider::NeteaseManaged:
    case Provider::CodexManaged:
        return connection.preset;
    case Provider::Http:
        if (connection.preset)
            return loopback_http_preset(connection.preset);
        return inferred_preset(connection);
    }
    return std::nullopt;
}

ErrorOr<Connection> apply_disabled_tools(std::vector<Connection>& connections, std::string_view id, std::optional<std::vector<std::string>> selection)
{
    auto found = std::ranges::find(connections, id, &Connection::id);
    if (found == connections.end())
        return Error::from_message("MCP connection no longer exists");
    if (selection)
        found->disabled_tools = normalize_disabled_tools(*selection);
    else
        found->disabled_tools.reset();
    return *found;
}

Connection feishu_connection(std::string name, Providers const& providers)
{
    Connection connection;
    connection.id = shared::ids::uuid_v4();
    connection.name = std::move(name);
    connection.enabled = true;
    connection.provider = Provider::FeishuCli;
    connection.tools = providers.feishu_tool_definitions();
    return connection;
}

void update_feishu_tools(Connection& connection, Providers const& providers)
{
    auto tools = providers.feishu_tool_definitions();
    for (auto& tool : providers.feishu_workspace_tool_definitions(connection.feishu_capabilities))
        tools.push_back(std::move(tool));
    connection.tools = std::move(tools);
}

std::vector<std::string> normalize_disabled_tools(std::vector<std::string> const& entries)
{
    std::vector<std::string> result;
    for (auto const& entry : entries) {
        auto const trimmed = shared::text::trim(entry);
        if (trimmed.empty() || std::ranges::find(result, trimmed) != result.end())
            continue;
        result.emplace_back(trimmed);
    }
    return result;
}

}
