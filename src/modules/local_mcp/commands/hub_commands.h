#pragma once
// The page's commands over the hub's connections: add a remote server (after probing it), list, switch on or off,
// choose the offered tools, remove, refresh the cached tool lists, and read the routing status and the robot's
// confirmation of the catalogue. Failures are one text. Ids are lower-case hyphenated UUIDs.

#include "modules/local_mcp/commands/page_command.h"
#include "modules/local_mcp/store/connection.h"

namespace kestrin::modules::local_mcp::commands {

shared::async::Task<ErrorOr<shared::json::OrderedJson>> list_connections(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>);
shared::async::Task<ErrorOr<shared::json::OrderedJson>> add_connection(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>, std::string name,
    std::string endpoint, std::optional<std::string> token, bool is_private, std::optional<store::ConnectionPreset>);
shared::async::Task<ErrorOr<shared::json::OrderedJson>> set_connection_enabled(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>,
    std::string id, bool enabled);
shared::async::Task<ErrorOr<shared::json::OrderedJson>> set_disabled_tools(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>, std::string id,
    std::optional<std::vector<std::string>> disabled_tools);
shared::async::Task<ErrorOr<bool>> remove_connection(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>, std::string id);
shared::async::Task<ErrorOr<shared::json::OrderedJson>> refresh_catalog_view(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>,
    std::optional<std::string> connection_id);
shared::async::Task<ErrorOr<shared::json::OrderedJson>> routing_status(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>);
// "waiting", "pending" or "synced".
shared::async::Task<ErrorOr<std::string>> cloud_status(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>);

}
