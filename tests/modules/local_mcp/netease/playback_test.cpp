// Pausing through the scripted application's menu on a clock that the sleeps move forward, and the tool
// dispatch with the application installed or not.

#include "modules/local_mcp/netease/netease.h"
#include "modules/local_mcp/netease/player.h"

#include "modules/local_mcp/netease/store_builder.h"
#include "platform/music/fake_music_app.h"
#include "platform/music/linux_music_app.h"
#include "support/test_support.h"
#include "support_http/http_fixture.h"

#include <boost/asio/use_future.hpp>

namespace kestrin::modules::local_mcp::netease {
namespace {

using kestrin::testing::ErrorIs;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using platform::music::FakeMusicApp;
using shared::json::Json;
using namespace std::chrono_literals;

template<typename T>
T run(shared::async::Task<T> task)
{
    static shared::async::Runtime runtime(2);
    return boost::asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), boost::asio::use_future).get();
}

// A context whose clock moves only when the pause sleeps.
struct SteppedContext {
    std::shared_ptr<FakeMusicApp> app;
    std::shared_ptr<std::chrono::steady_clock::time_point> clock = std::make_shared<std::chrono::steady_clock::time_point>();
    std::shared_ptr<int> sleeps = std::make_shared<int>(0);
    Context context;

    explicit SteppedContext(FakeMusicApp::Script script)
        : app(std::make_shared<FakeMusicApp>(std::move(script)))
    {
        context.app = app;
        context.now = [clock = clock] { return *clock; };
        context.sleep = [clock = clock, sleeps = sleeps](std::chrono::milliseconds duration) {
            EXPECT_EQ(duration, 60ms);
            *clock += duration;
            ++*sleeps;
        };
    }
};

TEST(Pause, through_the_scripted_menu)
{
    using Script = FakeMusicApp::Script;
    struct Case {
        std::string name;
        Script script;
        std::variant<bool, std::string> expected;
        int presses;
    };
    Case const cases[] = {
        { "not installed", Script { .installed = false }, std::string("netease_desktop_missing"), 0 },
        { "not running", Script { .running = false }, false, 0 },
        { "control not allowed", Script { .control_allowed = false }, std::string("netease_playback_control_unavailable"), 0 },
        { "no application element", Script { .element_available = false }, std::string("netease_playback_control_unavailable"), 0 },
        { "no menu bar", Script { .has_menu_bar = false }, std::string("netease_playback_control_unavailable"), 0 },
        { "no playback item", Script { .without_playback_item = true }, std::string("netease_playback_control_unavailable"), 0 },
        { "already paused", Script { .playback = FakeMusicApp::Playback::Paused }, false, 0 },
        { "already paused, Chinese menu", Script { .titles = FakeMusicApp::Titles::Chinese, .playback = FakeMusicApp::Playback::Paused }, false, 0 },
        { "paused at once", Script { .reads_until_paused = 0 }, true, 1 },
        { "paused after 3 reads", Script { .reads_until_paused = 3 }, true, 1 },
        { "paused after 3 reads, Chinese menu", Script { .titles = FakeMusicApp::Titles::Chinese, .reads_until_paused = 3 }, true, 1 },
        { "the press refused", Script { .refuse_press = true }, std::string("netease_playback_control_unavailable"), 1 },
        { "still Pause after 2 s", Script { .reads_until_paused = std::nullopt }, std::string("netease_pause_unconfirmed"), 1 },
    };
    for (auto const& c : cases) {
        SteppedContext stepped(c.script);
        auto result = player::pause(stepped.context);
        if (auto const* changed = std::get_if<bool>(&c.expected)) {
            EXPECT_THAT(result, IsOkAndHolds(*changed)) << c.name;
        } else {
            auto const& code = std::get<std::string>(c.expected);
            EXPECT_THAT(result, ErrorIs(code, code)) << c.name;
        }
        EXPECT_EQ(stepped.app->presses(), c.presses) << c.name;
        EXPECT_EQ(stepped.app->live_elements(), 0) << c.name; // the handle is released on every path
    }

    SteppedContext counted(Script { .reads_until_paused = 3 });
    ASSERT_THAT(player::pause(counted.context), IsOkAndHolds(true));
    EXPECT_EQ(*counted.sleeps, 3); // the first check right after the press, then one per 60 ms
    EXPECT_EQ(counted.app->last_messaging_timeout(), 750ms);

    SteppedContext never(Script { .reads_until_paused = std::nullopt });
    ASSERT_THAT(player::pause(never.context), ErrorIs("netease_pause_unconfirmed", "netease_pause_unconfirmed"));
    EXPECT_GE(*never.clock - std::chrono::steady_clock::time_point {}, 2000ms);
    EXPECT_LT(*never.clock - std::chrono::steady_clock::time_point {}, 2120ms);
}

