#include "modules/local_mcp/catalog/catalog.h"

#include "modules/local_mcp/catalog/tool_search.h"
#include "shared/crypto.h"
#include "shared/ids.h"
#include "shared/text.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <unordered_map>

namespace kestrin::modules::local_mcp::catalog {

using store::Connection;
using store::ConnectionPreset;
using store::Provider;
using store::effective_preset;

using shared::json::Json;

namespace {
bool is_ascii_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_exact_number_in_range(Json const& value)
{
    double const number = value.get<double>();
    return std::isfinite(number) && std::fabs(number) < 9007199254740991.0;
}
}

std::string slug(std::string_view text)
{
    std::string result;
    bool previous_alphanumeric = false;
    // Bytes of multi-byte characters are never ASCII, so walking bytes treats each character as one
    // non-alphanumeric character: it adds at most one "_".
    for (char c : text) {
        if (is_ascii_alphanumeric(c)) {
            result.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            previous_alphanumeric = true;
        } else if (previous_alphanumeric) {
            result.push_back('_');
            previous_alphanumeric = false;
        }
    }
    if (!result.empty() && result.back() == '_')
        result.pop_back();
    return result;
}

std::string tool_alias(std::string_view label, std::string_view tool_name)
{
    auto label_slug = slug(label);
    if (label_slug.empty())
        label_slug = "custom";
    auto const tool_slug = slug(tool_name);
    if (tool_slug.empty())
        return "desktop_mcp_" + label_slug;
    if (tool_slug == label_slug || (tool_slug.starts_with(label_slug) && tool_slug.size() > label_slug.size() && tool_slug[label_slug.size()] == '_'))
        return "desktop_mcp_" + tool_slug;
    return "desktop_mcp_" + label_slug + "_" + tool_slug;
}

std::optional<std::vector<std::string_view>> preset_tools(std::optional<ConnectionPreset> preset)
{
    if (!preset)
        return std::nullopt;
    switch (*preset) {
    case ConnectionPreset::Obsidian:
        return std::vector<std::string_view> { "describe_vault", "search_notes", "search_content", "read_note", "list_recent_notes", "list_all_tags", "append_daily_note", "create_note" };
    case ConnectionPreset::Netease:
        return std::nullopt;
    case ConnectionPreset::Filesystem:
        return std::vector<std::string_view> { "list_allowed_directories", "list_directory", "search_files", "read_text_file", "read_file", "get_file_info" };
    case ConnectionPreset::Fetch:
        return std::vector<std::string_view> { "fetch" };
    case ConnectionPreset::Memory:
        return std::vector<std::string_view> { "search_nodes", "open_nodes", "read_graph", "create_entities", "create_relations", "add_observations" };
    case ConnectionPreset::Time:
        return std::vector<std::string_view> { "get_current_time", "convert_time" };
    case ConnectionPreset::Github:
        return std::vector<std::string_view> { "search_repositories", "get_file_contents", "list_issues", "get_issue", "create_issue", "list_pull_requests", "get_pull_request" };
    }
    return std::nullopt;
}

bool is_tool_enabled(std::optional<ConnectionPreset> preset, std::optional<std::vector<std::string>> const& disabled_tools, std::string_view tool_name)
{
    if (disabled_tools) {
        return std::ranges::none_of(*disabled_tools, [&](std::string const& entry) { return shared::text::trim(entry) == tool_name; });
    }
    auto recommended = preset_tools(preset);
    if (!recommended)
        return true;
    return std::ranges::find(*recommended, tool_name) != recommended->end();
}

Json compact_schema(Json const& schema)
{
    if (!schema.is_object())
        return schema;
    Json result = Json::object();
    for (auto const& [key, value] : schema.items()) {
        if (key == "$id" || key == "$schema" || key == "$comment" || key == "default" || key == "minLength" || key == "propertyNames"
            || key == "patternProperties" || key == "additionalProperties" || key == "unevaluatedProperties")
            continue;
        if (key == "required") {
            if (!(value.is_array() && value.empty()))
                result[key] = value;
            continue;
        }
        if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" || key == "exclusiveMaximum") {
            if (!value.is_number() || is_exact_number_in_range(value))
                result[key] = value;
            continue;
        }
        if (key == "not") {
            result[key] = compact_schema(value);
            continue;
        }
        if (key == "properties" || key == "$defs" || key == "definitions") {
            if (!value.is_object()) {
                result[key] = value;
                continue;
            }
            Json members = Json::object();
            for (auto const& [name, member] : value.items())
                members[name] = compact_schema(member);
            result[key] = std::move(members);
            continue;
        }
        if (key == "items" || key == "prefixItems" || key == "anyOf" || key == "oneOf" || key == "allOf") {
            if (!value.is_array()) {
                result[key] = compact_schema(value);
                continue;
            }
            Json elements = Json::array();
            for (auto const& element : value)
                elements.push_back(compact_schema(element));
            result[key] = std::move(elements);
            continue;
        }
        result[key] = value;
    }
    return result;
}

