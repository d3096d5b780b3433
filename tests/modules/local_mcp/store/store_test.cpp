// The connection store: reading and writing local-mcp.json, presets and disabled-tool selections.

#include "modules/local_mcp/store/connection.h"

#include "modules/local_mcp/store/providers.h"
#include "shared/ids.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"
#include <fmt/format.h>

namespace kestrin::modules::local_mcp {

using store::Connection;
using store::ConnectionPreset;
using store::Provider;
using store::Providers;
using store::effective_preset;

namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using kestrin::testing::TempDir;
using shared::json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr char kId[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

Providers fake_providers()
{
    auto providers = Providers::none();
    providers.netease_tool_definitions = [] { return std::vector<Json> { Json { { "name", "play_song" } }, Json { { "name", "stop" } } }; };
    providers.codex_tool_definitions = [] { return std::vector<Json> { Json { { "name", "codex_submit_task" } } }; };
    providers.feishu_tool_definitions = [] { return std::vector<Json> { Json { { "name", "search_documents" } }, Json { { "name", "read_document" } } }; };
    providers.feishu_workspace_tool_definitions = [](std::vector<std::string> const& capabilities) {
        std::pair<std::string_view, std::string_view> const table[] = { { "send_mail", "mail" }, { "list_tasks", "tasks" }, { "list_events", "calendar" }, { "read_mail", "mail" } };
        std::vector<Json> tools;
        for (auto [name, capability] : table) {
            if (std::ranges::find(capabilities, capability) != capabilities.end())
                tools.push_back(Json { { "name", name } });
        }
        return tools;
    };
    return providers;
}

class Store : public ::testing::Test {
protected:
    std::filesystem::path file() const { return directory / "local-mcp.json"; }
    ErrorOr<std::vector<Connection>> read() const { return store::read_connections(app, providers); }

    TempDir directory;
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = directory.path() } };
    Providers providers = fake_providers();
};

