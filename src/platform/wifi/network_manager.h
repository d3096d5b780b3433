#pragma once
// The NetworkManager back end of WifiSource: asks nmcli, in terse mode, for the access points in range (the one
// in use among them) and for the SSIDs of the saved Wi-Fi profiles.

#include "platform/wifi/wifi_source.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::platform::wifi {

class NetworkManagerSource final : public WifiSource {
public:
    struct Options {
        std::string program { "nmcli" };
        // The tool's whole environment (PATH included); nothing means ours.
        std::optional<std::map<std::string, std::string>> environment;
    };

    NetworkManagerSource() = default;
    explicit NetworkManagerSource(Options options)
        : m_options(std::move(options))
    {
    }

    // Access points come first ("current" for the one in use, else "scan"), then saved profiles ("saved").
    // A failing access-point listing still leaves the saved profiles to list, unless nmcli or NetworkManager
    // cannot be reached at all; a failing profile query ends the collection.
    SourceResult collect(std::chrono::steady_clock::time_point deadline) const override;

private:
    Options m_options;
};

// One line of nmcli's terse tabular output split into its fields: ":" separates them, "\:" and "\\" stand for
// ":" and "\".
std::vector<std::string> split_terse_line(std::string_view line);

// The modes named by nmcli's SECURITY column ("WPA1 WPA2", "WPA2 WPA3 802.1X"; blank or "--" for an open
// network). Empty when the column holds a word nmcli is not known to write.
std::vector<Security> security_from_nmcli(std::string_view column);

}
