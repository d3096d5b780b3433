// The NetEase card's commands through the dispatcher, on a temporary local-mcp.json: switching the managed
// connection with the application missing or installed, and the status.

#include "lib/invoke_handler.h"

#include "modules/local_mcp/netease/context.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "platform/music/fake_music_app.h"
#include "platform/music/linux_music_app.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <boost/asio/use_future.hpp>
#include <future>

namespace kestrin::modules::local_mcp {

using store::LocalMcpContext;
using store::LocalMcpState;
using store::Providers;

namespace {

using shared::json::Json;
using namespace std::chrono_literals;

class NeteaseCommands : public ::testing::Test {
protected:
    void start(std::shared_ptr<platform::music::MusicDesktopApp> music)
    {
        auto netease = std::make_shared<netease::Context>();
        netease->app = std::move(music);
        state = std::make_shared<LocalMcpState>(app.runtime().executor(),
            LocalMcpContext { .providers = Providers::builtin(netease), .keychain = std::make_shared<platform::keychain::FakeKeychain>() });
        app.manage(state);
    }

    shell::Reply call(std::string name, Json arguments)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(lib::invoke_handler(shell::Call(app, std::move(name), std::move(arguments),
            [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        if (reply.wait_for(20s) != std::future_status::ready)
            return { shell::Outcome::Rejected, "no answer" };
        return reply.get();
    }

    Json file() const { return Json::parse(kestrin::testing::read_file(data / "local-mcp.json")); }

    std::optional<std::string> revision()
    {
        auto read = [](std::shared_ptr<LocalMcpState> state) -> shared::async::Task<std::optional<std::string>> {
            auto guard = co_await state->cloud.mutex.lock();
            co_return state->cloud.value.revision;
        };
        return boost::asio::co_spawn(shared::async::serialised(app.runtime().executor()), read(state), boost::asio::use_future).get();
    }

    kestrin::testing::TempDir data;
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = data.path() } };
    std::shared_ptr<LocalMcpState> state;
};

Json user_netease_server(bool enabled)
{
    return Json { { "id", "5b0e8f3c-2d1a-4c6b-9e7f-0a1b2c3d4e5f" }, { "name", "NetEase Cloud Music" }, { "endpoint", "http://127.0.0.1:18789/mcp" },
        { "enabled", enabled }, { "provider", "http" } };
}

TEST_F(NeteaseCommands, enabling_without_the_application_changes_nothing)
{
    start(std::make_shared<platform::music::LinuxMusicApp>());
    auto original = Json::array({ user_netease_server(true) }).dump(2);
    kestrin::testing::write_file(data / "local-mcp.json", original);
    auto before = std::filesystem::last_write_time(data / "local-mcp.json");

    auto refused = call("local_mcp_netease_enable", { { "enabled", true } });
    EXPECT_EQ(refused.outcome, shell::Outcome::Rejected);
    EXPECT_EQ(refused.json, "\"netease_desktop_missing\"");
    EXPECT_EQ(kestrin::testing::read_file(data / "local-mcp.json"), original);
    EXPECT_EQ(std::filesystem::last_write_time(data / "local-mcp.json"), before);

    auto status = call("local_mcp_netease_status", Json::object());
    ASSERT_EQ(status.outcome, shell::Outcome::Resolved) << status.json;
    EXPECT_EQ(status.json, R"({"supported":true,"installed":false,"enabled":false})");
}

TEST_F(NeteaseCommands, disabling_when_none_exists_adds_a_disabled_connection)
{
    start(std::make_shared<platform::music::LinuxMusicApp>());
    auto changes = state->changes.subscribe();
    auto disabled = call("local_mcp_netease_enable", { { "enabled", false } });
    ASSERT_EQ(disabled.outcome, shell::Outcome::Resolved) << disabled.json;
    EXPECT_EQ(disabled.json, R"({"supported":true,"installed":false,"enabled":false})");
    auto stored = file();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["provider"], "neteaseManaged");
    EXPECT_EQ(stored[0]["name"], "NetEase Cloud Music");
    EXPECT_EQ(stored[0]["enabled"], false);
    EXPECT_EQ(stored[0]["tools"].size(), 6u);
    EXPECT_TRUE(changes.has_changed());
    EXPECT_EQ(revision(), std::nullopt) << "a switch does not renew the catalogue revision";

    // A second switch-off keeps the one record.
    ASSERT_EQ(call("local_mcp_netease_enable", { { "enabled", false } }).outcome, shell::Outcome::Resolved);
    EXPECT_EQ(file().size(), 1u);
    EXPECT_EQ(file()[0]["id"], stored[0]["id"]);
}

TEST_F(NeteaseCommands, enabling_switches_the_users_own_server_off_in_the_same_write)
{
    start(std::make_shared<platform::music::FakeMusicApp>());
    auto other = Json { { "id", "7c6d5e4f-3a2b-4c1d-8e9f-0a1b2c3d4e5f" }, { "name", "Time" }, { "endpoint", "http://127.0.0.1:9000/mcp" },
        { "enabled", true }, { "provider", "http" } };
    kestrin::testing::write_file(data / "local-mcp.json", Json::array({ user_netease_server(true), other }).dump(2));

    auto enabled = call("local_mcp_netease_enable", { { "enabled", true } });
    ASSERT_EQ(enabled.outcome, shell::Outcome::Resolved) << enabled.json;
    EXPECT_EQ(enabled.json, R"({"supported":true,"installed":true,"enabled":true})");
    auto stored = file();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]["enabled"], false); // the user's NetEase server
    EXPECT_EQ(stored[1]["enabled"], true);  // an unrelated server
    EXPECT_EQ(stored[2]["provider"], "neteaseManaged");
    EXPECT_EQ(stored[2]["enabled"], true);
    EXPECT_EQ(revision(), std::nullopt) << "a switch does not renew the catalogue revision";

    EXPECT_EQ(call("local_mcp_netease_enable", { { "enabled", false } }).json, R"({"supported":true,"installed":true,"enabled":false})");
    EXPECT_EQ(call("local_mcp_netease_status", Json::object()).json, R"({"supported":true,"installed":true,"enabled":false})");

    auto missing = call("local_mcp_netease_enable", Json::object());
    EXPECT_EQ(missing.outcome, shell::Outcome::Rejected);
}

TEST_F(NeteaseCommands, an_unreadable_file_is_the_commands_failure)
{
    start(std::make_shared<platform::music::FakeMusicApp>());
    kestrin::testing::write_file(data / "local-mcp.json", "{ not a list");
    auto enabled = call("local_mcp_netease_enable", { { "enabled", true } });
    EXPECT_EQ(enabled.outcome, shell::Outcome::Rejected);
    EXPECT_EQ(enabled.json, "\"Invalid MCP configuration\"");
    EXPECT_EQ(kestrin::testing::read_file(data / "local-mcp.json"), "{ not a list");
    EXPECT_EQ(call("local_mcp_netease_status", Json::object()).json, "\"Invalid MCP configuration\"");
}

}
}
