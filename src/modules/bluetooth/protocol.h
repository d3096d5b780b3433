#pragma once
// The robot's message protocol: UTF-8 JSON requests written to its protocol characteristic, the replies it sends
// back, the record each reply becomes, and the rules that decide whether a reply answers a request.

#include "shared/error.h"
#include "shared/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::bluetooth {

namespace protocol {
inline constexpr std::string_view wifi_get = "cfg.wifi.get";
inline constexpr std::string_view wifi_clear = "cfg.wifi.clear";
inline constexpr std::string_view wifi_set = "cfg.wifi.set";
inline constexpr std::string_view ack = "sys.ack";
inline constexpr std::string_view nack = "sys.nack";
inline constexpr std::string_view wifi_status = "evt.wifi.status";
}

// One reply of the robot.
struct BluetoothProtocolSummary {
    std::string type;
    std::optional<std::int64_t> code;
    std::optional<std::string> command_id;
    std::optional<std::string> status;
    std::optional<std::string> ssid;
    std::optional<std::string> ip;
    std::optional<std::string> mac;
    std::optional<std::string> reason;
    std::string raw; // the reply rewritten compactly with its secrets masked

    // {"type", "code", "commandId", "status", "ssid", "ip", "mac", "reason", "raw"}; absent values are null.
    shared::json::OrderedJson to_json() const;
    bool operator==(BluetoothProtocolSummary const&) const = default;
};

enum class WifiConfigurationPresence { Configured, NotConfigured, Undetermined };

namespace commands {

// "d-{code}-{32 hexadecimal digits}", fresh for every request; codes: "wifi-get", "wc" (wifi-clear), "ws" (wifi-set),
// "sp" (server-pair), else the kind itself.
std::string protocol_command_id(std::string_view kind);

// {"data": {"command_id": ...}, "type": type}: the query and clear requests.
shared::json::Json build_protocol_request(std::string_view type, std::string const& command_id);
// {"data": {"command_id": ..., "password": ..., "ssid": ...}, "type": "cfg.wifi.set"}.
shared::json::Json build_wifi_set_payload(std::string const& ssid, std::string const& password, std::string const& command_id);
// Compact, members in key order, non-ASCII as UTF-8; "Failed to encode BLE protocol payload: {}" on invalid text.
ErrorOr<std::string> encode_protocol_message(shared::json::Json const&);

// Nothing unless the text is one JSON object with a string "type".
std::optional<BluetoothProtocolSummary> expand_protocol_summary(std::string_view text);

// The trimmed, non-blank string of `key`, looked up in `data` when it holds the key, else at the top level.
std::optional<std::string> lookup_text_field(shared::json::Json const* data, shared::json::Json const& top, std::string_view key);
std::optional<std::string> first_text_field(
    shared::json::Json const* data, shared::json::Json const& top, std::initializer_list<std::string_view> keys);

bool is_ack_for(BluetoothProtocolSummary const&, std::string_view request_type, std::string_view command_id);
bool is_request_echo(BluetoothProtocolSummary const&, std::string_view request_type, std::string_view command_id);
bool status_is_terminal(BluetoothProtocolSummary const&);
WifiConfigurationPresence wifi_configuration_present(BluetoothProtocolSummary const&);
bool configuration_query_response_matches(BluetoothProtocolSummary const&, std::string_view query_id);
// The same, after writing a "[KestrinBluetooth] configuration response: ..." line to standard error.
bool classify_configuration_response(std::string_view query_id, BluetoothProtocolSummary const&);
bool matches_wifi_clear_ack(std::string_view clear_id, BluetoothProtocolSummary const&);
bool matches_wifi_set_response(std::string_view set_id, BluetoothProtocolSummary const&);
bool wifi_status_can_answer_set_request(BluetoothProtocolSummary const&, std::string_view set_id);
bool wifi_status_is_relevant_after_set(BluetoothProtocolSummary const&, std::string_view set_id);
bool wifi_status_is_failed_after_set(BluetoothProtocolSummary const&, std::string_view set_id);

std::string wifi_status_error(BluetoothProtocolSummary const&, std::string_view ssid);
std::string nack_error(std::optional<std::string> const& reason);
std::string provisioning_nack_error(std::optional<std::string> const& reason);

}

}