namespace {

std::string alias_suffix(std::string_view connection_id, std::string_view tool_name)
{
    auto input = shared::ids::uuid_bytes(connection_id).value_or(std::string(16, '\0'));
    input.append(tool_name);
    return shared::crypto::sha256_hex(input).substr(0, 6);
}

std::string with_suffix(std::string alias, std::string_view connection_id, std::string_view tool_name)
{
    if (alias.size() > 57)
        alias.resize(57);
    while (!alias.empty() && alias.back() == '_')
        alias.pop_back();
    return alias + "_" + alias_suffix(connection_id, tool_name);
}

int pin_priority(Connection const& connection, std::string_view tool_name)
{
    auto const in = [&](std::initializer_list<std::string_view> names) { return std::ranges::find(names, tool_name) != names.end(); };
    switch (connection.provider) {
    case Provider::FeishuCli:
        return in({ "list_my_tasks", "list_calendar_events", "search_documents" }) ? 4 : 3;
    case Provider::NeteaseManaged:
        return in({ "stop", "search_song", "play_song" }) ? 4 : 3;
    case Provider::CodexManaged:
    case Provider::Http:
    case Provider::Stdio:
        break;
    }
    auto const preset = effective_preset(connection);
    if (connection.provider == Provider::CodexManaged && in({ "codex_get_task", "codex_submit_task" }))
        return 4;
    if (connection.provider != Provider::CodexManaged && preset == ConnectionPreset::Time && tool_name == "get_current_time")
        return 4;
    auto recommended = preset_tools(preset);
    if (recommended && std::ranges::find(*recommended, tool_name) != recommended->end())
        return 3;
    return 2;
}

}

ConnectionLabel connection_label(Connection const& connection)
{
    auto const named = [&] {
        auto text = slug(connection.name);
        return ConnectionLabel { text.empty() ? "custom" : text, false };
    };
    switch (connection.provider) {
    case Provider::FeishuCli:
        return { "feishu", true };
    case Provider::NeteaseManaged:
        return { "netease", true };
    case Provider::CodexManaged:
        return { "codex", true };
    case Provider::Http: {
        auto const preset = effective_preset(connection);
        if (preset == ConnectionPreset::Obsidian)
            return { "obsidian", true };
        if (preset == ConnectionPreset::Netease)
            return { "netease", false };
        return named();
    }
    case Provider::Stdio: {
        auto const preset = effective_preset(connection);
        if (preset)
            return { std::string(to_string(*preset)), true };
        return named();
    }
    }
    return named();
}

