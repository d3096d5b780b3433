#include "platform/wifi/network_manager.h"

#include "platform/wifi/tool.h"

#include <algorithm>
#include <charconv>

namespace kestrin::platform::wifi {

namespace {

constexpr std::string_view kWirelessType = "802-11-wireless";
constexpr std::string_view kSsidPrefix = "802-11-wireless.ssid:";

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty())
            lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::optional<std::uint8_t> parse_percent(std::string_view text)
{
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size() || text.empty() || value > 100)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::optional<std::string> present(std::string value)
{
    if (value.empty())
        return std::nullopt;
    return value;
}

std::optional<RawNetwork> access_point_from(std::string_view line)
{
    // IN-USE, SSID, CHAN, SIGNAL, SECURITY
    auto fields = split_terse_line(line);
    if (fields.size() != 5)
        return std::nullopt;
    RawNetwork network;
    network.source = fields[0] == "*" ? NetworkSource::Current : NetworkSource::Scan;
    network.ssid = std::move(fields[1]);
    network.channel = present(std::move(fields[2]));
    network.signal_percent = parse_percent(fields[3]);
    network.security = security_from_nmcli(fields[4]);
    return network;
}

// Failures after which every further query would fail the same way: the tool is missing or out of time, or
// NetworkManager is not running (nmcli's exit status 8). Anything else, such as a radio that cannot scan, leaves
// the saved profiles worth asking for.
bool nmcli_unreachable(Error const& failure)
{
    return failure.code == "not_started" || failure.code == "timed_out" || failure.code == "exit_status_8";
}

}

std::vector<std::string> split_terse_line(std::string_view line)
{
    std::vector<std::string> fields(1);
    for (std::size_t index = 0; index < line.size(); ++index) {
        char c = line[index];
        if (c == '\\' && index + 1 < line.size() && (line[index + 1] == ':' || line[index + 1] == '\\')) {
            fields.back().push_back(line[++index]);
            continue;
        }
        if (c == ':') {
            fields.emplace_back();
            continue;
        }
        fields.back().push_back(c);
    }
    return fields;
}

std::vector<Security> security_from_nmcli(std::string_view column)
{
    bool wep = false;
    bool wpa1 = false;
    bool wpa2 = false;
    bool wpa3 = false;
    bool owe = false;
    bool enterprise = false;
    while (!column.empty()) {
        auto start = column.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        column.remove_prefix(start);
        auto word = column.substr(0, column.find_first_of(" \t"));
        column.remove_prefix(word.size());
        if (word == "WEP")
            wep = true;
        else if (word == "WPA1")
            wpa1 = true;
        else if (word == "WPA2")
            wpa2 = true;
        else if (word == "WPA3")
            wpa3 = true;
        else if (word == "OWE")
            owe = true;
        else if (word == "802.1X")
            enterprise = true;
        else if (word != "--")
            return {};
    }

    // Every mode the network accepts is listed; the label chosen later prefers the strongest.
    std::vector<Security> modes;
    if (wep)
        modes.push_back(Security::Wep);
    if (owe)
        modes.push_back(Security::Owe);
    if (enterprise) {
        if (wpa1)
            modes.push_back(Security::WpaEnterprise);
        if (wpa2)
            modes.push_back(Security::Wpa2Enterprise);
        if (wpa1 && wpa2)
            modes.push_back(Security::WpaEnterpriseMixed);
        if (wpa3)
            modes.push_back(Security::Wpa3Enterprise);
        if (!wpa1 && !wpa2 && !wpa3)
            modes.push_back(Security::Enterprise);
    } else {
        if (wpa1)
            modes.push_back(Security::WpaPersonal);
        if (wpa2)
            modes.push_back(Security::Wpa2Personal);
        if (wpa1 && wpa2)
            modes.push_back(Security::WpaPersonalMixed);
        if (wpa3)
            modes.push_back(Security::Wpa3Personal);
        if (wpa2 && wpa3)
            modes.push_back(Security::Wpa3Transition);
    }
    if (modes.empty())
        modes.push_back(Security::Open);
    return modes;
}

SourceResult NetworkManagerSource::collect(std::chrono::steady_clock::time_point deadline) const
{
    SourceResult result;
    auto run = [&](std::vector<std::string> arguments) {
        return run_tool(ToolCall { m_options.program, std::move(arguments), deadline, m_options.environment });
    };

    auto access_points = run({ "-t", "-f", "IN-USE,SSID,CHAN,SIGNAL,SECURITY", "device", "wifi", "list", "--rescan", "auto" });
    if (access_points.has_value()) {
        for (auto line : lines_of(*access_points)) {
            if (auto network = access_point_from(line))
                result.networks.push_back(std::move(*network));
        }
    } else {
        bool const unreachable = nmcli_unreachable(access_points.error());
        result.failures.push_back(std::move(access_points.error().message));
        if (unreachable)
            return result;
    }

    // A profile's name need not be its SSID, so the SSIDs are asked for by profile.
    auto profiles = run({ "-t", "-f", "UUID,TYPE", "connection", "show" });
    if (!profiles.has_value()) {
        result.failures.push_back(std::move(profiles.error().message));
        return result;
    }
    std::vector<std::string> ssid_query { "-t", "-e", "no", "-f", "802-11-wireless.ssid", "connection", "show" };
    auto const query_size = ssid_query.size();
    for (auto line : lines_of(*profiles)) {
        auto fields = split_terse_line(line);
        if (fields.size() != 2 || fields[1] != kWirelessType || fields[0].empty())
            continue;
        ssid_query.push_back("uuid");
        ssid_query.push_back(std::move(fields[0]));
    }
    if (ssid_query.size() == query_size)
        return result;

    // Unescaped, so everything after the field name is the SSID as it stands.
    auto ssids = run(std::move(ssid_query));
    if (!ssids.has_value()) {
        result.failures.push_back(std::move(ssids.error().message));
        return result;
    }
    for (auto line : lines_of(*ssids)) {
        if (!line.starts_with(kSsidPrefix))
            continue;
        RawNetwork network;
        network.ssid = std::string(line.substr(kSsidPrefix.size()));
        network.source = NetworkSource::Saved;
        result.networks.push_back(std::move(network));
    }
    return result;
}

Sources default_sources()
{
    return { std::make_shared<NetworkManagerSource const>() };
}

}
