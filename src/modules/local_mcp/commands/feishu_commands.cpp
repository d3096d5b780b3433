#include "modules/local_mcp/commands/feishu_commands.h"

#include "modules/local_mcp/calls/builtin_executor.h"
#include "modules/local_mcp/catalog/view.h"
#include "modules/local_mcp/store/connection.h"
#include "modules/local_mcp/store/state.h"
#include "shared/text.h"

namespace kestrin::modules::local_mcp::commands {

using calls::offers_message_tool;
using catalog::connection_view;
using store::Connection;
using store::LocalMcpState;
using store::PendingMessage;
using store::Provider;
using store::discard_pending_message;
using store::feishu_connection;
using store::persist;
using store::read_connections;
using store::update_feishu_tools;

namespace {

using shared::json::Json;
using shared::json::OrderedJson;
using feishu::codes::kApprovalExpired;

}

shared::async::Task<ErrorOr<OrderedJson>> connect_feishu(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string name,
    feishu::FeishuTimings timings)
{
    auto const trimmed = std::string(shared::text::trim(name));
    if (trimmed.empty())
        co_return Error::from_message("A connection name is required");
    // The check runs before the lock, so a slow client never holds up the list.
    auto user = co_await feishu::auth_status(timings);
    if (!user)
        co_return code_error(user.error().code);

    Connection stored;
    {
        auto guard = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(auto connections, read_connections(app, state->providers()));
        auto existing = std::ranges::find(connections, Provider::FeishuCli, &Connection::provider);
        if (existing != connections.end()) {
            existing->name = trimmed;
            update_feishu_tools(*existing, state->providers());
            stored = *existing;
        } else {
            stored = feishu_connection(trimmed, state->providers());
            connections.push_back(stored);
        }
        CO_TRY(persist(app, connections));
    }
    state->changes.send();
    co_return connection_view(stored);
}

shared::async::Task<ErrorOr<std::vector<std::string>>> feishu_status(feishu::FeishuTimings timings)
{
    auto granted = co_await feishu::granted_capabilities(timings);
    if (!granted)
        co_return code_error(granted.error().code);
    std::vector<std::string> names;
    for (auto capability : *granted)
        names.emplace_back(feishu::to_string(capability));
    co_return names;
}

shared::async::Task<ErrorOr<OrderedJson>> set_feishu_capability(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string id,
    feishu::Capability capability, bool enabled, feishu::FeishuTimings timings)
{
    // Switching off needs no sign-in; switching on needs the capability's scopes.
    if (enabled) {
        auto granted = co_await feishu::granted_capabilities(timings);
        if (!granted)
            co_return code_error(granted.error().code);
        if (std::ranges::find(*granted, capability) == granted->end())
            co_return code_error(feishu::codes::kPermissionDenied);
    }
    auto const name = std::string(feishu::to_string(capability));
    Connection stored;
    {
        auto guard = co_await state->connections_lock.lock();
        CO_TRY_ASSIGN(auto connections, read_connections(app, state->providers()));
        auto found = std::ranges::find_if(connections, [&](Connection const& connection) { return connection.id == id && connection.provider == Provider::FeishuCli; });
        if (found == connections.end())
            co_return Error::from_message("MCP connection no longer exists");
        std::erase(found->feishu_capabilities, name);
        if (enabled)
            found->feishu_capabilities.push_back(name);
        update_feishu_tools(*found, state->providers());
        stored = *found;
        CO_TRY(persist(app, connections));
        if (!enabled && capability == feishu::Capability::Messages)
            co_await discard_pending_message(*state, id);
    }
    state->changes.send();
    co_return connection_view(stored);
}

shared::async::Task<OrderedJson> pending_feishu_message(std::shared_ptr<LocalMcpState> state)
{
    auto guard = co_await state->pending_message.mutex.lock();
    auto& slot = state->pending_message.value;
    if (!slot)
        co_return OrderedJson();
    if (!slot->is_live(state->now())) {
        slot.reset();
        co_return OrderedJson();
    }
    co_return slot->page_form();
}

shared::async::Task<ErrorOr<bool>> review_feishu_message(shell::AppHandle& app, std::shared_ptr<LocalMcpState> state, std::string id, bool approve,
    feishu::FeishuTimings timings)
{
    // The list stays locked to the end, so no review and no change of the list can interleave with this one.
    auto list_guard = co_await state->connections_lock.lock();
    std::optional<PendingMessage> message;
    {
        auto slot_guard = co_await state->pending_message.mutex.lock();
        auto& slot = state->pending_message.value;
        if (!slot || slot->id != id || !slot->is_live(state->now()))
            co_return code_error(kApprovalExpired);
        // Taken out before anything runs: whatever follows, this message can be sent at most once.
        message = std::move(slot);
        slot.reset();
    }
    if (!approve)
        co_return false;

    CO_TRY_ASSIGN(auto connections, read_connections(app, state->providers()));
    if (!offers_message_tool(connections, message->connection_id))
        co_return code_error(kApprovalExpired);
    auto user = co_await feishu::auth_status(timings);
    if (!user)
        co_return code_error(user.error().code);
    if (!message->is_live(state->now()))
        co_return code_error(kApprovalExpired);
    if (shared::json::string_member(*user, "openId") != message->sender_open_id)
        co_return code_error(kApprovalExpired);

    auto words = message->send_args();
    if (!words)
        co_return code_error(words.error().code);
    auto sent = co_await feishu::run_cli(std::move(*words), timings.command);
    if (!sent)
        co_return code_error(sent.error().code);
    if (shared::json::member_or_null(*sent, "ok") != Json(true))
        co_return code_error(feishu::codes::kCliFailed);
    co_return true;
}

}
