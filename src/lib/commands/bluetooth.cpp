// The robot provisioning commands: scan, cancel, connect and Wi-Fi provisioning.

#include "lib/commands/commands.h"

#include "modules/bluetooth/connect.h"
#include "modules/bluetooth/operations.h"
#include "modules/bluetooth/provision.h"
#include "modules/bluetooth/scan.h"

namespace kestrin::lib::commands {

namespace {

namespace bluetooth = modules::bluetooth;
namespace readers = shell::readers;
using shared::async::Task;
using shell::Json;

struct U16 {
    using Value = std::uint16_t;
    ErrorOr<Value> read(Json const& value) const
    {
        auto number = readers::U64 {}.read(value);
        if (!number || *number > 0xffff)
            return Error::from_message("expected an unsigned 16-bit integer, found " + readers::detail::found(value));
        return static_cast<Value>(*number);
    }
    std::string describe() const { return "u16"; }
};

auto connect_request()
{
    using Request = bluetooth::BluetoothConnectRequest;
    return readers::object_or_array(readers::request<Request>("BluetoothConnectRequest", shell::UnknownKeys::Ignore,
        readers::field("deviceId", &Request::device_id, readers::text()),
        readers::field("scanTimeoutMs", &Request::scan_timeout_ms, readers::optional(readers::u64())),
        readers::field("connectTimeoutMs", &Request::connect_timeout_ms, readers::optional(readers::u64()))));
}

auto server_pairing()
{
    using Pairing = bluetooth::BluetoothServerPairing;
    return readers::object_or_array(readers::request<Pairing>("BluetoothServerPairing", shell::UnknownKeys::Ignore,
        readers::field("serverId", &Pairing::server_id, readers::text()),
        readers::field("serverName", &Pairing::server_name, readers::optional(readers::text())),
        readers::field("pairingId", &Pairing::pairing_id, readers::text()),
        readers::field("pairingSecret", &Pairing::pairing_secret, readers::text()),
        readers::field("protocolVersion", &Pairing::protocol_version, readers::text()),
        readers::field("wsPort", &Pairing::ws_port, U16 {}),
        readers::field("discoveryPort", &Pairing::discovery_port, U16 {})));
}

auto provision_request()
{
    using Request = bluetooth::BluetoothProvisionRequest;
    return readers::object_or_array(readers::request<Request>("BluetoothProvisionRequest", shell::UnknownKeys::Ignore,
        readers::field("deviceId", &Request::device_id, readers::text()),
        readers::field("ssid", &Request::ssid, readers::text()),
        readers::field("password", &Request::password, readers::text()),
        readers::field("clearExisting", &Request::clear_existing, readers::optional(readers::boolean())),
        readers::field("serverPairing", &Request::server_pairing, readers::optional(server_pairing())),
        readers::field("scanTimeoutMs", &Request::scan_timeout_ms, readers::optional(readers::u64())),
        readers::field("connectTimeoutMs", &Request::connect_timeout_ms, readers::optional(readers::u64())),
        readers::field("responseTimeoutMs", &Request::response_timeout_ms, readers::optional(readers::u64())),
        readers::field("statusTimeoutMs", &Request::status_timeout_ms, readers::optional(readers::u64()))));
}

}

void register_bluetooth_commands(shell::CommandTable& table)
{
    using bluetooth::BluetoothState;
    auto const state = shell::inputs::state<BluetoothState>("BluetoothState");

    table.add(shell::task("bluetooth_scan_devices", state, shell::args::optional_u64("timeoutMs"), shell::args::optional_text("nameFilter"),
        [](std::shared_ptr<BluetoothState> state, std::optional<std::uint64_t> timeout_ms,
            std::optional<std::string> name_filter) -> Task<ErrorOr<std::vector<bluetooth::BluetoothDeviceSummary>>> {
            co_return co_await bluetooth::commands::bluetooth_scan_devices(*state, timeout_ms, std::move(name_filter));
        }));

    table.add(shell::task("bluetooth_cancel_operation", state, [](std::shared_ptr<BluetoothState> state) -> Task<void> {
        co_await bluetooth::commands::bluetooth_cancel_operation(*state);
    }));

    table.add(shell::task("bluetooth_connect_device", state, shell::args::named("request", connect_request()),
        [](std::shared_ptr<BluetoothState> state, bluetooth::BluetoothConnectRequest request) -> Task<ErrorOr<bluetooth::BluetoothDeviceSummary>> {
            co_return co_await bluetooth::commands::bluetooth_connect_device(*state, std::move(request));
        }));

    table.add(shell::task("bluetooth_provision_wifi", state, shell::args::named("request", provision_request()),
        [](std::shared_ptr<BluetoothState> state,
            bluetooth::BluetoothProvisionRequest request) -> Task<ErrorOr<bluetooth::BluetoothProvisionResult>> {
            co_return co_await bluetooth::commands::bluetooth_provision_wifi(*state, std::move(request));
        }));
}

}
