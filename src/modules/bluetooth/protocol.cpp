#include "modules/bluetooth/protocol.h"

#include "shared/ids.h"
#include "shared/text.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <limits>

namespace kestrin::modules::bluetooth {

using shared::json::Json;
using shared::json::OrderedJson;

namespace {

OrderedJson optional_json(std::optional<std::string> const& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); }

// The eight statuses the robot reports, and how each one classifies.
struct StatusRule {
    std::string_view status;
    bool terminal;
    bool failed_after_set;
    WifiConfigurationPresence presence_with_ssid;
};

constexpr StatusRule kStatusRules[] = {
    { "connected", true, false, WifiConfigurationPresence::Configured },
    { "connecting", false, false, WifiConfigurationPresence::Configured },
    { "error", true, true, WifiConfigurationPresence::Undetermined },
    { "timeout", true, true, WifiConfigurationPresence::Configured },
    { "auth_failed", true, true, WifiConfigurationPresence::Configured },
    { "disconnected", true, true, WifiConfigurationPresence::Configured },
    { "network_not_found", true, true, WifiConfigurationPresence::Configured },
    { "unconfigured", true, true, WifiConfigurationPresence::NotConfigured },
};

StatusRule const* status_rule(std::optional<std::string> const& status)
{
    if (!status)
        return nullptr;
    auto found = std::find_if(std::begin(kStatusRules), std::end(kStatusRules), [&](auto const& rule) { return rule.status == *status; });
    return found == std::end(kStatusRules) ? nullptr : found;
}

bool is_status_for(BluetoothProtocolSummary const& summary, std::string_view set_id)
{
    return summary.type == protocol::wifi_status && summary.command_id && *summary.command_id == set_id;
}

std::string masked_raw(std::string_view text)
{
    auto parsed = shared::json::parse(text);
    if (!parsed)
        return std::string(text);
    auto& value = *parsed;
    if (value.is_object()) {
        if (auto data = value.find("data"); data != value.end() && data->is_object()) {
            for (auto key : { "password", "pairing_secret", "pairingSecret" }) {
                if (data->contains(key))
                    (*data)[key] = "***";
            }
        }
    }
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (std::exception const&) {
        return std::string(text);
    }
}

}

OrderedJson BluetoothProtocolSummary::to_json() const
{
    OrderedJson json = OrderedJson::object();
    json["type"] = type;
    json["code"] = code ? OrderedJson(*code) : OrderedJson(nullptr);
    json["commandId"] = optional_json(command_id);
    json["status"] = optional_json(status);
    json["ssid"] = optional_json(ssid);
    json["ip"] = optional_json(ip);
    json["mac"] = optional_json(mac);
    json["reason"] = optional_json(reason);
    json["raw"] = raw;
    return json;
}

void to_json(OrderedJson& json, BluetoothProtocolSummary const& summary) { json = summary.to_json(); }

