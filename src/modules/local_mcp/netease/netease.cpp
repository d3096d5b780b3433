#include "modules/local_mcp/netease/netease.h"

#include "modules/local_mcp/netease/error.h"
#include "modules/local_mcp/netease/player.h"
#include "modules/local_mcp/netease/web_api.h"
#include "shared/blocking.h"
#include "shared/crypto.h"
#include "shared/env.h"
#include "shared/paths.h"
#include "shared/text.h"

#include "netease/netease_build.h"

#include <thread>

namespace kestrin::modules::local_mcp::netease {

using shared::json::Json;
using shared::json::member_or_null;

namespace {

constexpr std::string_view kPlayer = "NetEase Cloud Music desktop";
constexpr std::uint64_t kSearchBodyCap = 262144;
constexpr std::size_t kMaxQueryCharacters = 256;

Json tool(std::string_view name, std::string_view description, Json schema)
{
    return Json { { "description", description }, { "inputSchema", std::move(schema) }, { "name", name } };
}

Json query_schema()
{
    return Json { { "properties", { { "query", { { "maxLength", 256 }, { "type", "string" } } } } }, { "required", { "query" } }, { "type", "object" } };
}

Json no_arguments_schema()
{
    return Json { { "properties", Json::object() }, { "type", "object" } };
}

}

Context Context::make_default()
{
    Context context;
    context.app = platform::music::installed_app();
    context.api_base = std::string(kDefaultApiBase);
    context.home = [] { return shared::paths::process_context().home; };
    context.now = [] { return std::chrono::steady_clock::now(); };
    context.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    return context;
}

bool installed(Context const& context)
{
    return context.app->installed();
}

std::vector<Json> tool_definitions()
{
    return {
        tool("list_playlists",
            "List liked songs, created playlists and saved playlists from the signed-in official NetEase Cloud Music desktop app. If complete is false, some playlists may not be shown.",
            no_arguments_schema()),
        tool("play_playlist",
            "Play an entire personal NetEase playlist in the official desktop app. Use kind liked without a name for Liked Songs. Otherwise use the exact name from list_playlists; specify created or saved to disambiguate.",
            Json { { "properties", { { "kind", { { "enum", { "liked", "created", "saved" } } } }, { "name", { { "maxLength", 256 }, { "type", "string" } } } } }, { "type", "object" } }),
        tool("stop",
            "Stop the music by pausing the official NetEase Cloud Music desktop app on the paired computer. Keeps the queue and current position.",
            no_arguments_schema()),
        tool("search_song", "Search NetEase Cloud Music for song titles and artists", query_schema()),
        tool("play_song",
            "Find a song by title and optionally artist, then send it to the official NetEase Cloud Music desktop app on the paired computer",
            query_schema()),
        tool("play_track", "Send a NetEase search result ID to the official NetEase Cloud Music desktop app on the paired computer",
            Json { { "properties", { { "id", { { "pattern", "^[1-9][0-9]*$" }, { "type", "string" } } } } }, { "required", { "id" } }, { "type", "object" } }),
    };
}

std::optional<Json> track_from_song(Json const& song)
{
    if (!song.is_object())
        return std::nullopt;
    auto id_value = song.value("id", Json());
    std::string id;
    if (id_value.is_string() && parse_positive_id(id_value.get_ref<std::string const&>()))
        id = id_value.get<std::string>();
    else if (id_value.is_number_unsigned() && id_value.get<std::uint64_t>() != 0)
        id = std::to_string(id_value.get<std::uint64_t>());
    else if (id_value.is_number_integer() && id_value.get<std::int64_t>() > 0)
        id = std::to_string(id_value.get<std::int64_t>());
    else
        return std::nullopt;
    auto name = song.find("name");
    if (name == song.end() || !name->is_string())
        return std::nullopt;
    Json artists = Json::array();
    auto listed = song.find("artists");
    if (listed != song.end() && listed->is_array()) {
        for (auto const& artist : *listed) {
            if (!artist.is_object())
                continue;
            auto artist_name = artist.find("name");
            if (artist_name != artist.end() && artist_name->is_string())
                artists.push_back(*artist_name);
        }
    }
    return Json { { "artists", std::move(artists) }, { "id", std::move(id) }, { "name", *name } };
}

ErrorOr<Json> parse_search_response(Json const& answer)
{
    if (!reports_success(answer))
        return code_error(codes::kSearchUnavailable);
    auto result = answer.find("result");
    if (result != answer.end() && result->is_object()) {
        auto songs = result->find("songs");
        if (songs != result->end() && songs->is_array()) {
            Json tracks = Json::array();
            std::size_t taken = 0;
            for (auto const& song : *songs) {
                if (taken++ == 5)
                    break;
                if (auto track = track_from_song(song))
                    tracks.push_back(std::move(*track));
            }
            return Json { { "tracks", std::move(tracks) } };
        }
        auto count = result->find("songCount");
        if (count != result->end() && count->is_number_integer() && count->get<std::int64_t>() == 0)
            return Json { { "tracks", Json::array() } };
    }
    return code_error(codes::kSearchUnavailable);
}

shared::async::Task<ErrorOr<Json>> search_songs(ContextHandle context, Json arguments)
{
    auto const& query_value = member_or_null(arguments, "query");
    if (!query_value.is_string())
        co_return code_error(codes::kInvalidQuery);
    auto query = std::string(shared::text::trim(query_value.get_ref<std::string const&>()));
    if (query.empty() || shared::text::scalar_count(query) > kMaxQueryCharacters)
        co_return code_error(codes::kInvalidQuery);

    QueryPairs pairs { { "s", query }, { "type", "1" }, { "limit", "5" }, { "offset", "0" } };
    auto job = [context, pairs = std::move(pairs)]() -> ErrorOr<Json> {
        return get_json(*context, "/api/search/get", pairs, kSearchBodyCap);
    };
    auto answer = co_await shared::async::spawn_blocking_or(std::move(job), code_error(codes::kSearchUnavailable));
    if (!answer)
        co_return code_error(codes::kSearchUnavailable);
    co_return parse_search_response(*answer);
}

ErrorOr<std::string> official_play_uri(Json const& id)
{
    if (!id.is_string())
        return code_error(codes::kInvalidTrack);
    auto number = parse_positive_id(id.get_ref<std::string const&>());
    if (!number)
        return code_error(codes::kInvalidTrack);
    auto text = "{\"cmd\":\"play\",\"id\":" + std::to_string(*number) + ",\"type\":\"song\"}";
    return "orpheus://" + shared::crypto::base64_encode(text);
}

shared::async::Task<ErrorOr<void>> open_official_uri(ContextHandle context, std::string address)
{
    if (!installed(*context))
        co_return code_error(codes::kDesktopMissing);
    auto job = [context, address = std::move(address)]() -> bool {
        return context->app->open_in_background(address, context->timing.open_limit).has_value();
    };
    auto const opened = co_await shared::async::spawn_blocking_or(std::move(job), false);
    if (!opened)
        co_return code_error(codes::kDesktopLaunchFailed);
    co_return ErrorOr<void> {};
}

shared::async::Task<ErrorOr<Json>> dispatch_play(ContextHandle context, Json id)
{
    CO_TRY_ASSIGN(auto address, official_play_uri(id));
    CO_TRY(co_await open_official_uri(context, std::move(address)));
    co_return Json { { "dispatched", true }, { "id", std::move(id) }, { "player", kPlayer } };
}

namespace {

shared::async::Task<ErrorOr<std::vector<Playlist>>> user_playlists(ContextHandle context, bool* complete)
{
    if (!installed(*context))
        co_return code_error(codes::kDesktopMissing);
    auto job = [context]() { return signed_in_user_id(*context); };
    CO_TRY_ASSIGN(auto user_id, co_await shared::async::spawn_blocking_or(std::move(job), code_error(codes::kPlaylistSignInRequired)));
    CO_TRY_ASSIGN(auto list, co_await fetch_user_playlists(context, user_id));
    *complete = list.complete;
    co_return std::move(list.playlists);
}

}

shared::async::Task<ErrorOr<Json>> call_tool(ContextHandle context, std::string tool, Json arguments)
{
    if (tool == "list_playlists") {
        bool complete = false;
        CO_TRY_ASSIGN(auto playlists, co_await user_playlists(context, &complete));
        Json listed = Json::array();
        for (auto const& playlist : playlists)
            listed.push_back(playlist.metadata());
        co_return Json { { "complete", complete }, { "playlists", std::move(listed) } };
    }
    if (tool == "play_playlist") {
        CO_TRY(validate_playlist_arguments(arguments));
        bool complete = false;
        CO_TRY_ASSIGN(auto playlists, co_await user_playlists(context, &complete));
        CO_TRY_ASSIGN(auto chosen, select_playlist(playlists, arguments));
        CO_TRY_ASSIGN(auto address, official_playlist_play_uri(chosen.id));
        CO_TRY(co_await open_official_uri(context, std::move(address)));
        co_return Json { { "dispatched", true }, { "player", kPlayer }, { "playlist", chosen.metadata() } };
    }
    if (tool == "stop") {
        auto job = [context]() { return player::pause(*context); };
        CO_TRY_ASSIGN(auto changed, co_await shared::async::spawn_blocking_or(std::move(job), code_error(codes::kPlaybackControlUnavailable)));
        co_return Json { { "changed", changed }, { "state", "paused" } };
    }
    if (tool == "search_song")
        co_return co_await search_songs(context, std::move(arguments));
    if (tool == "play_song") {
        CO_TRY_ASSIGN(auto found, co_await search_songs(context, std::move(arguments)));
        auto pointer = Json::json_pointer("/tracks/0/id");
        if (!found.contains(pointer))
            co_return code_error(codes::kNoTracks);
        co_return co_await dispatch_play(context, found.at(pointer));
    }
    if (tool == "play_track")
        co_return co_await dispatch_play(context, member_or_null(arguments, "id"));
    co_return code_error(codes::kUnknownTool);
}

}
