// The playlist fetch and the song search against the scripted HTTP server, the play addresses, and the
// choice of a playlist by name and kind.

#include "modules/local_mcp/netease/netease.h"

#include "platform/music/fake_music_app.h"
#include "shared/http.h"
#include "support/test_support.h"
#include "support_http/http_fixture.h"

#include <boost/asio/use_future.hpp>

namespace kestrin::modules::local_mcp::netease {
namespace {

using kestrin::testing::ErrorIs;
using kestrin::testing::HttpFixture;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using shared::json::Json;
using namespace std::chrono_literals;

constexpr std::uint64_t kUser = 7;
constexpr char kUnavailable[] = "netease_playlist_navigation_unavailable";

template<typename T>
T run(shared::async::Task<T> task)
{
    static shared::async::Runtime runtime(2);
    return boost::asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), boost::asio::use_future).get();
}

std::string page_target(std::uint64_t offset)
{
    return "/api/user/playlist?uid=7&limit=100&offset=" + std::to_string(offset);
}

Json page(Json playlists, bool more)
{
    return Json { { "code", 200 }, { "more", more }, { "playlist", std::move(playlists) } };
}

Json route(Json const& body)
{
    return Json { { "body", body.dump() } };
}

ContextHandle context_for(HttpFixture const& server, std::shared_ptr<platform::music::MusicDesktopApp> app = nullptr)
{
    auto context = std::make_shared<Context>();
    context->api_base = server.url("");
    context->app = app ? std::move(app) : std::make_shared<platform::music::FakeMusicApp>();
    return context;
}

// Every request the server saw, with its headers.
Json logged_requests(HttpFixture const& server)
{
    auto client = MUST(shared::http::Client::build());
    auto response = MUST(client.fetch({ .url = server.url("/__requests") }));
    return MUST(shared::json::parse(response.body));
}

std::vector<std::string> names(std::vector<Playlist> const& playlists)
{
    std::vector<std::string> result;
    for (auto const& playlist : playlists)
        result.push_back(playlist.kind + ":" + playlist.name);
    return result;
}

TEST(PlaylistFetch, pages_are_chained_with_repeats_dropped_and_the_referer_set)
{
    Json first = Json::array({
        { { "id", 11 }, { "name", " Liked " }, { "specialType", 5 }, { "userId", kUser } },
        { { "id", "12" }, { "name", "Mine" }, { "creator", { { "userId", "7" } } } },
        { { "id", 13 }, { "name", "Theirs" }, { "specialType", 5 }, { "userId", 99 } },
        { { "id", "012" }, { "name", "leading zero" } },
        { { "id", 14 }, { "name", "   " } },
    });
    Json second = Json::array({
        { { "id", 12 }, { "name", "Mine again" }, { "userId", kUser } },
        { { "id", 15 }, { "name", "Nobody's" } },
    });
    auto server = MUST(HttpFixture::start({
        { page_target(0), route(page(first, true)) },
        { page_target(3), route(page(second, false)) },
    }));
    auto result = run(fetch_user_playlists(context_for(*server), kUser));
    ASSERT_THAT(result, IsOk());
    EXPECT_TRUE(result->complete);
    EXPECT_THAT(names(result->playlists), ::testing::ElementsAre("liked:我喜欢的音乐", "created:Mine", "saved:Theirs", "saved:Nobody's"));
    EXPECT_EQ(result->playlists[0].service_name, "Liked");
    EXPECT_EQ(result->playlists[1].id, 12u);

    auto requests = logged_requests(*server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["target"], page_target(0));
    EXPECT_EQ(requests[1]["target"], page_target(3));
    bool referer_seen = false;
    for (auto const& header : requests[0]["headers"]) {
        if (header[0].get<std::string>() == "referer") {
            EXPECT_EQ(header[1], server->url("/"));
            referer_seen = true;
        }
    }
    EXPECT_TRUE(referer_seen);
}

TEST(PlaylistFetch, at_most_five_pages_are_requested)
{
    Json routes = Json::object();
    for (std::uint64_t number = 0; number < 6; ++number) {
        Json entries = Json::array();
        for (std::uint64_t index = 0; index < 100; ++index)
            entries.push_back({ { "id", number * 100 + index + 1 }, { "name", "p" + std::to_string(number * 100 + index) } });
        routes[page_target(number * 100)] = route(page(entries, true));
    }
    auto server = MUST(HttpFixture::start(routes));
    auto result = run(fetch_user_playlists(context_for(*server), kUser));
    ASSERT_THAT(result, IsOk());
    EXPECT_FALSE(result->complete);
    EXPECT_EQ(result->playlists.size(), 500u);
    EXPECT_EQ(MUST(server->request_log()).size(), 5u);
}