namespace commands {

std::string protocol_command_id(std::string_view kind)
{
    std::string_view code = kind;
    if (kind == "wifi-clear")
        code = "wc";
    else if (kind == "wifi-set")
        code = "ws";
    else if (kind == "server-pair")
        code = "sp";
    return fmt::format("d-{}-{}", code, shared::ids::uuid_v4_simple());
}

Json build_protocol_request(std::string_view type, std::string const& command_id)
{
    return Json { { "type", type }, { "data", { { "command_id", command_id } } } };
}

Json build_wifi_set_payload(std::string const& ssid, std::string const& password, std::string const& command_id)
{
    return Json { { "type", protocol::wifi_set }, { "data", { { "command_id", command_id }, { "ssid", ssid }, { "password", password } } } };
}

ErrorOr<std::string> encode_protocol_message(Json const& request)
{
    try {
        return request.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (std::exception const& error) {
        return Error::from_message(fmt::format("Failed to encode BLE protocol payload: {}", error.what()));
    }
}

std::optional<BluetoothProtocolSummary> expand_protocol_summary(std::string_view text)
{
    auto parsed = shared::json::parse(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto const& top = *parsed;
    auto type = shared::json::string_member(top, "type");
    if (!type)
        return std::nullopt;

    BluetoothProtocolSummary summary;
    summary.type = std::string(*type);
    if (auto const* code = shared::json::find_member(top, "code")) {
        if (code->is_number_unsigned()) {
            if (code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                summary.code = static_cast<std::int64_t>(code->get<std::uint64_t>());
        } else if (code->is_number_integer()) {
            summary.code = code->get<std::int64_t>();
        }
    }
    // A data member that is no object has no fields.
    auto const& data = shared::json::member_or_null(top, "data");
    auto const* fields = data.is_object() ? &data : nullptr;
    summary.command_id = shared::json::string_member(data, "command_id");
    summary.status = shared::json::string_member(data, "status");
    summary.ssid = shared::json::string_member(data, "ssid");
    summary.ip = first_text_field(fields, top, { "ip", "wifi_ip", "wifiIp", "network_ip", "networkIp" });
    summary.mac = first_text_field(fields, top, { "mac", "mac_address", "macAddress", "wifi_mac", "wifiMac", "address" });
    summary.reason = shared::json::string_member(data, "reason");
    summary.raw = masked_raw(text);
    return summary;
}

std::optional<std::string> lookup_text_field(Json const* data, Json const& top, std::string_view key)
{
    auto const& holder = data && shared::json::find_member(*data, key) ? *data : top;
    auto value = shared::json::string_member(holder, key);
    if (!value)
        return std::nullopt;
    return shared::text::trimmed_or_none(*value);
}

std::optional<std::string> first_text_field(Json const* data, Json const& top, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys) {
        if (auto value = lookup_text_field(data, top, key))
            return value;
    }
    return std::nullopt;
}

bool is_ack_for(BluetoothProtocolSummary const& summary, std::string_view request_type, std::string_view command_id)
{
    if (summary.type != protocol::ack)
        return false;
    auto reply = shared::json::parse(summary.raw);
    if (!reply)
        return false;
    auto const& data = shared::json::member_or_null(*reply, "data");
    auto acknowledged = shared::json::string_member(data, "type");
    if (!acknowledged || *acknowledged != request_type)
        return false;
    auto acknowledged_id = shared::json::string_member(data, "command_id");
    return !acknowledged_id || *acknowledged_id == command_id;
}

bool is_request_echo(BluetoothProtocolSummary const& summary, std::string_view request_type, std::string_view command_id)
{
    return summary.type == request_type && (!summary.command_id || *summary.command_id == command_id);
}

bool status_is_terminal(BluetoothProtocolSummary const& summary)
{
    auto rule = status_rule(summary.status);
    return rule && rule->terminal;
}

WifiConfigurationPresence wifi_configuration_present(BluetoothProtocolSummary const& summary)
{
    if (summary.type != protocol::wifi_status || !summary.status)
        return WifiConfigurationPresence::Undetermined;
    auto rule = status_rule(summary.status);
    if (rule && rule->presence_with_ssid == WifiConfigurationPresence::NotConfigured)
        return WifiConfigurationPresence::NotConfigured;
    if (!summary.ssid || shared::text::trim(*summary.ssid).empty() || !rule)
        return WifiConfigurationPresence::Undetermined;
    return rule->presence_with_ssid;
}

bool configuration_query_response_matches(BluetoothProtocolSummary const& summary, std::string_view query_id)
{
    return is_ack_for(summary, protocol::wifi_get, query_id)
        || wifi_configuration_present(summary) != WifiConfigurationPresence::Undetermined;
}

void log_provisioning(std::string_view text)
{
    auto line = fmt::format("[KestrinBluetooth] {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool classify_configuration_response(std::string_view query_id, BluetoothProtocolSummary const& summary)
{
    std::string_view label = "other";
    if (summary.type == protocol::ack)
        label = "ack";
    else if (summary.type == protocol::nack)
        label = "nack";
    else if (summary.type == protocol::wifi_get)
        label = "request_echo";
    else if (summary.type == protocol::wifi_status)
        label = "wifi_status";
    bool const matched = configuration_query_response_matches(summary, query_id);
    log_provisioning(fmt::format("configuration response: type={} matched={} status_unconfigured={} ssid_present={}", label,
        matched, summary.status == "unconfigured", summary.ssid && !summary.ssid->empty()));
    return matched;
}

bool matches_wifi_clear_ack(std::string_view clear_id, BluetoothProtocolSummary const& summary)
{
    return is_ack_for(summary, protocol::wifi_clear, clear_id) || is_request_echo(summary, protocol::wifi_clear, clear_id);
}

bool matches_wifi_set_response(std::string_view set_id, BluetoothProtocolSummary const& summary)
{
    return is_ack_for(summary, protocol::wifi_set, set_id) || is_request_echo(summary, protocol::wifi_set, set_id)
        || wifi_status_can_answer_set_request(summary, set_id);
}

bool wifi_status_can_answer_set_request(BluetoothProtocolSummary const& summary, std::string_view set_id)
{
    return is_status_for(summary, set_id) && status_is_terminal(summary);
}

bool wifi_status_is_relevant_after_set(BluetoothProtocolSummary const& summary, std::string_view set_id)
{
    return is_status_for(summary, set_id) && status_rule(summary.status) != nullptr;
}

bool wifi_status_is_failed_after_set(BluetoothProtocolSummary const& summary, std::string_view set_id)
{
    auto rule = status_rule(summary.status);
    return is_status_for(summary, set_id) && rule && rule->failed_after_set;
}

std::string wifi_status_error(BluetoothProtocolSummary const& summary, std::string_view ssid)
{
    if (summary.status == "error")
        return "wifi_device_start_failed";
    std::string suffix;
    if (summary.reason) {
        auto reason = shared::text::trim(*summary.reason);
        if (!reason.empty())
            suffix = fmt::format(": {}", reason);
    }
    return fmt::format("Kestrin did not connect to Wi-Fi '{}'. Final status: {}{}", ssid, summary.status.value_or("unknown"), suffix);
}

std::string nack_error(std::optional<std::string> const& reason) { return reason.value_or("Kestrin rejected BLE request."); }

std::string provisioning_nack_error(std::optional<std::string> const& reason)
{
    return reason.value_or("Kestrin rejected BLE Wi-Fi provisioning.");
}

}

}
