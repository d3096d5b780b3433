#pragma once
// Where the page's commands are registered. Each area owns one file, src/lib/commands/<area>.cpp, that defines
// `void register_<area>_commands(shell::CommandTable&)` and adds its rows there (see shell/command_table.h for
// building a row and shell/arguments.h for the inputs). To add an area:
//   1. write src/lib/commands/<area>.cpp, which includes this header and the area's module headers; each row
//      lists the command's name, kind, inputs in reading order and a body that calls into the module, e.g.
//        void register_wifi_commands(shell::CommandTable& table)
//        {
//            table.add(shell::task("wifi_scan_networks", shell::inputs::app(), shell::args::optional_u64("timeoutMs"),
//                [](shell::AppHandle& app, std::optional<std::uint64_t> timeout_ms)
//                    -> boost::asio::awaitable<ErrorOr<std::vector<WifiNetworkSummary>>> { ... }));
//        }
//   2. declare the function below and call it from register_all_commands (commands.cpp);
//   3. add the module's library to the DEPS of src/lib/CMakeLists.txt.
// A state input names its type as the key: shell::inputs::state<DaemonState>("DaemonState").
// tests/lib checks every registered row (kind, inputs, types) against the program's command list, so a row
// that differs from it fails there.

#include "shell/command_table.h"

namespace kestrin::lib::commands {

void register_all_commands(shell::CommandTable&);

void register_account_commands(shell::CommandTable&);
void register_application_commands(shell::CommandTable&);
void register_application_store_commands(shell::CommandTable&);
void register_bluetooth_commands(shell::CommandTable&);
void register_codex_commands(shell::CommandTable&);
void register_daemon_commands(shell::CommandTable&);
void register_feishu_commands(shell::CommandTable&);
void register_local_mcp_commands(shell::CommandTable&);
void register_daemon_control_commands(shell::CommandTable&);
void register_openclaw_commands(shell::CommandTable&);
void register_expression_resources_commands(shell::CommandTable&);
void register_netease_commands(shell::CommandTable&);
void register_maintenance_commands(shell::CommandTable&);
void register_firmware_commands(shell::CommandTable&);
void register_startup_commands(shell::CommandTable&);
void register_voice_hotkey_commands(shell::CommandTable&);
void register_wifi_commands(shell::CommandTable&);

}
