// The daemon control commands: each forwards one request to the daemon's control port and hands the page the
// answer's status and payload as they came. Starting an application holds the store's operation lease while
// the daemon works on it, so store operations and starts exclude each other.

#include "lib/commands/commands.h"

#include "modules/application_store/state.h"
#include "modules/daemon/control.h"

namespace kestrin::lib::commands {

namespace {

namespace service = modules::daemon::service;
using service::DaemonControlHttpResponse;
using shared::async::Task;
using shell::Json;

// A body-less request as a command body.
auto forward(std::string method, std::string path)
{
    return [method = std::move(method), path = std::move(path)]() -> Task<ErrorOr<DaemonControlHttpResponse>> {
        co_return co_await service::daemon_control_request(method, path);
    };
}

}

void register_daemon_control_commands(shell::CommandTable& table)
{
    using modules::application_store::ApplicationStoreState;

    table.add(shell::task("daemon_control_status", forward("GET", "/daemon/status")));
    table.add(shell::task("daemon_control_devices", forward("GET", "/daemon/devices")));
    table.add(shell::task("daemon_disconnect_device", forward("POST", "/daemon/devices/disconnect")));
    table.add(shell::task("daemon_stop_application", forward("POST", "/daemon/application/stop")));

    table.add(shell::task("daemon_pair_device", shell::args::text("pairingCode"), shell::args::text("targetMode"),
        [](std::string pairing_code, std::string target_mode) -> Task<ErrorOr<DaemonControlHttpResponse>> {
            Json body { { "pairing_code", std::move(pairing_code) }, { "target_mode", std::move(target_mode) } };
            co_return co_await service::daemon_control_request("POST", "/daemon/devices/pair", std::move(body));
        }));
    table.add(shell::task("daemon_connect_account_device", shell::args::text("deviceId"), shell::args::text("linkKey"),
        [](std::string device_id, std::string link_key) -> Task<ErrorOr<DaemonControlHttpResponse>> {
            Json body { { "device_id", std::move(device_id) }, { "link_key", std::move(link_key) } };
            co_return co_await service::daemon_control_request("POST", "/daemon/devices/account-connect", std::move(body));
        }));
    table.add(shell::task("daemon_disconnect_account_device", shell::args::text("deviceId"), shell::args::optional_text("linkKey"),
        [](std::string device_id, std::optional<std::string> link_key) -> Task<ErrorOr<DaemonControlHttpResponse>> {
            Json body { { "device_id", std::move(device_id) } };
            // An empty key is still a key: only an absent one is left out.
            if (link_key)
                body["link_key"] = std::move(*link_key);
            co_return co_await service::daemon_control_request("POST", "/daemon/devices/account-disconnect", std::move(body));
        }));

    table.add(shell::task("daemon_start_application", shell::inputs::state<ApplicationStoreState>("ApplicationStoreState"),
        [](std::shared_ptr<ApplicationStoreState> state) -> Task<ErrorOr<DaemonControlHttpResponse>> {
            // The lease lives in this frame, so it is given back however the wait ends, abandonment included.
            CO_TRY_ASSIGN(auto lease, state->begin_application_start());
            co_return co_await service::daemon_control_request("POST", "/daemon/application/start");
        }));
}

}
