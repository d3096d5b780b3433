#include "modules/wifi/commands.h"

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace kestrin::modules::wifi::commands {

namespace asio = boost::asio;
using platform::wifi::NetworkSource;
using platform::wifi::RawNetwork;
using platform::wifi::Security;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<std::string_view, 16> kSecurityNames {
    "Open",
    "WEP",
    "WPA Personal",
    "WPA/WPA2 Personal",
    "WPA2 Personal",
    "Personal",
    "Dynamic WEP",
    "WPA Enterprise",
    "WPA/WPA2 Enterprise",
    "WPA2 Enterprise",
    "Enterprise",
    "WPA3 Personal",
    "WPA3 Enterprise",
    "WPA3 Transition",
    "OWE",
    "OWE Transition",
};

constexpr std::array<Security, 16> kSecurityPreference {
    Security::Wpa3Transition,
    Security::Wpa3Personal,
    Security::Wpa3Enterprise,
    Security::OweTransition,
    Security::Owe,
    Security::Personal,
    Security::Enterprise,
    Security::Wpa2Personal,
    Security::Wpa2Enterprise,
    Security::WpaPersonalMixed,
    Security::WpaEnterpriseMixed,
    Security::WpaPersonal,
    Security::WpaEnterprise,
    Security::DynamicWep,
    Security::Wep,
    Security::Open,
};

constexpr std::array<std::string_view, 3> kRefusedNames { "<redacted>", "(null)", "null" };

std::string_view source_text(NetworkSource source)
{
    switch (source) {
    case NetworkSource::Current:
        return "current";
    case NetworkSource::Scan:
        return "scan";
    case NetworkSource::Saved:
        return "saved";
    }
    return "scan";
}

// Below every real value, so a network without a signal sorts last within its class.
int signal_key(WifiNetworkSummary const& network)
{
    if (network.signal_percent)
        return *network.signal_percent;
    if (network.signal)
        return *network.signal;
    return -32768;
}

using ScanOutcome = std::expected<std::vector<WifiNetworkSummary>, Error>;
using ScanChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ScanOutcome)>;

// How a scan on the blocking pool reaches the call that waits for it. An abandoned scan may end after the
// call (and even the runtime) is gone, so it touches no asio object unless the call is still there.
struct ScanHandoff {
    std::mutex mutex;
    ScanChannel* channel { nullptr };
};

struct ScanHandoffGuard {
    std::shared_ptr<ScanHandoff> handoff;
    ~ScanHandoffGuard()
    {
        std::scoped_lock lock(handoff->mutex);
        handoff->channel = nullptr;
    }
};

Clock::time_point deadline_after(std::chrono::milliseconds timeout)
{
    auto const now = Clock::now();
    auto const room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeout >= room)
        return Clock::time_point::max();
    return now + timeout;
}

}

void to_json(shared::json::OrderedJson& json, WifiNetworkSummary const& network)
{
    auto optional = [](auto const& value) -> shared::json::OrderedJson {
        if (!value)
            return nullptr;
        return *value;
    };
    json = shared::json::OrderedJson::object();
    json["ssid"] = network.ssid;
    json["signal"] = optional(network.signal);
    json["signalPercent"] = optional(network.signal_percent);
    json["security"] = optional(network.security);
    json["channel"] = optional(network.channel);
    json["source"] = network.source;
}

std::chrono::milliseconds scan_timeout(std::optional<std::uint64_t> timeout_ms)
{
    if (!timeout_ms || *timeout_ms == 0)
        return kDefaultScanTimeout;
    auto const longest = std::chrono::milliseconds::max().count();
    if (*timeout_ms > static_cast<std::uint64_t>(longest))
        return std::chrono::milliseconds::max();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*timeout_ms));
}

int source_rank(std::string_view source)
{
    if (source == "current")
        return 0;
    if (source == "scan")
        return 1;
    if (source == "saved")
        return 2;
    return 3;
}

std::optional<std::string_view> security_name(int value)
{
    if (value < 0 || value >= static_cast<int>(kSecurityNames.size()))
        return std::nullopt;
    return kSecurityNames[static_cast<std::size_t>(value)];
}

std::optional<std::string> preferred_security_label(std::span<Security const> supported)
{
    for (auto mode : kSecurityPreference) {
        if (std::ranges::find(supported, mode) != supported.end())
            return std::string(*security_name(static_cast<int>(mode)));
    }
    return std::nullopt;
}

