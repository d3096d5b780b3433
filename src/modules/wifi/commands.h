#pragma once
// The list of Wi-Fi networks the page offers when provisioning the robot: what every source saw (the network
// in use, the networks in range and the saved ones), normalised, merged, with saved networks that are in range
// left out, and sorted. Nothing is kept between calls.

#include "platform/wifi/wifi_source.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::wifi::commands {

// One entry of the list; serialised as {ssid, signal, signalPercent, security, channel, source} in that order.
struct WifiNetworkSummary {
    std::string ssid;
    // dBm.
    std::optional<std::int16_t> signal;
    std::optional<std::uint8_t> signal_percent;
    std::optional<std::string> security;
    std::optional<std::string> channel;
    // "current", "scan" or "saved".
    std::string source;

    bool operator==(WifiNetworkSummary const&) const = default;
};

void to_json(shared::json::OrderedJson&, WifiNetworkSummary const&);

inline constexpr std::chrono::milliseconds kDefaultScanTimeout { 8000 };

// The requested time-out; absent or 0 means the default.
std::chrono::milliseconds scan_timeout(std::optional<std::uint64_t> timeout_ms);

// "current" 0, "scan" 1, "saved" 2, any other text 3; lower comes first.
int source_rank(std::string_view source);

// The label of a security value 0 to 15; nothing for any other value.
std::optional<std::string_view> security_name(int value);

// The label of the supported mode that comes first in the preference order; nothing when there is none.
std::optional<std::string> preferred_security_label(std::span<platform::wifi::Security const> supported);

// The name trimmed of white space; nothing when that is empty or "<redacted>", "(null)" or "null" in any ASCII case.
std::optional<std::string> normalize_ssid(std::string_view name);

// The page's record of a network; nothing when its name is refused.
std::optional<WifiNetworkSummary> normalize_network(platform::wifi::RawNetwork const&);

// Source class ascending, then signal descending, then the lower-cased name.
bool network_order(WifiNetworkSummary const& first, WifiNetworkSummary const& second);

// One entry per (name, channel), both ASCII case-insensitive: the lower source class wins, then the strictly
// stronger signal, then the first one seen. First-seen order is kept.
std::vector<WifiNetworkSummary> merge_networks(std::vector<WifiNetworkSummary> const& networks);

// Drops saved networks whose name (ASCII case-insensitive) is among the networks seen in range or in use.
std::vector<WifiNetworkSummary> keep_unseen_saved(std::vector<WifiNetworkSummary> networks);

// The whole list from every source's networks and failures, in source order. Fails with "Failed to scan Wi-Fi
// networks: {failures joined by "; "}" only when no network is left and something failed.
ErrorOr<std::vector<WifiNetworkSummary>> build_network_list(
    std::vector<platform::wifi::RawNetwork> const& networks, std::vector<std::string> const& failures);

// Asks every source in turn, each bounded by `deadline`, and builds the list. Blocks the calling thread.
ErrorOr<std::vector<WifiNetworkSummary>> scan_networks_blocking(
    platform::wifi::Sources const& sources, std::chrono::steady_clock::time_point deadline);

// The body of the page's `wifi_scan_networks`: the scan runs on the blocking pool and is awaited at most the
// time-out ("Wi-Fi scan timed out."); a scan that throws gives "Wi-Fi scan task failed: {what}".
shared::async::Task<ErrorOr<std::vector<WifiNetworkSummary>>> wifi_scan_networks(
    std::optional<std::uint64_t> timeout_ms, platform::wifi::Sources sources = platform::wifi::default_sources());

}
