#pragma once
// Where the list of nearby and saved Wi-Fi networks comes from. A source reports what it saw, unnormalised,
// and the texts of what went wrong; the caller merges every source's report into one list.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::platform::wifi {

// Security modes a network can support, numbered as the page's security labels are numbered.
enum class Security : std::uint8_t {
    Open = 0,
    Wep = 1,
    WpaPersonal = 2,
    WpaPersonalMixed = 3,
    Wpa2Personal = 4,
    Personal = 5,
    DynamicWep = 6,
    WpaEnterprise = 7,
    WpaEnterpriseMixed = 8,
    Wpa2Enterprise = 9,
    Enterprise = 10,
    Wpa3Personal = 11,
    Wpa3Enterprise = 12,
    Wpa3Transition = 13,
    Owe = 14,
    OweTransition = 15,
};

enum class NetworkSource { Current, Scan, Saved };

struct RawNetwork {
    std::string ssid;
    // Received strength in dBm.
    std::optional<std::int16_t> signal;
    // Strength as a percentage.
    std::optional<std::uint8_t> signal_percent;
    // Every mode the network supports; empty when the source could not tell.
    std::vector<Security> security;
    std::optional<std::string> channel;
    NetworkSource source { NetworkSource::Scan };

    bool operator==(RawNetwork const&) const = default;
};

struct SourceResult {
    std::vector<RawNetwork> networks;
    // One text per failed step, in the order they happened.
    std::vector<std::string> failures;
};

class WifiSource {
public:
    virtual ~WifiSource() = default;
    // Gathers the networks; every outside tool it runs is killed at `deadline` and counts as a failure.
    // May be called from several threads at once.
    virtual SourceResult collect(std::chrono::steady_clock::time_point deadline) const = 0;
};

using Sources = std::vector<std::shared_ptr<WifiSource const>>;

// The sources of this platform, in the order their reports are merged: NetworkManager on Linux.
Sources default_sources();

}