std::vector<ResolvedCatalogEntry> resolved_catalog_entries(std::vector<Connection> const& connections)
{
    struct Candidate {
        std::shared_ptr<Connection const> connection;
        Json const* tool;
        std::string alias;
        bool fixed;
    };
    std::vector<Candidate> candidates;
    std::unordered_map<std::string, std::size_t> counts;
    for (auto const& connection : connections) {
        if (!connection.enabled)
            continue;
        auto shared_connection = std::make_shared<Connection const>(connection);
        auto const preset = effective_preset(connection);
        auto const label = connection_label(connection);
        for (auto const& tool : shared_connection->tools) {
            if (!tool.is_object())
                continue;
            auto name = tool.find("name");
            if (name == tool.end() || !name->is_string())
                continue;
            auto const& tool_name = name->get_ref<std::string const&>();
            if (!is_tool_enabled(preset, connection.disabled_tools, tool_name))
                continue;
            auto alias = tool_alias(label.text, tool_name);
            ++counts[alias];
            candidates.push_back({ shared_connection, &tool, std::move(alias), label.fixed });
        }
    }
    std::vector<ResolvedCatalogEntry> entries;
    entries.reserve(candidates.size());
    for (auto& candidate : candidates) {
        auto const& tool_name = (*candidate.tool)["name"].get_ref<std::string const&>();
        if (!candidate.fixed || counts[candidate.alias] > 1 || shared::text::scalar_count(candidate.alias) > 64)
            candidate.alias = with_suffix(std::move(candidate.alias), candidate.connection->id, tool_name);
        entries.push_back({ candidate.connection, *candidate.tool, std::move(candidate.alias) });
    }
    return entries;
}

std::vector<IndexedTool> index_enabled_tools(std::vector<Connection> const& connections)
{
    std::vector<IndexedTool> index;
    std::map<std::pair<std::string, int>, std::size_t> ranks;
    for (auto& entry : resolved_catalog_entries(connections)) {
        IndexedTool tool;
        tool.alias = std::move(entry.alias);
        tool.connection_name = entry.connection->name;
        tool.tool_name = entry.tool["name"].get<std::string>();
        if (auto description = entry.tool.find("description"); description != entry.tool.end() && description->is_string())
            tool.description = description->get<std::string>();
        if (auto schema = entry.tool.find("inputSchema"); schema != entry.tool.end())
            tool.input_schema = compact_schema(*schema);
        else
            tool.input_schema = Json { { "type", "object" }, { "properties", Json::object() } };
        tool.definition = Json {
            { "name", tool.alias },
            { "description", fmt::format("[{} / {}] {}", tool.connection_name, tool.tool_name, tool.description) },
            { "inputSchema", tool.input_schema },
        };
        tool.pin_priority = pin_priority(*entry.connection, tool.tool_name);
        tool.connection_rank = ranks[{ entry.connection->id, tool.pin_priority }]++;
        tool.catalog_position = index.size();
        index.push_back(std::move(tool));
    }
    return index;
}

CurrentCatalog current_catalog(std::vector<Connection> const& connections, std::optional<std::string> const& revision)
{
    auto const index = index_enabled_tools(connections);
    // Each definition is written once: its text serves the sizes, the routed list and the hash.
    std::vector<std::string> texts;
    std::vector<std::size_t> sizes;
    texts.reserve(index.size());
    sizes.reserve(index.size());
    for (auto const& entry : index) {
        texts.push_back(shared::json::dump_compact(entry.definition));
        sizes.push_back(texts.back().size());
    }
    auto routed = tool_search::build_routed_catalog(index, sizes);
    std::string input;
    if (routed.hybrid) {
        input = shared::json::dump_compact(Json(routed.tools));
    } else {
        input = "[";
        for (std::size_t position = 0; position < texts.size(); ++position)
            input += (position > 0 ? "," : "") + texts[position];
        input += "]";
    }
    input.append(std::string_view("\0full-catalog\0", 14));
    for (auto const& text : texts) {
        input += text;
        input.push_back('\n');
    }
    if (revision) {
        if (auto bytes = shared::ids::uuid_bytes(*revision))
            input += *bytes;
    }
    Json tools = Json::array();
    for (auto& tool : routed.tools)
        tools.push_back(std::move(tool));
    return { std::move(tools), shared::crypto::sha256_hex(input) };
}

CatalogRoutingStatusView routing_status_for_connections(std::vector<Connection> const& connections)
{
    return tool_search::build_routed_catalog(index_enabled_tools(connections)).status;
}

}