TEST(PlaylistFetch, an_empty_page_that_claims_more_is_incomplete)
{
    auto server = MUST(HttpFixture::start({ { page_target(0), route(page(Json::array(), true)) } }));
    auto result = run(fetch_user_playlists(context_for(*server), kUser));
    ASSERT_THAT(result, IsOk());
    EXPECT_FALSE(result->complete);
    EXPECT_TRUE(result->playlists.empty());
}

TEST(PlaylistFetch, failures_discard_every_page)
{
    Json good = route(page(Json::array({ { { "id", 1 }, { "name", "a" } } }), true));
    kestrin::testing::TempDir scratch;
    std::string at_cap_body = page(Json::array({ { { "id", 1 }, { "name", "a" } } }), false).dump();
    at_cap_body += std::string(1048576 - at_cap_body.size(), ' ');
    auto at_cap_file = kestrin::testing::write_file(scratch / "page.json", at_cap_body);
    struct Case {
        std::string name;
        Json second_page;
        bool fails;
    };
    Case const cases[] = {
        { "a redirect is not followed", { { "status", 302 }, { "redirect", page_target(0) } }, true },
        { "a body of 1 MiB and 1 byte", { { "body_size", 1048577 } }, true },
        { "a body of exactly 1 MiB", { { "body_file", at_cap_file.string() } }, false },
        { "a server error", { { "status", 500 }, { "body", "{}" } }, true },
        { "a body that is not JSON", { { "body", "<html>" } }, true },
        { "a code other than 200", route(Json { { "code", 301 }, { "playlist", Json::array() } }), true },
        { "no playlist array", route(Json { { "code", 200 } }), true },
        { "too slow for the shortened limit", { { "delay", 2 }, { "body", good["body"] } }, true },
    };
    for (auto const& c : cases) {
        auto server = MUST(HttpFixture::start({ { page_target(0), good }, { page_target(1), c.second_page } }));
        auto context = std::make_shared<Context>(*context_for(*server));
        context->timing.request_timeout = 500ms;
        auto result = run(fetch_user_playlists(context, kUser));
        if (c.fails)
            EXPECT_THAT(result, ErrorIs(kUnavailable, kUnavailable)) << c.name;
        else
            EXPECT_THAT(result, IsOk()) << c.name;
        EXPECT_EQ(MUST(server->request_log()).size(), 2u) << c.name; // the redirect target never asked for
    }
}

TEST(SongSearch, answers_against_the_server)
{
    auto song = [](Json id, std::string name, Json artists = nullptr) {
        Json entry { { "id", std::move(id) }, { "name", std::move(name) } };
        if (!artists.is_null())
            entry["artists"] = std::move(artists);
        return entry;
    };
    auto search = [](Json result) { return Json { { "code", 200 }, { "result", std::move(result) } }; };
    auto target = [](std::string_view encoded) { return "/api/search/get?s=" + std::string(encoded) + "&type=1&limit=5&offset=0"; };
    Json const no_id_songs = Json::array({ song(nullptr, "a"), song("0", "b"), song(-1, "c"), song(" 5", "d"), song("x", "e"), song(66, "sixth") });
    auto server = MUST(HttpFixture::start({
        { target("sixth"), route(search({ { "songs", no_id_songs } })) },
        { target("artists"), route(search({ { "songs", Json::array({ song(42, "Answer", Json::array({ { { "name", "A" } }, { { "id", 1 } }, "B", { { "name", "C" } } })), song("43", "No artists") }) } })) },
        { target("none"), route(search({ { "songCount", 0 } })) },
        { target("three"), route(search({ { "songCount", 3 } })) },
        { target("a+b%26c%E9%9F%B3"), route(search({ { "songs", Json::array() } })) },
    }));
    auto context = context_for(*server);
    auto search_for = [&](std::string query) { return run(search_songs(context, Json { { "query", std::move(query) } })); };

    EXPECT_THAT(search_for("sixth"), IsOkAndHolds(Json { { "tracks", Json::array() } }));
    EXPECT_THAT(run(call_tool(context, "play_song", Json { { "query", "sixth" } })), ErrorIs("netease_no_tracks", "netease_no_tracks"));
    EXPECT_THAT(search_for(" artists "), IsOkAndHolds(Json { { "tracks", Json::array({
        { { "artists", { "A", "C" } }, { "id", "42" }, { "name", "Answer" } },
        { { "artists", Json::array() }, { "id", "43" }, { "name", "No artists" } },
    }) } }));
    EXPECT_THAT(search_for("none"), IsOkAndHolds(Json { { "tracks", Json::array() } }));
    EXPECT_THAT(search_for("three"), ErrorIs("netease_search_unavailable", "netease_search_unavailable"));
    EXPECT_THAT(search_for("a b&c音"), IsOk());
    EXPECT_THAT(search_for("not routed"), ErrorIs("netease_search_unavailable", "netease_search_unavailable"));
}