TEST(CallTool, without_the_application)
{
    auto context = std::make_shared<Context>();
    context->app = std::make_shared<platform::music::LinuxMusicApp>();
    context->now = [] { return std::chrono::steady_clock::now(); };
    struct Case {
        std::string tool;
        Json arguments;
        std::string code;
    };
    Case const cases[] = {
        { "list_playlists", nullptr, "netease_desktop_missing" },
        { "play_playlist", { { "kind", "liked" } }, "netease_desktop_missing" },
        { "play_playlist", { { "name", std::string(257, 'x') } }, "netease_playlist_invalid_name" },
        { "play_track", { { "id", "123" } }, "netease_desktop_missing" },
        { "play_track", { { "id", 123 } }, "netease_invalid_track" },
        { "play_track", Json::object(), "netease_invalid_track" },
        { "stop", nullptr, "netease_desktop_missing" },
        { "pause", nullptr, "netease_unknown_tool" },
        { "Stop", nullptr, "netease_unknown_tool" },
    };
    for (auto const& c : cases)
        EXPECT_THAT(run(call_tool(context, c.tool, c.arguments)), ErrorIs(c.code, c.code)) << c.tool << " " << c.arguments.dump();
}

TEST(CallTool, with_the_scripted_application)
{
    kestrin::testing::TempDir home;
    kestrin::testing::write_file(home / "Library/Application Support/com.netease.163music/Documents/storage/mmkv.default",
        store(record("userInfo", binary_plist("{'userId': 7}"))));

    Json playlists { { "code", 200 }, { "more", false }, { "playlist", Json::array({
        { { "id", 501 }, { "name", "Liked" }, { "specialType", 5 }, { "userId", 7 } },
        { { "id", 502 }, { "name", "Focus" }, { "userId", 7 } },
    }) } };
    auto server = MUST(kestrin::testing::HttpFixture::start({ { "/api/user/playlist?uid=7&limit=100&offset=0", { { "body", playlists.dump() } } } }));
    auto app = std::make_shared<FakeMusicApp>();
    auto context = std::make_shared<Context>();
    context->app = app;
    context->api_base = server->url("");
    context->home = [path = home.path()] { return std::optional(path); };
    context->now = [] { return std::chrono::steady_clock::now(); };
    context->sleep = [](std::chrono::milliseconds) { };

    EXPECT_THAT(run(call_tool(context, "list_playlists", nullptr)), IsOkAndHolds(Json { { "complete", true }, { "playlists", Json::array({
        { { "kind", "liked" }, { "name", "我喜欢的音乐" } }, { { "kind", "created" }, { "name", "Focus" } } }) } }));
    EXPECT_THAT(run(call_tool(context, "play_playlist", Json { { "kind", "liked" } })),
        IsOkAndHolds(Json { { "dispatched", true }, { "player", "NetEase Cloud Music desktop" }, { "playlist", { { "kind", "liked" }, { "name", "我喜欢的音乐" } } } }));
    EXPECT_THAT(run(call_tool(context, "play_track", Json { { "id", "123" } })),
        IsOkAndHolds(Json { { "dispatched", true }, { "id", "123" }, { "player", "NetEase Cloud Music desktop" } }));
    EXPECT_THAT(app->opened_addresses(), ::testing::ElementsAre(
        MUST(official_playlist_play_uri(501)), "orpheus://eyJjbWQiOiJwbGF5IiwiaWQiOjEyMywidHlwZSI6InNvbmcifQ=="));
    EXPECT_THAT(run(call_tool(context, "stop", Json::object())), IsOkAndHolds(Json { { "changed", true }, { "state", "paused" } }));
    EXPECT_THAT(run(call_tool(context, "stop", Json::object())), IsOkAndHolds(Json { { "changed", false }, { "state", "paused" } }));

    auto refusing = std::make_shared<Context>(*context);
    refusing->app = std::make_shared<FakeMusicApp>(FakeMusicApp::Script { .open_failure = "exit status 1" });
    EXPECT_THAT(run(call_tool(refusing, "play_track", Json { { "id", "5" } })), ErrorIs("netease_desktop_launch_failed", "netease_desktop_launch_failed"));
}

}
}
