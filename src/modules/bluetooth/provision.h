#pragma once
// Handing the connected robot a Wi-Fi network and following it until it has joined the network or failed. The
// provisioning consumes the stored connection: it always ends by unsubscribing and disconnecting.

#include "modules/bluetooth/device.h"
#include "modules/bluetooth/protocol.h"
#include "modules/bluetooth/state.h"
#include "modules/bluetooth/transport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::modules::bluetooth {

// Accepted with the request and checked, but never sent to the robot.
struct BluetoothServerPairing {
    std::string server_id;
    std::optional<std::string> server_name;
    std::string pairing_id;
    std::string pairing_secret;
    std::string protocol_version;
    std::uint16_t ws_port { 0 };
    std::uint16_t discovery_port { 0 };
};

struct BluetoothProvisionRequest {
    std::string device_id; // the id of the connected robot
    std::string ssid;      // trimmed before use
    std::string password;  // sent unchanged; never logged
    std::optional<bool> clear_existing; // absent: true
    std::optional<BluetoothServerPairing> server_pairing;
    std::optional<std::uint64_t> scan_timeout_ms;     // only reported back; absent or 0: 4500
    std::optional<std::uint64_t> connect_timeout_ms;  // only reported back; absent or 0: 12000
    std::optional<std::uint64_t> response_timeout_ms; // every reply wait; absent or 0: 3000
    std::optional<std::uint64_t> status_timeout_ms;   // the final status wait; absent or 0: 25000
};

struct BluetoothProvisionSettings {
    std::string ssid;
    bool clear_existing { false }; // true only when the robot's configuration was erased
    std::uint64_t scan_timeout_ms { 0 };
    std::uint64_t connect_timeout_ms { 0 };
    std::uint64_t response_timeout_ms { 0 };
    std::uint64_t status_timeout_ms { 0 };
};

struct BluetoothProvisionResult {
    BluetoothDeviceSummary device;
    BluetoothProvisionSettings settings;
    std::optional<BluetoothProtocolSummary> ack;
    std::optional<BluetoothProtocolSummary> status;
    std::vector<std::string> raw_messages; // masked texts of the replies kept
};

// {"ssid", "clearExisting", "scanTimeoutMs", "connectTimeoutMs", "responseTimeoutMs", "statusTimeoutMs"}.
void to_json(shared::json::OrderedJson&, BluetoothProvisionSettings const&);
// {"device", "settings", "ack", "status", "rawMessages"}; absent values are null.
void to_json(shared::json::OrderedJson&, BluetoothProvisionResult const&);

// What the exchange needs besides the connection.
struct ProvisioningPlan {
    std::string ssid; // trimmed
    std::string password;
    bool clear_existing { true };
    Duration response { default_response_timeout };
    Duration status { default_status_timeout };
};

// What the exchange found out.
struct ProvisioningOutcome {
    BluetoothProtocolSummary ack;
    BluetoothProtocolSummary status;
    std::vector<std::string> raw_messages;
    bool clear_existing { false }; // whether the configuration was erased
};

namespace commands {

// The provisioning operation: a new generation, the stored connection taken (it must belong to `device_id`),
// the exchange, then unsubscribe and disconnect whatever happened.
Task<ErrorOr<BluetoothProvisionResult>> bluetooth_provision_wifi(BluetoothState, BluetoothProvisionRequest);

// Encodes every request first (one that cannot be encoded fails with nothing sent); opens the reply channel;
// optionally asks for the robot's configuration and erases it when there is one; sends the network; waits for
// the acknowledgement and for a final status of this set request. Success means the robot reported "connected";
// failures are the texts and bare codes the page translates.
Task<ErrorOr<ProvisioningOutcome>> provision_wifi_over_ble(BluetoothOperation, ActiveBluetoothConnection, ProvisioningPlan);

// Whether the robot holds a network, from the next status (or refusal) on the channel; "wifi_configuration_unknown"
// when it cannot be told.
Task<ErrorOr<bool>> wait_for_configuration_status(BluetoothOperation, std::shared_ptr<MessageChannel> receiver, Duration response);

// The first refusal, or terminal status of the set request `set_id`; "wifi_status_unconfirmed" when none comes.
Task<ErrorOr<BluetoothProtocolSummary>> wait_for_final_wifi_status(
    BluetoothOperation, std::shared_ptr<MessageChannel> receiver, std::string set_id, Duration status);

}

}