TEST(SongSearch, queries_are_checked_before_any_request)
{
    auto server = MUST(HttpFixture::start({ { "*", route(Json { { "code", 200 }, { "result", { { "songCount", 0 } } } }) } }));
    auto context = context_for(*server);
    Json const refused[] = {
        Json::object(), Json { { "query", "   " } }, Json { { "query", 5 } }, Json { { "query", std::string(257, 'q') } }, Json(nullptr),
    };
    for (auto const& arguments : refused)
        EXPECT_THAT(run(search_songs(context, arguments)), ErrorIs("netease_invalid_query", "netease_invalid_query")) << arguments.dump();
    EXPECT_TRUE(MUST(server->request_log()).empty());
    EXPECT_THAT(run(search_songs(context, Json { { "query", std::string(256, 'q') } })), IsOk());
    EXPECT_EQ(MUST(server->request_log()).size(), 1u);
}

TEST(PlayAddresses, match_literals_computed_elsewhere)
{
    EXPECT_THAT(official_playlist_play_uri(123),
        IsOkAndHolds("orpheus://eyJjbWQiOiJwbGF5IiwiaWQiOjEyMywidHlwZSI6InBsYXlsaXN0In0="));
    EXPECT_THAT(official_playlist_play_uri(0), ErrorIs("netease_invalid_playlist", "netease_invalid_playlist"));
    EXPECT_THAT(official_play_uri(Json("123")), IsOkAndHolds("orpheus://eyJjbWQiOiJwbGF5IiwiaWQiOjEyMywidHlwZSI6InNvbmcifQ=="));
    for (auto const& refused : { Json(123), Json(" 123"), Json("0123"), Json(nullptr) })
        EXPECT_THAT(official_play_uri(refused), ErrorIs("netease_invalid_track", "netease_invalid_track")) << refused.dump();
}

TEST(PlaylistSelection, by_name_and_kind)
{
    std::vector<Playlist> const playlists {
        { "我喜欢的音乐", "Liked By Ann", "liked", 1 },
        { "Road Trip", "Road Trip", "created", 2 },
        { "ROAD TRIP", "ROAD TRIP", "saved", 3 },
        { "Ärger", "Ärger", "created", 4 },
        { std::string(256, 'n'), std::string(256, 'n'), "created", 5 },
    };
    struct Case {
        std::string name;
        Json arguments;
        std::variant<std::uint64_t, std::string> expected;
    };
    Case const cases[] = {
        { "kind liked alone", { { "kind", "liked" } }, 1u },
        { "the liked playlist's shown name", { { "name", "我喜欢的音乐" } }, 1u },
        { "the liked playlist's own name in another case", { { "name", "liked by ann" } }, 1u },
        { "a third spelling of two names", { { "name", "road Trip" } }, std::string("netease_playlist_name_ambiguous") },
        { "disambiguated by kind", { { "name", "road trip" }, { "kind", "saved" } }, 3u },
        { "letters outside A-Z compare exactly", { { "name", "ärger" } }, std::string("netease_playlist_not_found") },
        { "the exact non-ASCII name", { { "name", " Ärger " } }, 4u },
        { "a kind outside the three", { { "name", "Road Trip" }, { "kind", "Created" } }, std::string("netease_playlist_not_found") },
        { "256 characters", { { "name", std::string(256, 'n') } }, 5u },
        { "257 characters", { { "name", std::string(257, 'n') } }, std::string("netease_playlist_invalid_name") },
        { "no arguments", Json::object(), std::string("netease_playlist_name_required") },
        { "a blank name", { { "name", "  " }, { "kind", "created" } }, std::string("netease_playlist_name_required") },
        { "not an object", Json::array(), std::string("netease_playlist_name_required") },
    };
    for (auto const& c : cases) {
        auto chosen = select_playlist(playlists, c.arguments);
        if (auto const* id = std::get_if<std::uint64_t>(&c.expected)) {
            ASSERT_THAT(chosen, IsOk()) << c.name;
            EXPECT_EQ(chosen->id, *id) << c.name;
        } else {
            auto const& code = std::get<std::string>(c.expected);
            EXPECT_THAT(chosen, ErrorIs(code, code)) << c.name;
        }
    }
}

}
}
