#pragma once
// The error vocabulary of the music provider: every failure is an `Error` whose code and message are the same
// word, one of the codes below.

#include <string_view>

namespace kestrin::modules::local_mcp::netease::codes {

inline constexpr std::string_view kDesktopLaunchFailed = "netease_desktop_launch_failed";
inline constexpr std::string_view kDesktopMissing = "netease_desktop_missing";
inline constexpr std::string_view kInvalidPlaylist = "netease_invalid_playlist";
inline constexpr std::string_view kInvalidQuery = "netease_invalid_query";
inline constexpr std::string_view kInvalidTrack = "netease_invalid_track";
inline constexpr std::string_view kNoTracks = "netease_no_tracks";
inline constexpr std::string_view kPauseUnconfirmed = "netease_pause_unconfirmed";
inline constexpr std::string_view kPlaybackControlUnavailable = "netease_playback_control_unavailable";
inline constexpr std::string_view kPlaylistInvalidName = "netease_playlist_invalid_name";
inline constexpr std::string_view kPlaylistNameAmbiguous = "netease_playlist_name_ambiguous";
inline constexpr std::string_view kPlaylistNameRequired = "netease_playlist_name_required";
inline constexpr std::string_view kPlaylistNavigationUnavailable = "netease_playlist_navigation_unavailable";
inline constexpr std::string_view kPlaylistNotFound = "netease_playlist_not_found";
inline constexpr std::string_view kPlaylistSignInRequired = "netease_playlist_sign_in_required";
inline constexpr std::string_view kSearchUnavailable = "netease_search_unavailable";
inline constexpr std::string_view kUnknownTool = "netease_unknown_tool";

}
