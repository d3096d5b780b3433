// The catalogue: aliases, enabled tools, compacted schemas, the index and the catalogue version.

#include "modules/local_mcp/catalog/catalog.h"

#include "modules/local_mcp/catalog/tool_search.h"
#include "support/test_support.h"

namespace kestrin::modules::local_mcp {

using catalog::CatalogRoutingMode;
using catalog::is_tool_enabled;
using store::Connection;
using store::ConnectionPreset;
using store::Provider;

namespace {

using shared::json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr char kFirst[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kSecond[] = "00000000-0000-4000-8000-000000000002";
constexpr char kThird[] = "00000000-0000-4000-8000-000000000003";

Connection connection(std::string id, std::string name, Provider provider, std::vector<Json> tools, std::optional<ConnectionPreset> preset = {})
{
    Connection result;
    result.id = std::move(id);
    result.name = std::move(name);
    result.endpoint = provider == Provider::Http ? "http://h/mcp" : "";
    result.enabled = true;
    result.provider = provider;
    result.preset = preset;
    result.tools = std::move(tools);
    return result;
}

Json tool(std::string name) { return Json { { "name", std::move(name) } }; }

// Every tool enabled, whatever the preset recommends.
Connection all_enabled(Connection connection)
{
    connection.disabled_tools = std::vector<std::string> {};
    return connection;
}

std::vector<std::string> aliases(std::vector<Connection> const& connections)
{
    std::vector<std::string> result;
    for (auto const& entry : catalog::resolved_catalog_entries(connections))
        result.push_back(entry.alias);
    return result;
}

TEST(Catalog, slugs)
{
    EXPECT_EQ(catalog::slug("Notes & Tasks (2024)"), "notes_tasks_2024");
    EXPECT_EQ(catalog::slug("\xe7\xbd\x91\xe6\x98\x93\xe4\xba\x91\xe9\x9f\xb3\xe4\xb9\x90"), "");
    EXPECT_EQ(catalog::slug("__A--b__"), "a_b");
    EXPECT_EQ(catalog::slug("caf\u00e9 bar"), "caf_bar");
}

TEST(Catalog, aliases)
{
    struct Case {
        std::string name;
        std::vector<Connection> connections;
        std::vector<std::string> expected; // regular expressions
    };
    std::string const eighty(80, 'a');
    Case const cases[] = {
        { "a fixed label", { connection(kFirst, "Work", Provider::FeishuCli, { tool("search_documents") }) }, { "desktop_mcp_feishu_search_documents" } },
        { "a preset label", { connection(kFirst, "Clock", Provider::Stdio, { tool("get_current_time") }, ConnectionPreset::Time) }, { "desktop_mcp_time_get_current_time" } },
        { "a tool the server already prefixed", { all_enabled(connection(kFirst, "Clock", Provider::Stdio, { tool("time_now") }, ConnectionPreset::Time)) }, { "desktop_mcp_time_now" } },
        { "a label that is not fixed always gets the suffix", { connection(kFirst, "My Server", Provider::Http, { tool("search") }) }, { "desktop_mcp_my_server_search_e210b1" } },
        { "the same alias on two connections", {
              connection(kFirst, "f1", Provider::Stdio, { tool("fetch") }, ConnectionPreset::Fetch),
              connection(kSecond, "f2", Provider::Stdio, { tool("fetch") }, ConnectionPreset::Fetch) },
            { "desktop_mcp_fetch_6817a4", "desktop_mcp_fetch_05dd9c" } },
        { "an 80-letter tool on a fixed label", { connection(kFirst, "x", Provider::FeishuCli, { tool(eighty) }) },
            { "desktop_mcp_feishu_" + std::string(38, 'a') + "_bc0b70" } },
        { "a name without ASCII letters or digits", { connection(kFirst, "\xe7\xbd\x91\xe6\x98\x93", Provider::Http, { tool("search") }) },
            { "desktop_mcp_custom_search_e210b1" } },
        { "a nameless tool has the label alone", { connection(kFirst, "Notes", Provider::Http, { tool("!!") }) }, { "desktop_mcp_notes_[0-9a-f]{6}" } },
        { "an obsidian server keeps its aliases", { connection(kFirst, "Obsidian", Provider::Http, { tool("search_notes") }, ConnectionPreset::Obsidian) },
            { "desktop_mcp_obsidian_search_notes" } },
        { "managed NetEase and Codex", {
              connection(kFirst, "NetEase Cloud Music", Provider::NeteaseManaged, { tool("play_song") }, ConnectionPreset::Netease),
              connection(kSecond, "Codex", Provider::CodexManaged, { tool("codex_submit_task") }) },
            { "desktop_mcp_netease_play_song", "desktop_mcp_codex_submit_task" } },
    };
    for (auto const& c : cases) {
        auto const found = aliases(c.connections);
        ASSERT_EQ(found.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_THAT(found[i], MatchesRegex(c.expected[i])) << c.name;
            EXPECT_LE(found[i].size(), 64u) << c.name;
        }
    }
}

TEST(Catalog, left_out_tools_and_connections_count_nowhere)
{
    auto off = connection(kSecond, "f2", Provider::Stdio, { tool("fetch") }, ConnectionPreset::Fetch);
    off.enabled = false;
    std::vector<Connection> connections {
        connection(kFirst, "f1", Provider::Stdio, { tool("fetch"), Json { { "name", 5 } }, Json { { "description", "no name" } }, Json("fetch"), tool("unrecommended") },
            ConnectionPreset::Fetch),
        off,
    };
    // The disabled connection's fetch does not make the alias repeat.
    EXPECT_THAT(aliases(connections), ElementsAre("desktop_mcp_fetch"));

    connections[0].disabled_tools = std::vector<std::string> { " fetch " };
    EXPECT_THAT(aliases(connections), ElementsAre("desktop_mcp_fetch_unrecommended"));
    connections[0].disabled_tools = std::vector<std::string> {};
    EXPECT_THAT(aliases(connections), ElementsAre("desktop_mcp_fetch", "desktop_mcp_fetch_unrecommended"));
}

TEST(Catalog, enabled_tools)
{
    using catalog::is_tool_enabled;
    EXPECT_TRUE(is_tool_enabled(ConnectionPreset::Time, std::nullopt, "convert_time"));
    EXPECT_FALSE(is_tool_enabled(ConnectionPreset::Time, std::nullopt, "other"));
    EXPECT_TRUE(is_tool_enabled(ConnectionPreset::Netease, std::nullopt, "other")); // no list restricts nothing
    EXPECT_TRUE(is_tool_enabled(std::nullopt, std::nullopt, "other"));
    EXPECT_TRUE(is_tool_enabled(ConnectionPreset::Time, std::vector<std::string> {}, "other"));
    EXPECT_FALSE(is_tool_enabled(std::nullopt, std::vector<std::string> { " a\t" }, "a"));
    EXPECT_TRUE(is_tool_enabled(std::nullopt, std::vector<std::string> { "a" }, " a")); // the name is not trimmed
}

TEST(Catalog, compacting_a_schema)
{
    EXPECT_EQ(catalog::compact_schema(Json::parse(R"({"type": "object", "properties": {"n": {"type": "integer", "minimum": 0,
        "maximum": 1e300, "default": 3}}, "required": [], "additionalProperties": false})")),
        Json::parse(R"({"properties": {"n": {"minimum": 0, "type": "integer"}}, "type": "object"})"));
    EXPECT_EQ(catalog::compact_schema(Json::parse(R"({"$schema": "x", "required": ["a"], "items": {"default": 1, "type": "string"},
        "anyOf": [{"minLength": 1}, 5], "not": {"$id": "y"}, "maximum": "big", "minimum": 9007199254740991,
        "exclusiveMaximum": 9007199254740990, "enum": [{"default": 1}], "$defs": {"d": {"default": 2}}, "properties": 7})")),
        Json::parse(R"({"required": ["a"], "items": {"type": "string"}, "anyOf": [{}, 5], "not": {}, "maximum": "big",
        "exclusiveMaximum": 9007199254740990, "enum": [{"default": 1}], "$defs": {"d": {}}, "properties": 7})"));
    EXPECT_EQ(catalog::compact_schema(Json::array({ Json { { "default", 1 } } })), Json::array({ Json { { "default", 1 } } }));
}

TEST(Catalog, index_entries)
{
    std::vector<Connection> connections {
        connection(kFirst, "Clock", Provider::Stdio, { tool("convert_time"), tool("get_current_time") }, ConnectionPreset::Time),
        connection(kSecond, "Lark", Provider::FeishuCli, { tool("search_documents"), tool("read_document"), tool("list_my_tasks") }),
        connection(kThird, "Codex", Provider::CodexManaged, { tool("codex_get_task"), tool("codex_other") }),
    };
    connections[1].tools[1]["description"] = "Reads";
    connections[1].tools[1]["inputSchema"] = Json { { "type", "object" }, { "default", 1 } };
    auto const index = catalog::index_enabled_tools(connections);
    ASSERT_EQ(index.size(), 7u);
    std::vector<std::tuple<std::string, int, std::size_t, std::size_t>> summary;
    for (auto const& entry : index)
        summary.emplace_back(entry.tool_name, entry.pin_priority, entry.connection_rank, entry.catalog_position);
    EXPECT_THAT(summary, ElementsAre(
        std::tuple { "convert_time", 3, 0, 0 }, std::tuple { "get_current_time", 4, 0, 1 },
        std::tuple { "search_documents", 4, 0, 2 }, std::tuple { "read_document", 3, 0, 3 }, std::tuple { "list_my_tasks", 4, 1, 4 },
        std::tuple { "codex_get_task", 4, 0, 5 }, std::tuple { "codex_other", 2, 0, 6 }));
    EXPECT_EQ(index[3].definition, Json::parse(R"({"name": "desktop_mcp_feishu_read_document", "description": "[Lark / read_document] Reads",
        "inputSchema": {"type": "object"}})"));
    EXPECT_EQ(index[0].definition["description"], "[Clock / convert_time] ");
    EXPECT_EQ(index[0].input_schema, Json::parse(R"({"type": "object", "properties": {}})"));
}

TEST(Catalog, versions)
{
    std::string const revision = "0f1e2d3c-4b5a-4697-8877-665544332211";
    auto empty = catalog::current_catalog({}, std::nullopt);
    EXPECT_EQ(empty.tools, Json::array());
    // SHA-256 of "[]" and the 14-byte separator.
    EXPECT_EQ(empty.version, "d20cc7cbfefe3fcace44e79306641a629a5d65697e5a72ec728ba4e90e0b03fb");
    EXPECT_EQ(catalog::current_catalog({}, revision).version, "0bc038feecca85a626dedc7aca27ed716eafa2cdb38819974de4471e16660a1f");

    // Checked by hand against an independent serializer: keys sorted, raw UTF-8, 2.5 as written.
    Json notes_tool = Json::parse(R"({"name": "search", "description": "Find notes \u00e9",
        "inputSchema": {"type": "object", "properties": {"q": {"type": "string", "default": "x", "maximum": 2.5}}, "required": []}})");
    std::vector<Connection> connections {
        connection(kFirst, "Notes & Tasks (2024)", Provider::Http, { notes_tool }),
        connection(kSecond, "Clock", Provider::Stdio, { Json { { "name", "get_current_time" }, { "description", "Current time" } }, tool("convert_time"), tool("other_tool") },
            ConnectionPreset::Time),
        connection(kThird, "Lark", Provider::FeishuCli, { Json { { "name", "search_documents" }, { "description", "Search docs" } } }),
    };
    auto current = catalog::current_catalog(connections, std::nullopt);
    EXPECT_EQ(current.version, "da4384b2b7b22021774c2f9aba14b8f9d38967376bde4bfaec24c9ef2327295f");
    EXPECT_EQ(current.tools.size(), 4u);
    auto renewed = catalog::current_catalog(connections, revision);
    EXPECT_EQ(renewed.version, "20d4ade047cf2f0e4e57bd607e845c7bb510d4847ea65039a29a85fd7b410945");
    EXPECT_EQ(renewed.tools, current.tools);
}

TEST(Catalog, routing_status_of_connections)
{
    auto status = catalog::routing_status_for_connections({ connection(kFirst, "Clock", Provider::Stdio, { tool("get_current_time") }, ConnectionPreset::Time) });
    EXPECT_EQ(status.mode, CatalogRoutingMode::Direct);
    EXPECT_EQ(status.total_enabled_tools, 1u);
    EXPECT_THAT(catalog::index_enabled_tools({}), IsEmpty());
}

}
}