std::optional<std::string> normalize_ssid(std::string_view name)
{
    auto trimmed = shared::text::trim(name);
    if (trimmed.empty())
        return std::nullopt;
    auto lowered = shared::text::ascii_lower(trimmed);
    if (std::ranges::find(kRefusedNames, lowered) != kRefusedNames.end())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<WifiNetworkSummary> normalize_network(RawNetwork const& raw)
{
    auto ssid = normalize_ssid(raw.ssid);
    if (!ssid)
        return std::nullopt;
    WifiNetworkSummary network;
    network.ssid = std::move(*ssid);
    network.signal = raw.signal;
    network.signal_percent = raw.signal_percent;
    network.security = preferred_security_label(raw.security);
    network.channel = raw.channel ? shared::text::trimmed_or_none(*raw.channel) : std::nullopt;
    network.source = std::string(source_text(raw.source));
    return network;
}

bool network_order(WifiNetworkSummary const& first, WifiNetworkSummary const& second)
{
    auto first_rank = source_rank(first.source);
    auto second_rank = source_rank(second.source);
    if (first_rank != second_rank)
        return first_rank < second_rank;
    auto first_signal = signal_key(first);
    auto second_signal = signal_key(second);
    if (first_signal != second_signal)
        return first_signal > second_signal;
    return shared::text::ascii_lower(first.ssid) < shared::text::ascii_lower(second.ssid);
}

std::vector<WifiNetworkSummary> merge_networks(std::vector<WifiNetworkSummary> const& networks)
{
    std::vector<WifiNetworkSummary> merged;
    std::map<std::pair<std::string, std::string>, std::size_t> positions;
    for (auto const& network : networks) {
        auto channel = network.channel ? shared::text::ascii_lower(shared::text::trim(*network.channel)) : std::string {};
        auto key = std::pair { shared::text::ascii_lower(network.ssid), std::move(channel) };
        auto [position, inserted] = positions.try_emplace(std::move(key), merged.size());
        if (inserted) {
            merged.push_back(network);
            continue;
        }
        auto& kept = merged[position->second];
        auto rank = source_rank(network.source);
        auto kept_rank = source_rank(kept.source);
        if (rank < kept_rank || (rank == kept_rank && signal_key(network) > signal_key(kept)))
            kept = network;
    }
    return merged;
}

std::vector<WifiNetworkSummary> keep_unseen_saved(std::vector<WifiNetworkSummary> networks)
{
    std::set<std::string> visible;
    for (auto const& network : networks) {
        if (network.source != "saved")
            visible.insert(shared::text::ascii_lower(network.ssid));
    }
    std::erase_if(networks, [&](WifiNetworkSummary const& network) {
        return network.source == "saved" && visible.contains(shared::text::ascii_lower(network.ssid));
    });
    return networks;
}

ErrorOr<std::vector<WifiNetworkSummary>> build_network_list(
    std::vector<RawNetwork> const& networks, std::vector<std::string> const& failures)
{
    std::vector<WifiNetworkSummary> normalized;
    for (auto const& raw : networks) {
        if (auto network = normalize_network(raw))
            normalized.push_back(std::move(*network));
    }
    if (normalized.empty() && !failures.empty())
        return Error::from_message(fmt::format("Failed to scan Wi-Fi networks: {}", fmt::join(failures, "; ")));
    auto list = keep_unseen_saved(merge_networks(normalized));
    std::ranges::stable_sort(list, network_order);
    return list;
}

ErrorOr<std::vector<WifiNetworkSummary>> scan_networks_blocking(
    platform::wifi::Sources const& sources, Clock::time_point deadline)
{
    std::vector<RawNetwork> networks;
    std::vector<std::string> failures;
    for (auto const& source : sources) {
        auto result = source->collect(deadline);
        std::ranges::move(result.networks, std::back_inserter(networks));
        std::ranges::move(result.failures, std::back_inserter(failures));
    }
    return build_network_list(networks, failures);
}

shared::async::Task<ErrorOr<std::vector<WifiNetworkSummary>>> wifi_scan_networks(
    std::optional<std::uint64_t> timeout_ms, platform::wifi::Sources sources)
{
    using namespace asio::experimental::awaitable_operators;

    auto const deadline = deadline_after(scan_timeout(timeout_ms));
    auto executor = co_await asio::this_coro::executor;
    ScanChannel channel(executor, 1);
    auto handoff = std::make_shared<ScanHandoff>();
    handoff->channel = &channel;
    ScanHandoffGuard guard { handoff };

    shared::async::run_blocking([handoff, sources = std::move(sources), deadline] {
        ScanOutcome outcome;
        try {
            outcome = scan_networks_blocking(sources, deadline);
        } catch (std::exception const& failure) {
            outcome = std::unexpected(Error::from_message(fmt::format("Wi-Fi scan task failed: {}", failure.what())));
        } catch (...) {
            outcome = std::unexpected(Error::from_message("Wi-Fi scan task failed: unknown exception"));
        }
        std::scoped_lock lock(handoff->mutex);
        if (handoff->channel)
            handoff->channel->try_send(boost::system::error_code {}, std::move(outcome));
    });

    shared::async::Timer timer(executor);
    timer.expires_at(deadline);
    auto first = co_await (channel.async_receive(shared::async::use_tuple) || timer.async_wait(shared::async::use_tuple));
    // Tools are killed at the same deadline, so a scan that ends after it ended because time ran out.
    if (first.index() != 0 || Clock::now() >= deadline)
        co_return Error::from_message("Wi-Fi scan timed out.");
    auto [error, outcome] = std::get<0>(std::move(first));
    if (error)
        co_return Error::from_message(fmt::format("Wi-Fi scan task failed: {}", error.message()));
    if (!outcome.has_value())
        co_return std::move(outcome).error();
    co_return std::move(*outcome);
}

}
