// The managed NetEase tools through the hub's tool invocation, with the scripted application installed and a
// real local-mcp.json: the music lock, the re-check of the connection, and the bare error codes.

#include "modules/local_mcp/calls/invoke.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/netease/context.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/music/fake_music_app.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <thread>

namespace kestrin::modules::local_mcp {

using store::Connection;
using store::LocalMcpContext;
using store::LocalMcpState;
using store::Providers;

namespace {

namespace asio = shared::async::asio;
using platform::music::FakeMusicApp;
using shared::json::Json;
using namespace std::chrono_literals;

constexpr char kId[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class NeteaseThroughHub : public ::testing::Test {
protected:
    NeteaseThroughHub()
    {
        auto netease = std::make_shared<netease::Context>();
        netease->app = music;
        netease->now = [] { return std::chrono::steady_clock::now(); };
        netease->sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
        state = std::make_shared<LocalMcpState>(app.runtime().executor(),
            LocalMcpContext { .providers = Providers::builtin(netease), .keychain = std::make_shared<platform::keychain::FakeKeychain>() });
        write_connection(std::nullopt);
    }

    void write_connection(std::optional<std::vector<std::string>> disabled_tools)
    {
        Json record { { "id", kId }, { "name", "NetEase Cloud Music" }, { "endpoint", "" }, { "enabled", true }, { "provider", "neteaseManaged" } };
        if (disabled_tools)
            record["disabledTools"] = *disabled_tools;
        kestrin::testing::write_file(data.path() / "local-mcp.json", Json::array({ record }).dump(2));
    }

    std::vector<Connection> connections()
    {
        auto read = store::read_connections(app, state->providers());
        EXPECT_TRUE(read.has_value());
        return read.value_or(std::vector<Connection> {});
    }

    // Starts a call of `tool` over the snapshot `list`; the MCP result arrives through the future.
    std::future<Json> start_call(std::vector<Connection> const& list, std::string const& tool, Json arguments = Json::object())
    {
        std::string alias;
        for (auto const& entry : catalog::resolved_catalog_entries(list)) {
            if (entry.tool["name"] == tool)
                alias = entry.alias;
        }
        EXPECT_FALSE(alias.empty()) << tool << " is not offered";
        Json params { { "name", alias }, { "arguments", std::move(arguments) } };
        return asio::co_spawn(shared::async::serialised(app.runtime().executor()), calls::invoke_tool(list, std::move(params), store::audit_log_path(app), &app, state),
            asio::use_future);
    }

    static Json payload(Json const& result) { return Json::parse(result["content"][0]["text"].get<std::string>()); }

    Json last_audit() const
    {
        std::ifstream stream(data.path() / "runtime/logs/local-mcp.jsonl");
        Json last;
        for (std::string line; std::getline(stream, line);)
            last = Json::parse(line);
        return last;
    }

    kestrin::testing::TempDir data;
    std::shared_ptr<FakeMusicApp> music = std::make_shared<FakeMusicApp>(FakeMusicApp::Script { .reads_until_paused = 4 });
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = data.path() } };
    std::shared_ptr<LocalMcpState> state;
};

TEST_F(NeteaseThroughHub, two_calls_at_once_run_one_after_the_other)
{
    auto list = connections();
    auto first = start_call(list, "stop");
    auto second = start_call(list, "stop");
    std::vector<Json> payloads { payload(first.get()), payload(second.get()) };
    EXPECT_EQ(music->most_live_elements(), 1); // never two pauses at once
    EXPECT_THAT(payloads, ::testing::UnorderedElementsAre(Json { { "changed", true }, { "state", "paused" } }, Json { { "changed", false }, { "state", "paused" } }));
    EXPECT_EQ(music->presses(), 1);
}

TEST_F(NeteaseThroughHub, a_tool_disabled_since_the_snapshot_is_refused_with_its_reason)
{
    auto list = connections();
    write_connection(std::vector<std::string> { "stop" });
    auto result = start_call(list, "stop").get();
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(payload(result), (Json { { "error", "desktop_mcp_unavailable" } }));
    EXPECT_EQ(last_audit()["reason"], "connection or tool disabled");
    EXPECT_EQ(music->presses(), 0);

    std::filesystem::remove(data.path() / "local-mcp.json"); // the connection is gone
    EXPECT_EQ(payload(start_call(list, "search_song", Json { { "query", "x" } }).get()), (Json { { "error", "desktop_mcp_unavailable" } }));
}

TEST_F(NeteaseThroughHub, provider_codes_come_back_without_detail)
{
    auto list = connections();
    // A connection that lists a tool the provider does not have.
    list.at(0).tools.push_back(Json { { "name", "pause" }, { "description", "Pause" }, { "inputSchema", { { "type", "object" } } } });
    auto unknown = start_call(list, "pause").get();
    EXPECT_EQ(unknown["isError"], true);
    EXPECT_EQ(payload(unknown), (Json { { "error", "netease_unknown_tool" } }));
    EXPECT_FALSE(last_audit().contains("reason") && !last_audit()["reason"].is_null());

    EXPECT_EQ(payload(start_call(list, "play_track", Json { { "id", 5 } }).get()), (Json { { "error", "netease_invalid_track" } }));
    EXPECT_EQ(payload(start_call(list, "play_track", Json { { "id", "5" } }).get()),
        (Json { { "dispatched", true }, { "id", "5" }, { "player", "NetEase Cloud Music desktop" } }));
    EXPECT_THAT(music->opened_addresses(), ::testing::SizeIs(1));
}

}
}
