#include "lib/commands/commands.h"

#include "modules/wifi/commands.h"

namespace kestrin::lib::commands {

namespace wifi = modules::wifi::commands;

void register_wifi_commands(shell::CommandTable& table)
{
    table.add(shell::task("wifi_scan_networks", shell::inputs::app(), shell::args::optional_u64("timeoutMs"),
        [](shell::AppHandle&, std::optional<std::uint64_t> timeout_ms) -> shared::async::Task<ErrorOr<std::vector<wifi::WifiNetworkSummary>>> {
            co_return co_await wifi::wifi_scan_networks(timeout_ms);
        }));
}

}
