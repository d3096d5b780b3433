#include "lib/commands/commands.h"

namespace kestrin::lib::commands {

void register_all_commands(shell::CommandTable& table)
{
    register_account_commands(table);
    register_application_commands(table);
    register_application_store_commands(table);
    register_bluetooth_commands(table);
    register_codex_commands(table);
    register_daemon_commands(table);
    register_feishu_commands(table);
    register_local_mcp_commands(table);
    register_daemon_control_commands(table);
    register_openclaw_commands(table);
    register_expression_resources_commands(table);
    register_netease_commands(table);
    register_maintenance_commands(table);
    register_firmware_commands(table);
    register_startup_commands(table);
    register_voice_hotkey_commands(table);
    register_wifi_commands(table);
}

}
