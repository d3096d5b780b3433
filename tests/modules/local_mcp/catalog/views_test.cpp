// What the page sees of a connection (its view, the refresh result), the error code of a failed upstream tool
// result, the NetEase playback report and tool filter, and the managed status commands' order of work.

#include "modules/local_mcp/catalog/view.h"

#include "lib/invoke_handler.h"
#include "modules/local_mcp/store/managed.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <future>

namespace kestrin::modules::local_mcp {

using catalog::CatalogRefreshResult;
using store::Connection;
using store::ConnectionPreset;
using store::LocalMcpContext;
using store::LocalMcpState;
using store::PlaybackEnvironment;
using store::Provider;
using store::Providers;

namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOkAndHolds;
using shared::json::Json;
using shared::json::OrderedJson;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

std::vector<Json> named_tools(std::initializer_list<std::string_view> names)
{
    std::vector<Json> tools;
    for (auto name : names)
        tools.push_back(Json { { "name", name }, { "description", "Tool " + std::string(name) } });
    return tools;
}

Connection time_server()
{
    Connection connection;
    connection.id = "0f8e2c1a-6b5d-4e3f-9a2b-1c0d9e8f7a6b";
    connection.name = "Time";
    connection.endpoint = "uvx mcp-server-time";
    connection.enabled = true;
    connection.preset = ConnectionPreset::Time;
    connection.provider = Provider::Stdio;
    connection.stdio_command = "uvx";
    connection.stdio_args = { "mcp-server-time" };
    connection.approved_command_hash = std::string(64, 'a');
    connection.tools = named_tools({ "get_current_time", "convert_time", "set_alarm" });
    return connection;
}

Connection http_server(std::string name, std::string endpoint)
{
    Connection connection;
    connection.id = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
    connection.name = std::move(name);
    connection.endpoint = std::move(endpoint);
    connection.enabled = true;
    connection.tools = named_tools({ "search", "read" });
    return connection;
}

std::vector<std::string> keys_of(OrderedJson const& object)
{
    std::vector<std::string> keys;
    for (auto const& item : object.items())
        keys.push_back(item.key());
    return keys;
}

TEST(ConnectionView, selection_counts_and_presets)
{
    struct Case {
        std::string name;
        Connection connection;
        Json disabled_tools;
        bool customized;
        bool voice_preset;
        std::size_t enabled;
        std::size_t total;
        Json preset; // null: no "preset" key
    };
    auto customised = time_server();
    customised.disabled_tools = std::vector<std::string> { " convert_time ", "", "convert_time" };
    auto nameless = http_server("Files", "http://127.0.0.1:9000/mcp");
    nameless.tools.push_back(Json { { "description", "no name" } });
    nameless.tools.push_back(Json { { "name", 7 } });
    nameless.tools.push_back(Json("loose text"));
    // The effective preset of this address and name is "netease", which has no recommended list.
    auto inferred = http_server("NetEase Cloud Music", "http://127.0.0.1:18789/mcp");
    // A stdio record that stores a preset meant for loopback HTTP servers: shown, though it has no effect.
    auto misplaced = time_server();
    misplaced.preset = ConnectionPreset::Obsidian;

    Case const cases[] = {
        { "a preset without a selection", time_server(), Json { "set_alarm" }, false, true, 2, 3, "time" },
        { "an explicit selection with blanks", customised, Json { "convert_time" }, true, true, 2, 3, "time" },
        { "http without preset", http_server("Files", "http://127.0.0.1:9000/mcp"), Json::array(), false, false, 2, 2, nullptr },
        { "nameless tools listed, not counted", nameless, Json::array(), false, false, 2, 2, nullptr },
        { "an inferred preset is not shown", inferred, Json::array(), false, false, 2, 2, nullptr },
        { "a stored preset that does not apply", misplaced, Json::array(), false, false, 3, 3, "obsidian" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const view = catalog::connection_view(test.connection);
        EXPECT_EQ(Json::parse(view["disabledTools"].dump()), test.disabled_tools);
        EXPECT_EQ(view["customizedToolSelection"], test.customized);
        EXPECT_EQ(view["hasVoicePreset"], test.voice_preset);
        EXPECT_EQ(view["enabledToolCount"], test.enabled);
        EXPECT_EQ(view["totalToolCount"], test.total);
        EXPECT_EQ(view["tools"].size(), test.connection.tools.size());
        if (test.preset.is_null())
            EXPECT_FALSE(view.contains("preset"));
        else
            EXPECT_EQ(Json::parse(view["preset"].dump()), test.preset);
        EXPECT_EQ(view["id"], test.connection.id);
        EXPECT_EQ(view["endpoint"], test.connection.endpoint);
    }
}

TEST(ConnectionView, keys_in_order_and_left_out_when_empty)
{
    auto full = time_server();
    full.stdio_env_keys = { "API_KEY" };
    full.has_token = true;
    full.private_endpoint = true;
    full.feishu_capabilities = { "mail" };
    full.disabled_tools = std::vector<std::string> {};
    auto const view = catalog::connection_view(full, { "first line", "second line" });
    EXPECT_THAT(keys_of(view),
        ElementsAre("id", "name", "endpoint", "enabled", "preset", "provider", "feishuCapabilities", "hasToken", "privateEndpoint",
            "stdioCommand", "stdioArgs", "stdioEnvKeys", "approvedCommandHash", "recentStderr", "tools", "disabledTools",
            "customizedToolSelection", "hasVoicePreset", "enabledToolCount", "totalToolCount"));
    EXPECT_EQ(Json::parse(view["recentStderr"].dump()), Json({ "first line", "second line" }));
    EXPECT_EQ(view["stdioEnvKeys"], OrderedJson({ "API_KEY" }));
    EXPECT_EQ(view["enabledToolCount"], 3u) << "an empty own selection enables every tool";

    auto bare = http_server("Files", "http://127.0.0.1:9000/mcp");
    bare.tools.clear();
    EXPECT_THAT(keys_of(catalog::connection_view(bare)),
        ElementsAre("id", "name", "endpoint", "enabled", "disabledTools", "customizedToolSelection", "hasVoicePreset", "enabledToolCount",
            "totalToolCount"));
}

TEST(ConnectionView, refresh_result_keeps_list_order_and_failures)
{
    shared::async::Runtime runtime(1);
    auto state = std::make_shared<LocalMcpState>(runtime.executor(),
        LocalMcpContext { .keychain = std::make_shared<platform::keychain::FakeKeychain>() });
    CatalogRefreshResult result { { http_server("Files", "http://127.0.0.1:9000/mcp"), time_server() },
        { { "0f8e2c1a-6b5d-4e3f-9a2b-1c0d9e8f7a6b", "Time", "stdio_probe_timeout" } } };
    auto const view = result.into_view_with_state(*state);
    EXPECT_THAT(keys_of(view), ElementsAre("connections", "failures"));
    ASSERT_EQ(view["connections"].size(), 2u);
    EXPECT_EQ(view["connections"][0]["name"], "Files");
    EXPECT_EQ(view["connections"][1]["name"], "Time");
    EXPECT_FALSE(view["connections"][1].contains("recentStderr")) << "a server never started has no lines";
    EXPECT_EQ(view["connections"][1], catalog::connection_view(time_server()));
    EXPECT_EQ(view["failures"].dump(), R"([{"id":"0f8e2c1a-6b5d-4e3f-9a2b-1c0d9e8f7a6b","name":"Time","message":"stdio_probe_timeout"}])");
}

TEST(UpstreamErrorCode, first_json_text_with_a_text_error)
{
    struct Case {
        std::string name;
        Json result;
        std::string code;
    };
    auto text = [](std::string value) { return Json { { "type", "text" }, { "text", std::move(value) } }; };
    Case const cases[] = {
        { "no content", Json { { "isError", true } }, "upstream_tool_error" },
        { "content not a list", Json { { "content", text(R"({"error":"quota"})") } }, "upstream_tool_error" },
        { "not an object", Json::array(), "upstream_tool_error" },
        { "plain text, then the JSON error", Json { { "content", { text("rate limited, sorry"), text(R"({"error":"rate_limited"})") } } }, "rate_limited" },
        { "the first error wins", Json { { "content", { text(R"({"error":"quota"})"), text(R"({"error":"other"})") } } }, "quota" },
        { "an empty error counts", Json { { "content", { text(R"({"error":""})") } } }, "" },
        { "a non-text error is skipped",
            Json { { "content", { text(R"({"error":429})"), text(R"({"message":"x"})"), text(R"(["error"])"), text(R"({"error":"late"})") } } }, "late" },
        { "elements without text are skipped",
            Json { { "content", { Json { { "type", "image" }, { "data", "AAAA" } }, Json { { "text", 5 } }, Json("text"), text(R"({"error":"found"})") } } },
            "found" },
        { "nothing found", Json { { "content", { text("failure"), text("{}") } } }, "upstream_tool_error" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(catalog::extract_upstream_error_code(test.result), test.code);
    }
}

TEST(PlaybackEnvironment, report_parsing)
{
    struct Case {
        std::string name;
        Json result;
        std::optional<std::string> environment; // the record's JSON text; nothing: refused
    };
    Json const report = { { "success", true }, { "environment", { { "mpvAvailable", true }, { "neteaseCliInstalled", false } } } };
    auto with = [&](Json extra) {
        auto value = report;
        value.update(extra);
        return value;
    };
    auto text = [](Json value) { return Json { { "type", "text" }, { "text", value.is_string() ? value.get<std::string>() : value.dump() } }; };
    std::string const unknown_login = R"({"mpvAvailable":true,"neteaseCliInstalled":false,"loggedIn":null})";
    std::string const logged_in = R"({"mpvAvailable":true,"neteaseCliInstalled":false,"loggedIn":true})";

    Case const cases[] = {
        { "structured, no auth", Json { { "structuredContent", report } }, unknown_login },
        { "structured, auth success", Json { { "structuredContent", with({ { "auth", { { "success", true } } } }) } }, logged_in },
        { "auth success not a boolean", Json { { "structuredContent", with({ { "auth", { { "success", "yes" } } } }) } }, unknown_login },
        { "auth not an object", Json { { "structuredContent", with({ { "auth", true } }) } }, unknown_login },
        { "isError false", Json { { "isError", false }, { "structuredContent", report } }, unknown_login },
        { "the second text when the first is not JSON", Json { { "content", { text("checking..."), text(report) } } }, unknown_login },
        { "elements of another type are skipped",
            Json { { "content", { Json { { "type", "json" }, { "text", with({ { "success", false } }).dump() } }, text(report) } } }, unknown_login },
        { "isError refused", Json { { "isError", true }, { "structuredContent", report } }, std::nullopt },
        { "structured content present but null", Json { { "structuredContent", nullptr }, { "content", { text(report) } } }, std::nullopt },
        { "the first JSON text decides", Json { { "content", { text(Json { { "success", true } }), text(report) } } }, std::nullopt },
        { "success false", Json { { "structuredContent", with({ { "success", false } }) } }, std::nullopt },
        { "success missing", Json { { "structuredContent", { { "environment", report["environment"] } } } }, std::nullopt },
        { "mpvAvailable not a boolean",
            Json { { "structuredContent", with({ { "environment", { { "mpvAvailable", "yes" }, { "neteaseCliInstalled", false } } } }) } }, std::nullopt },
        { "neteaseCliInstalled missing", Json { { "structuredContent", with({ { "environment", { { "mpvAvailable", true } } } }) } }, std::nullopt },
        { "environment not an object", Json { { "structuredContent", with({ { "environment", "ok" } }) } }, std::nullopt },
        { "no JSON text at all", Json { { "content", { text("fine") } } }, std::nullopt },
        { "no payload", Json::object(), std::nullopt },
        { "not an object", Json::array({ report }), std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto parsed = store::parse_playback_environment(test.result);
        if (!test.environment) {
            EXPECT_THAT(parsed, ErrorMessage("Invalid NetEase Music environment response"));
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(parsed->to_json().dump(), *test.environment);
    }
}

TEST(PlaybackEnvironment, only_playback_tools_are_kept_in_order)
{
    auto tools = named_tools({ "next_song", "check_environment", "play_song", "Stop", "login", "search_song", "stop " });
    tools.push_back(Json { { "name", Json::array({ "stop" }) } });
    tools.push_back(Json { { "description", "stop" } });
    tools.push_back(Json("stop"));
    auto kept = store::music_playback_tools(tools);
    std::vector<std::string> names;
    for (auto const& tool : kept)
        names.push_back(tool["name"]);
    EXPECT_THAT(names, ElementsAre("next_song", "play_song", "search_song"));
    EXPECT_EQ(kept[0], tools[0]) << "definitions are kept whole";
    EXPECT_THAT(store::music_playback_tools(named_tools({ "stop", "pause", "resume", "play_song", "next_song", "play_track", "get_status", "search_song" })),
        ::testing::SizeIs(8));
}

// The status commands run their outside checks before the connection-list lock: a slow check never holds it,
// and a held lock never delays the check.
class ManagedStatus : public ::testing::Test {
protected:
    void start(Providers providers)
    {
        state = std::make_shared<LocalMcpState>(app.runtime().executor(),
            LocalMcpContext { .providers = std::move(providers), .keychain = std::make_shared<platform::keychain::FakeKeychain>() });
        app.manage(state);
    }

    std::future<shell::Reply> call(std::string name)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(lib::invoke_handler(shell::Call(app, std::move(name), Json::object(),
            [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        return reply;
    }

    kestrin::testing::TempDir data;
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = data.path() } };
    std::shared_ptr<LocalMcpState> state;
};

TEST_F(ManagedStatus, codex_login_is_checked_only_with_an_executable_and_outside_the_lock)
{
    auto executable = std::make_shared<std::optional<std::filesystem::path>>();
    auto logins = std::make_shared<std::atomic<int>>(0);
    auto login_reached = std::make_shared<std::promise<void>>();
    auto providers = Providers::none();
    providers.codex_executable = [executable](std::filesystem::path const&) { return *executable; };
    providers.codex_login_status = [logins, login_reached](std::filesystem::path) -> shared::async::Task<bool> {
        if (logins->fetch_add(1) == 0)
            login_reached->set_value();
        co_return true;
    };
    start(std::move(providers));

    auto missing = call("local_mcp_codex_status");
    ASSERT_EQ(missing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(missing.get().json, R"({"installed":false,"signedIn":false,"enabled":false})");
    EXPECT_EQ(logins->load(), 0);

    *executable = data / "codex";
    auto held = state->connections_lock.try_lock();
    ASSERT_TRUE(held);
    auto found = call("local_mcp_codex_status");
    EXPECT_EQ(login_reached->get_future().wait_for(10s), std::future_status::ready) << "the login check waited for the list lock";
    EXPECT_EQ(found.wait_for(200ms), std::future_status::timeout) << "the list was read without the lock";
    held.release();
    ASSERT_EQ(found.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(found.get().json, R"({"installed":true,"signedIn":true,"enabled":false})");
    EXPECT_EQ(logins->load(), 1);
}

TEST_F(ManagedStatus, netease_installation_is_asked_before_the_lock)
{
    auto asked = std::make_shared<std::promise<void>>();
    auto providers = Providers::none();
    providers.netease_installed = [asked] {
        asked->set_value();
        return true;
    };
    start(std::move(providers));
    kestrin::testing::write_file(data / "local-mcp.json",
        R"([{"id": "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a", "name": "NetEase Cloud Music", "endpoint": "", "enabled": true, "provider": "neteaseManaged"}])");

    auto held = state->connections_lock.try_lock();
    ASSERT_TRUE(held);
    auto status = call("local_mcp_netease_status");
    EXPECT_EQ(asked->get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(status.wait_for(200ms), std::future_status::timeout);
    held.release();
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(status.get().json, R"({"supported":true,"installed":true,"enabled":true})");
}

}
}
