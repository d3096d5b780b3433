#pragma once
// The user's playlists: the signed-in user read from the desktop application's key-value store, the playlists
// fetched from the service's web API, choosing one by name and kind, and its play address; also the id rule that
// songs and playlists share. Every failure is an `Error` whose code and message are the same "netease_..." word.

#include "modules/local_mcp/netease/context.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::netease {

// Whether `text` is the canonical decimal form of a number from 1 to 2^64-1 (no sign, no leading zero, no
// white space), and that number.
std::optional<std::uint64_t> parse_positive_id(std::string_view text);
// A JSON string that passes `parse_positive_id` once trimmed, or a JSON non-negative integer other than 0.
std::optional<std::uint64_t> json_positive_id(shared::json::Json const&);

struct Playlist {
    std::string name;         // shown to the agent ("我喜欢的音乐" for the liked songs)
    std::string service_name; // as the service names it, trimmed
    std::string kind;         // "liked", "created" or "saved"
    std::uint64_t id { 0 };

    // {"kind", "name"}.
    shared::json::Json metadata() const;
    bool operator==(Playlist const&) const = default;
};

struct PlaylistPage {
    std::vector<Playlist> playlists;
    bool more { false };
};

struct PlaylistList {
    std::vector<Playlist> playlists;
    bool complete { false };
};

struct PlaylistArguments {
    std::optional<std::string> name;
    std::optional<std::string> kind;
};

// The user id stored in the application's key-value store below the home directory; every failure is
// "netease_playlist_sign_in_required". Blocking.
ErrorOr<std::uint64_t> signed_in_user_id(Context const&);
// The same lookup on the store file's bytes.
ErrorOr<std::uint64_t> user_id_from_store(std::string_view file);

// Up to five pages of the user's playlists, each id once; "netease_playlist_navigation_unavailable" when any
// request fails.
shared::async::Task<ErrorOr<PlaylistList>> fetch_user_playlists(ContextHandle, std::uint64_t user_id);
ErrorOr<PlaylistPage> parse_user_playlists_response(shared::json::Json const& answer, std::uint64_t user_id);

// The name and kind of a "play_playlist" call: "netease_playlist_invalid_name" or
// "netease_playlist_name_required".
ErrorOr<PlaylistArguments> validate_playlist_arguments(shared::json::Json const& arguments);
// The one playlist the arguments name: "netease_playlist_not_found", "netease_playlist_name_ambiguous", or
// the argument errors above.
ErrorOr<Playlist> select_playlist(std::vector<Playlist> const&, shared::json::Json const& arguments);

// "orpheus://" and the base64 of {"cmd":"play","id":N,"type":"playlist"}; "netease_invalid_playlist" for 0.
ErrorOr<std::string> official_playlist_play_uri(std::uint64_t playlist_id);

}