std::string record(std::string_view extra = "")
{
    return fmt::format(R"({{"id": "{}", "name": "Server", "endpoint": "http://127.0.0.1:9/mcp", "enabled": true{}}})", kId, extra);
}

// A tool whose schema nests objects `levels` deep; in the file it sits below four levels (list, record, tools, tool).
std::string tool_nested(std::size_t levels)
{
    std::string schema;
    for (std::size_t level = 1; level < levels; ++level)
        schema += R"({"items":)";
    schema += "{}" + std::string(levels - 1, '}');
    return R"(, "tools": [{"name": "deep", "inputSchema": )" + schema + "}]";
}

TEST_F(Store, reading_the_file)
{
    struct Case {
        std::string name;
        std::optional<std::string> contents; // nothing: no file
        std::optional<std::size_t> connections; // nothing: "Invalid MCP configuration"
    };
    Case const cases[] = {
        { "no file", std::nullopt, 0 },
        { "an empty array", "[]", 0 },
        { "an array and white space", " [ ] \n\t", 0 },
        { "an empty file", "", std::nullopt },
        { "text after the array", "[] []", std::nullopt },
        { "not an array", "{}", std::nullopt },
        { "one record", "[" + record() + "]", 1 },
        { "a record without \"enabled\"", fmt::format(R"([{{"id": "{}", "name": "a", "endpoint": ""}}])", kId), std::nullopt },
        { "a record without \"name\"", fmt::format(R"([{{"id": "{}", "endpoint": "", "enabled": true}}])", kId), std::nullopt },
        { "an id that is no UUID", R"([{"id": "x", "name": "a", "endpoint": "", "enabled": true}])", std::nullopt },
        { "a repeated key", "[" + record(R"(, "enabled": false)") + "]", std::nullopt },
        { "a repeated key inside a tool", "[" + record(R"(, "tools": [{"name": "a", "name": "b"}])") + "]", std::nullopt },
        { "an unknown preset", "[" + record(R"(, "preset": "weather")") + "]", std::nullopt },
        { "an unknown provider", "[" + record(R"(, "provider": "ftp")") + "]", std::nullopt },
        { "an unknown capability", "[" + record(R"(, "feishuCapabilities": ["wiki"])") + "]", std::nullopt },
        { "a flag of the wrong type", "[" + record(R"(, "hasToken": "yes")") + "]", std::nullopt },
        { "\"stdioArgs\" not a list", "[" + record(R"(, "stdioArgs": "a")") + "]", std::nullopt },
        { "unknown keys are ignored", "[" + record(R"(, "colour": "red")") + "]", 1 },
        { "null optional texts are absent", "[" + record(R"(, "preset": null, "disabledTools": null)") + "]", 1 },
        { "a syntax error", "[" + record(), std::nullopt },
        { "a schema as deep as the reader goes", "[" + record(tool_nested(124)) + "]", 1 },
        { "a schema one level deeper", "[" + record(tool_nested(125)) + "]", std::nullopt },
        { "a schema nested 10,000 deep", "[" + record(tool_nested(10'000)) + "]", std::nullopt },
    };
    for (auto const& c : cases) {
        std::filesystem::remove(file());
        if (c.contents)
            kestrin::testing::write_file(file(), *c.contents);
        auto result = read();
        if (c.connections)
            EXPECT_THAT(result, IsOkAndHolds(SizeIs(*c.connections))) << c.name;
        else
            EXPECT_THAT(result, ErrorMessage("Invalid MCP configuration")) << c.name;
        if (c.contents)
            EXPECT_EQ(kestrin::testing::read_file(file()), *c.contents) << c.name; // reading repairs nothing
        else
            EXPECT_FALSE(std::filesystem::exists(file())) << c.name;
    }
}

TEST_F(Store, record_fields_and_their_defaults)
{
    kestrin::testing::write_file(file(), "[" + record() + "," + fmt::format(R"({{"id": "{}", "name": "Files", "endpoint": "npx fs",
        "enabled": false, "provider": "stdio", "preset": "filesystem", "hasToken": true, "stdioCommand": "npx",
        "stdioArgs": ["-y", "fs"], "stdioEnvKeys": ["TOKEN"], "approvedCommandHash": "abc", "tools": [{{"name": "read"}}],
        "disabledTools": []}})", "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4C") + "]");
    auto connections = read();
    ASSERT_THAT(connections, IsOkAndHolds(SizeIs(2)));
    auto const& http = (*connections)[0];
    EXPECT_EQ(http.provider, Provider::Http);
    EXPECT_FALSE(http.preset.has_value());
    EXPECT_FALSE(http.has_token);
    EXPECT_FALSE(http.disabled_tools.has_value());
    auto const& stdio = (*connections)[1];
    EXPECT_EQ(stdio.id, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4c"); // written lower-case
    EXPECT_EQ(stdio.provider, Provider::Stdio);
    EXPECT_EQ(stdio.preset, ConnectionPreset::Filesystem);
    EXPECT_TRUE(stdio.has_token);
    EXPECT_THAT(stdio.stdio_args, ElementsAre("-y", "fs"));
    EXPECT_THAT(stdio.stdio_env_keys, ElementsAre("TOKEN"));
    EXPECT_EQ(stdio.approved_command_hash, "abc");
    EXPECT_THAT(stdio.tools, ElementsAre(Json { { "name", "read" } }));
    EXPECT_EQ(stdio.disabled_tools, std::vector<std::string> {}); // present and empty: not the same as absent

    // Written back, the same records; the empty selection stays.
    ASSERT_THAT(store::persist(app, *connections), IsOk());
    EXPECT_THAT(read(), IsOkAndHolds(*connections));
    EXPECT_NE(kestrin::testing::read_file(file()).find("\"disabledTools\": []"), std::string::npos);
}

TEST_F(Store, a_minimal_http_record_is_written_with_four_keys_in_order)
{
    Connection connection;
    connection.id = kId;
    connection.name = "Server";
    connection.endpoint = "http://127.0.0.1:9/mcp";
    connection.enabled = true;
    ASSERT_THAT(store::persist(app, { connection }), IsOk());
    EXPECT_EQ(kestrin::testing::read_file(file()), fmt::format(R"([
  {{
    "id": "{}",
    "name": "Server",
    "endpoint": "http://127.0.0.1:9/mcp",
    "enabled": true
  }}
]
)", kId));

    ASSERT_THAT(store::persist(app, {}), IsOk());
    EXPECT_EQ(kestrin::testing::read_file(file()), "[]\n");
}

TEST_F(Store, a_listing_as_deep_as_the_reader_goes_is_stored_in_proportion_and_reads_back)
{
    // The listing as a server sends it, nested to the reader's limit: its tool sits four levels down, as in the file.
    std::size_t const levels = shared::json::kNestingLimit - 4;
    auto const listing = R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"name":"deep","inputSchema":{"a":)" + std::string(levels - 1, '[')
        + std::string(levels - 1, ']') + "}}]}}";
    auto const answer = shared::json::parse(listing);
    ASSERT_THAT(answer, IsOk());
    Connection connection;
    connection.id = kId;
    connection.name = "Deep";
    connection.endpoint = "http://127.0.0.1:9/mcp";
    connection.enabled = true;
    connection.tools = (*answer)["result"]["tools"].get<std::vector<Json>>();
    ASSERT_THAT(store::persist(app, { connection }), IsOk());
    // The indented levels of the pretty file cost a fixed amount; the deeper ones a few bytes each.
    EXPECT_LE(std::filesystem::file_size(file()), 4 * listing.size() + 4 * shared::json::kPrettyDepth * shared::json::kPrettyDepth);
    auto const stored = read();
    ASSERT_THAT(stored, IsOkAndHolds(SizeIs(1)));
    EXPECT_EQ((*stored)[0].tools, connection.tools);
}

TEST_F(Store, every_field_is_written_in_declared_order)
{
    Connection connection;
    connection.id = kId;
    connection.name = "n";
    connection.enabled = false;
    connection.preset = ConnectionPreset::Github;
    connection.provider = Provider::Stdio;
    connection.feishu_capabilities = { "mail" };
    connection.has_token = true;
    connection.private_endpoint = true;
    connection.stdio_command = "gh";
    connection.stdio_args = { "a" };
    connection.stdio_env_keys = { "K" };
    connection.approved_command_hash = "h";
    connection.tools = { Json { { "name", "t" }, { "description", "d" } } };
    connection.disabled_tools = std::vector<std::string> { "t" };
    std::vector<std::string> keys;
    for (auto const& item : to_json(connection).items())
        keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("id", "name", "endpoint", "enabled", "preset", "provider", "feishuCapabilities", "hasToken",
                          "privateEndpoint", "stdioCommand", "stdioArgs", "stdioEnvKeys", "approvedCommandHash", "tools", "disabledTools"));
}

TEST_F(Store, built_in_tool_lists_are_regenerated_on_every_read)
{
    kestrin::testing::write_file(file(), fmt::format(R"([
        {{"id": "{}", "name": "NetEase Cloud Music", "endpoint": "", "enabled": true, "provider": "neteaseManaged",
          "preset": "netease", "tools": [{{"name": "outdated"}}]}},
        {{"id": "00000000-0000-4000-8000-000000000002", "name": "Codex", "endpoint": "", "enabled": true, "provider": "codexManaged"}},
        {{"id": "00000000-0000-4000-8000-000000000003", "name": "Lark", "endpoint": "", "enabled": true, "provider": "feishuCli",
          "feishuCapabilities": ["calendar", "mail"], "tools": [{{"name": "outdated"}}]}},
        {{"id": "00000000-0000-4000-8000-000000000004", "name": "Mine", "endpoint": "http://h/mcp", "enabled": true,
          "tools": [{{"name": "kept"}}]}}
    ])", kId));
    auto connections = read();
    ASSERT_THAT(connections, IsOkAndHolds(SizeIs(4)));
    auto names = [](Connection const& connection) {
        std::vector<std::string> result;
        for (auto const& tool : connection.tools)
            result.push_back(tool["name"].get<std::string>());
        return result;
    };
    EXPECT_THAT(names((*connections)[0]), ElementsAre("play_song", "stop"));
    EXPECT_THAT(names((*connections)[1]), ElementsAre("codex_submit_task"));
    // Document tools, then the workspace operations of its capabilities in table order.
    EXPECT_THAT(names((*connections)[2]), ElementsAre("search_documents", "read_document", "send_mail", "list_events", "read_mail"));
    EXPECT_THAT(names((*connections)[3]), ElementsAre("kept"));

    // The stale list disappears at the next write.
    ASSERT_THAT(store::persist(app, *connections), IsOk());
    EXPECT_EQ(kestrin::testing::read_file(file()).find("outdated"), std::string::npos);
}

TEST(BuiltinProviders, a_feishu_connection_offers_the_document_tools_then_its_workspace_tools_in_table_order)
{
    auto const providers = Providers::builtin();
    auto connection = store::feishu_connection("Work", providers);
    EXPECT_TRUE(shared::ids::parse_uuid(connection.id));
    EXPECT_TRUE(connection.enabled);
    EXPECT_EQ(connection.provider, Provider::FeishuCli);
    EXPECT_THAT(connection.feishu_capabilities, IsEmpty());
    auto names = [&] {
        std::vector<std::string> result;
        for (auto const& tool : connection.tools)
            result.push_back(tool["name"].get<std::string>());
        return result;
    };
    EXPECT_THAT(names(), ElementsAre("search_documents", "read_document"));
    connection.feishu_capabilities = { "calendar", "mail" };
    store::update_feishu_tools(connection, providers);
    EXPECT_THAT(names(), ElementsAre("search_documents", "read_document", "search_email", "read_email", "draft_email_reply",
        "list_calendar_events", "find_calendar_free_time", "create_personal_event"));
    EXPECT_NE(store::feishu_connection("Work", providers).id, connection.id);
}

TEST_F(Store, a_failing_write_reports_the_hub_text_and_leaves_nothing_behind)
{
    kestrin::testing::write_file(directory / "blocker", "a regular file");
    shell::testing::FakeApp blocked { shell::testing::FakeApp::Options { .app_data_dir = directory / "blocker" / "data" } };
    Connection connection;
    connection.id = kId;
    EXPECT_THAT(store::persist(blocked, { connection }), ErrorMessage("Cannot save MCP configuration"));

    // The same through a file that is there: the rename cannot replace a directory.
    std::filesystem::create_directories(directory / "other" / "local-mcp.json");
    shell::testing::FakeApp directory_target { shell::testing::FakeApp::Options { .app_data_dir = directory / "other" } };
    EXPECT_THAT(store::persist(directory_target, { connection }), ErrorMessage("Cannot save MCP configuration"));
    std::vector<std::string> left;
    for (auto const& entry : std::filesystem::directory_iterator(directory / "other"))
        left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, ElementsAre("local-mcp.json")); // no temporary file stays
}

TEST_F(Store, without_a_data_directory)
{
    shell::testing::FakeApp homeless;
    EXPECT_THAT(store::read_connections(homeless, providers), ErrorMessage("Cannot locate desktop configuration"));
    EXPECT_THAT(store::persist(homeless, {}), ErrorMessage("Cannot locate desktop configuration"));
}

TEST_F(Store, an_unreadable_file)
{
    std::filesystem::create_directories(file()); // a directory where the file should be
    EXPECT_THAT(read(), ErrorMessage("Cannot read MCP configuration"));
}

TEST(Presets, effective_preset)
{
    struct Case {
        Provider provider;
        std::optional<ConnectionPreset> stored;
        std::string name;
        std::string endpoint;
        std::optional<ConnectionPreset> expected;
    };
    using enum ConnectionPreset;
    Case const cases[] = {
        { Provider::Http, {}, " NetEase Cloud Music ", "http://127.0.0.1:18789/mcp", Netease },
        { Provider::Http, {}, "\xe7\xbd\x91\xe6\x98\x93\xe4\xba\x91\xe9\x9f\xb3\xe4\xb9\x90", " http://localhost:18789/mcp/?x=1 ", Netease },
        { Provider::Http, {}, "NetEase Cloud Music", "http://localhost/mcp", {} },          // no port
        { Provider::Http, {}, "NetEase Cloud Music", "http://127.0.0.1:18789/api", {} },    // another path
        { Provider::Http, {}, "NetEase Cloud Music", "http://127.0.0.1:80/mcp", {} },       // the default port
        { Provider::Http, {}, "NetEase Cloud Music", "http://192.168.1.2:18789/mcp", {} },  // not loopback
        { Provider::Http, {}, "NetEase Cloud Music", "ws://127.0.0.1:18789/mcp", {} },      // not http(s)
        { Provider::Http, {}, "NetEase Cloud Music", "http://127.0.0.1:27123/mcp", {} },    // the other port
        { Provider::Http, {}, "Obsidian", "https://[::1]:27123/mcp/", Obsidian },
        { Provider::Http, {}, "OBSIDIAN", "http://127.0.0.1:27123/mcp", Obsidian },
        { Provider::Http, {}, "Obsidian vault", "http://127.0.0.1:27123/mcp", {} },
        { Provider::Http, {}, "Obsidian", "not a url", {} },
        { Provider::Http, Netease, "anything", "", Netease },
        { Provider::Http, Github, "Obsidian", "http://127.0.0.1:27123/mcp", {} }, // a stored preset is not re-inferred
        { Provider::Stdio, Obsidian, "Obsidian", "", {} },
        { Provider::Stdio, Netease, "x", "", {} },
        { Provider::Stdio, Filesystem, "x", "", Filesystem },
        { Provider::Stdio, {}, "Obsidian", "http://127.0.0.1:27123/mcp", {} },
        { Provider::NeteaseManaged, Netease, "x", "", Netease },
        { Provider::CodexManaged, {}, "Obsidian", "http://127.0.0.1:27123/mcp", {} },
        { Provider::FeishuCli, Time, "x", "", Time },
    };
    for (auto const& c : cases) {
        Connection connection;
        connection.provider = c.provider;
        connection.preset = c.stored;
        connection.name = c.name;
        connection.endpoint = c.endpoint;
        EXPECT_EQ(store::effective_preset(connection), c.expected) << c.name << " " << c.endpoint;
    }
}

TEST(DisabledTools, normalising_a_selection)
{
    EXPECT_THAT(store::normalize_disabled_tools({ " a", "a", "", "b " }), ElementsAre("a", "b"));
    EXPECT_THAT(store::normalize_disabled_tools({ "\u3000", " b", "a", "b" }), ElementsAre("b", "a"));
    EXPECT_THAT(store::normalize_disabled_tools({}), IsEmpty());
}

TEST(DisabledTools, applying_a_selection)
{
    std::vector<Connection> connections(2);
    connections[0].id = "a";
    connections[1].id = "b";
    auto changed = store::apply_disabled_tools(connections, "b", std::vector<std::string> { " x ", "x" });
    ASSERT_THAT(changed, IsOk());
    EXPECT_EQ(changed->disabled_tools, std::vector<std::string> { "x" });
    EXPECT_EQ(connections[1].disabled_tools, std::vector<std::string> { "x" });
    EXPECT_FALSE(connections[0].disabled_tools.has_value());

    ASSERT_THAT(store::apply_disabled_tools(connections, "b", std::vector<std::string> {}), IsOk());
    EXPECT_EQ(connections[1].disabled_tools, std::vector<std::string> {});
    ASSERT_THAT(store::apply_disabled_tools(connections, "b", std::nullopt), IsOk());
    EXPECT_FALSE(connections[1].disabled_tools.has_value());
    EXPECT_THAT(store::apply_disabled_tools(connections, "c", std::nullopt), ErrorMessage("MCP connection no longer exists"));
}

}
}
