#include "lib/invoke_handler.h"

#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <set>

namespace kestrin::lib {
namespace {

using shell::Kind;

// The program's page commands: name, kind, and inputs in reading order ("app", "state <Type>", "key: type").
struct Row {
    std::string_view name;
    Kind kind;
    std::vector<std::string> inputs;
};

std::vector<Row> const& program_commands()
{
    static std::vector<Row> const rows = {
        { "get_integration_paths", Kind::InPlace, {} },
        { "get_startup_runtime_options", Kind::InPlace, {} },
        { "get_app_update_support", Kind::InPlace, { "app" } },
        { "check_for_app_updates", Kind::Task, { "app" } },
        { "install_app_update", Kind::Task, { "app", "expectedVersion: text?" } },
        { "download_app_package", Kind::Task, { "url: text" } },
        { "save_text_file", Kind::Task, { "defaultFileName: text", "contents: text" } },
        { "save_work_package", Kind::Task, { "sourcePath: text", "defaultFileName: text" } },
        { "pick_maintenance_package", Kind::Task, { "kind: text" } },
        { "check_environment", Kind::Task, {} },
        { "open_external_url", Kind::InPlace, { "url: text" } },
        { "debug_log", Kind::InPlace, { "level: text", "text: text" } },
        { "register_voice_hotkey", Kind::Task, { "app", "state VoiceHotkeyState", "enabled: bool", "hotkey: text" } },
        { "unregister_voice_hotkey", Kind::Task, { "app", "state VoiceHotkeyState" } },
        { "get_voice_hotkey_status", Kind::Task, { "state VoiceHotkeyState" } },
        { "account_session_read", Kind::Task, { "region: text?" } },
        { "account_session_write", Kind::Task, { "value: text", "region: text?" } },
        { "account_session_remove", Kind::Task, { "region: text?" } },
        { "activate_daemon_runtime", Kind::Task, { "app" } },
        { "bundled_runtime_version", Kind::InPlace, { "app" } },
        { "start_daemon", Kind::Task, { "app", "state DaemonState" } },
        { "stop_daemon", Kind::Task, { "app", "state DaemonState" } },
        { "is_daemon_running", Kind::InPlace, { "state DaemonState" } },
        { "get_daemon_startup_status", Kind::InPlace, { "state DaemonState" } },
        { "get_daemon_runtime_mode", Kind::InPlace, { "state DaemonState" } },
        { "get_recent_daemon_logs", Kind::InPlace, { "state DaemonState" } },
        { "daemon_control_status", Kind::Task, {} },
        { "daemon_control_devices", Kind::Task, {} },
        { "daemon_disconnect_device", Kind::Task, {} },
        { "daemon_pair_device", Kind::Task, { "pairingCode: text", "targetMode: text" } },
        { "daemon_connect_account_device", Kind::Task, { "deviceId: text", "linkKey: text" } },
        { "daemon_disconnect_account_device", Kind::Task, { "deviceId: text", "linkKey: text?" } },
        { "daemon_start_application", Kind::Task, { "state ApplicationStoreState" } },
        { "daemon_stop_application", Kind::Task, {} },
        { "bluetooth_scan_devices", Kind::Task, { "state BluetoothState", "timeoutMs: u64?", "nameFilter: text?" } },
        { "bluetooth_cancel_operation", Kind::Task, { "state BluetoothState" } },
        { "bluetooth_connect_device", Kind::Task, { "state BluetoothState", "request: BluetoothConnectRequest" } },
        { "bluetooth_provision_wifi", Kind::Task, { "state BluetoothState", "request: BluetoothProvisionRequest" } },
        { "wifi_scan_networks", Kind::Task, { "app", "timeoutMs: u64?" } },
        { "application_marketplace_refresh", Kind::Task, { "app" } },
        { "application_store_list_local", Kind::Task, { "app" } },
        { "application_store_install", Kind::Task, { "app", "state ApplicationStoreState", "request: ApplicationStoreInstallRequest (refuses unknown keys)" } },
        { "application_store_cancel_install", Kind::InPlace, { "state ApplicationStoreState" } },
        { "application_store_select", Kind::Task, { "app", "state ApplicationStoreState", "applicationId: text" } },
        { "application_store_uninstall", Kind::Task, { "app", "state ApplicationStoreState", "applicationId: text" } },
        { "application_publish_pick_directory", Kind::Task, {} },
        { "application_publish_icon_preview", Kind::Task, { "applicationDir: path" } },
        { "application_publish_choose_icon", Kind::Task, { "state ApplicationPublisherState", "applicationDir: path" } },
        { "application_publish_run", Kind::Task, { "app", "state ApplicationPublisherState", "request: ApplicationPublishRunRequest (refuses unknown keys)" } },
        { "application_publish_cancel", Kind::InPlace, { "state ApplicationPublisherState" } },
        { "desktop_maintenance_list_ports", Kind::Task, { "app" } },
        { "desktop_maintenance_query", Kind::Task, { "app", "operation: text", "payload: json" } },
        { "desktop_maintenance_start", Kind::InPlace, { "app", "state DesktopMaintenanceState", "request: DesktopMaintenanceStartRequest" } },
        { "desktop_maintenance_start_work", Kind::InPlace, { "app", "state DesktopMaintenanceState", "request: DesktopMaintenanceStartRequest" } },
        { "desktop_maintenance_get_job", Kind::InPlace, { "state DesktopMaintenanceState", "id: text" } },
        { "desktop_maintenance_get_active_job", Kind::InPlace, { "state DesktopMaintenanceState" } },
        { "desktop_maintenance_get_active_jobs", Kind::InPlace, { "state DesktopMaintenanceState" } },
        { "firmware_execute", Kind::Task, { "app", "state FirmwareState", "action: text", "request: json", "operationId: text" } },
        { "firmware_pick_package", Kind::Task, {} },
        { "firmware_pick_build_directory", Kind::Task, {} },
        { "get_desktop_expression_resources", Kind::Task, { "app" } },
        { "get_latest_desktop_expression_resource_release", Kind::Task, {} },
        { "install_desktop_expression_resources", Kind::Task, { "app", "downloadUrl: text", "fallbackDownloadUrl: text?", "expectedVersion: text" } },
        { "local_mcp_list", Kind::Task, { "app", "state LocalMcpState" } },
        { "local_mcp_add", Kind::Task, { "app", "state LocalMcpState", "name: text", "endpoint: text", "token: text?", "privateEndpoint: bool?", "preset: ConnectionPreset?" } },
        { "local_mcp_add_stdio", Kind::Task, { "app", "state LocalMcpState", "name: text", "command: text", "args: texts?", "env: env?", "consentConfirmed: bool", "approvedCommandHash: text?", "preset: ConnectionPreset?" } },
        { "local_mcp_probe", Kind::Task, { "endpoint: text", "token: text?", "privateEndpoint: bool?" } },
        { "local_mcp_probe_stdio", Kind::Task, { "command: text", "args: texts?", "env: env?", "consentConfirmed: bool" } },
        { "local_mcp_remove", Kind::Task, { "app", "state LocalMcpState", "id: uuid" } },
        { "local_mcp_set_enabled", Kind::Task, { "app", "state LocalMcpState", "id: uuid", "enabled: bool" } },
        { "local_mcp_set_disabled_tools", Kind::Task, { "app", "state LocalMcpState", "id: uuid", "disabledTools: texts?" } },
        { "local_mcp_refresh_catalog", Kind::Task, { "app", "state LocalMcpState", "connectionId: uuid?" } },
        { "local_mcp_cloud_status", Kind::Task, { "app", "state LocalMcpState" } },
        { "local_mcp_routing_status", Kind::Task, { "app", "state LocalMcpState" } },
        { "local_mcp_stdio_runtime_status", Kind::Task, {} },
        { "local_mcp_connect_feishu", Kind::Task, { "app", "state LocalMcpState", "name: text" } },
        { "local_mcp_feishu_status", Kind::Task, {} },
        { "local_mcp_set_feishu_capability", Kind::Task, { "app", "state LocalMcpState", "id: uuid", "capability: Capability", "enabled: bool" } },
        { "local_mcp_pending_feishu_message", Kind::Task, { "state LocalMcpState" } },
        { "local_mcp_review_feishu_message", Kind::Task, { "app", "state LocalMcpState", "id: uuid", "approve: bool" } },
        { "local_mcp_probe_netease", Kind::Task, { "endpoint: text", "token: text?" } },
        { "local_mcp_netease_status", Kind::Task, { "app", "state LocalMcpState" } },
        { "local_mcp_netease_enable", Kind::Task, { "app", "state LocalMcpState", "enabled: bool" } },
        { "local_mcp_codex_status", Kind::Task, { "app", "state LocalMcpState" } },
        { "local_mcp_codex_enable", Kind::Task, { "app", "state LocalMcpState", "enabled: bool" } },
        { "openclaw_chat_connect", Kind::Task, { "app", "state OpenClawChatState" } },
        { "openclaw_chat_disconnect", Kind::Task, { "app", "state OpenClawChatState" } },
        { "openclaw_chat_list_sessions", Kind::Task, { "app", "state OpenClawChatState" } },
        { "openclaw_chat_get_history", Kind::Task, { "app", "state OpenClawChatState", "sessionKey: text" } },
        { "openclaw_chat_send_message", Kind::Task, { "app", "state OpenClawChatState", "sessionKey: text", "message: text", "idempotencyKey: text?", "thinking: text?", "attachments: OpenClawChatAttachment[]?" } },
        { "openclaw_chat_abort_session", Kind::Task, { "app", "state OpenClawChatState", "sessionKey: text", "runId: text?" } },
        { "openclaw_chat_get_active_session", Kind::InPlace, {} },
        { "openclaw_chat_set_active_session", Kind::InPlace, { "agentId: text", "sessionKey: text" } },
        { "openclaw_chat_delete_history_messages", Kind::InPlace, { "sessionKey: text", "messageIds: texts" } },
        { "openclaw_chat_stage_attachment", Kind::InPlace, { "fileName: text", "mimeType: text?", "base64Data: text" } },
        { "openclaw_chat_get_device_identity_status", Kind::InPlace, {} },
        { "openclaw_chat_prepare_device_identity", Kind::InPlace, { "app", "forceRecreate: bool" } },
    };
    return rows;
}

Row const* find_row(std::string_view name)
{
    for (auto const& row : program_commands()) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

// The environment check, the three hotkey commands and the installed expression packs wait for outside
// programs, threads or the disk, so they run as tasks, off the window's thread; the other 23 are answered in place.
TEST(CommandList, the_list_itself_holds_97_distinct_commands_23_answered_in_place)
{
    std::set<std::string_view> names;
    std::size_t in_place = 0;
    for (auto const& row : program_commands()) {
        names.insert(row.name);
        in_place += row.kind == Kind::InPlace;
    }
    EXPECT_EQ(names.size(), 97u);
    EXPECT_EQ(program_commands().size(), 97u);
    EXPECT_EQ(in_place, 23u);
}

TEST(CommandList, every_registered_command_matches_its_row)
{
    for (auto const& command : command_table().commands()) {
        SCOPED_TRACE(command->name);
        auto const* row = find_row(command->name);
        ASSERT_NE(row, nullptr) << "not a command of the program";
        EXPECT_EQ(command->kind, row->kind);
        std::vector<std::string> inputs;
        for (auto const& input : command->inputs)
            inputs.push_back(input.to_string());
        EXPECT_EQ(inputs, row->inputs);
    }
}

TEST(InvokeHandler, names_match_whole_and_case_sensitive)
{
    shell::testing::FakeApp app;
    for (std::string name : { "Get_integration_paths", "get_integration_paths ", " get_integration_paths", "get_integration",
             "GET_INTEGRATION_PATHS", "plugin:app|version", "" }) {
        SCOPED_TRACE(name);
        int answers = 0;
        shell::Call call(app, name, nlohmann::json::object(), [&](shell::Reply) { ++answers; });
        EXPECT_FALSE(invoke_handler(std::move(call)));
        EXPECT_FALSE(call.answer.answered()) << "the shell answers an unknown name, not the dispatcher";
        EXPECT_EQ(answers, 0);
    }
}

}
}
