#include "modules/local_mcp/calls/builtin_executor.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/feishu/approval.h"
#include "modules/local_mcp/feishu/documents.h"
#include "modules/local_mcp/feishu/workspace.h"
#include "modules/local_mcp/store/state.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kestrin::modules::local_mcp::calls {

using store::Connection;
using store::LocalMcpState;
using store::Provider;
using store::codex_root;
using store::effective_preset;
using store::read_connections;

namespace {

namespace asio = shared::async::asio;
namespace feishu = local_mcp::feishu;
using shared::json::Json;

constexpr std::string_view kFeishuLabel = "feishuCli";

InvokeOutcome feishu_failure(std::string tool, feishu::FeishuError error)
{
    auto detail = error.detail;
    return InvokeOutcome::err(std::string(kFeishuLabel), std::move(tool), std::move(error.code), detail, detail);
}

// A workspace tool under the overall limit. Giving up on the run cancels it, which kills lark-cli's group.
shared::async::Task<feishu::FeishuResult<Json>> run_workspace_call(feishu::workspace::Operation operation, std::vector<std::string> words,
    feishu::FeishuTimings timings)
{
    using namespace asio::experimental::awaitable_operators;
    shared::async::Timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timings.workspace_call);
    auto outcome = co_await (feishu::run_workspace_tool(operation, std::move(words), timings) || timer.async_wait(shared::async::use_tuple));
    if (outcome.index() == 1)
        co_return feishu::FeishuError::with_detail(feishu::codes::kCliTimeout, "Feishu tool call timed out");
    co_return std::get<0>(std::move(outcome));
}

// Prepares the message and parks it for the user's approval; nothing is sent here.
shared::async::Task<InvokeOutcome> request_send_message(std::string connection_id, std::string tool, Json arguments, shell::AppHandle* app,
    std::shared_ptr<LocalMcpState> state, feishu::FeishuTimings timings)
{
    using namespace asio::experimental::awaitable_operators;
    if (!app || !state)
        co_return InvokeOutcome::err(std::string(kFeishuLabel), std::move(tool), std::string(feishu::codes::kApprovalUnavailable));
    auto input = feishu::workspace::message_input_detailed(arguments);
    if (!input)
        co_return feishu_failure(std::move(tool), feishu::FeishuError::refused(input.error()));

    shared::async::Timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timings.message_prepare);
    auto clock = [state] { return state->now(); };
    auto prepared = co_await (feishu::prepare_pending_message(input->recipient_id, input->text, connection_id, clock, timings)
        || timer.async_wait(shared::async::use_tuple));
    if (prepared.index() == 1)
        co_return feishu_failure(std::move(tool), feishu::FeishuError::with_detail(feishu::codes::kCliTimeout, "Feishu message prepare timed out"));
    auto message = std::get<0>(std::move(prepared));
    if (!message)
        co_return feishu_failure(std::move(tool), std::move(message.error()));

    Json answer;
    {
        auto list_guard = co_await state->connections_lock.lock();
        auto connections = read_connections(*app, state->providers());
        if (!connections || !offers_message_tool(*connections, connection_id))
            co_return InvokeOutcome::err(std::string(kFeishuLabel), std::move(tool), "desktop_mcp_unavailable");
        auto slot_guard = co_await state->pending_message.mutex.lock();
        auto& slot = state->pending_message.value;
        if (slot && slot->is_live(state->now())) {
            // The same request again answers the stored message; another one waits until this one is settled.
            if (!slot->matches(*message))
                co_return InvokeOutcome::err(std::string(kFeishuLabel), std::move(tool), std::string(feishu::codes::kPreviousApprovalPending));
        } else {
            slot = std::move(*message);
        }
        answer = slot->pending_result();
    }
    co_return InvokeOutcome::ok(std::string(kFeishuLabel), std::move(tool), text_result(answer));
}

shared::async::Task<InvokeOutcome> execute_feishu_tool(std::string tool, Json arguments, feishu::FeishuTimings timings)
{

    feishu::FeishuResult<Json> payload = Json();
    if (auto operation = feishu::workspace::named(tool)) {
        if (arguments.is_null())
            arguments = Json::object();
        auto words = feishu::workspace::build_arguments(*operation, arguments);
        if (!words)
            co_return feishu_failure(std::move(tool), feishu::FeishuError::refused(words.error()));
        payload = co_await run_workspace_call(*operation, std::move(*words), timings);
    } else {
        auto words = feishu::build_command_args(tool, arguments);
        if (!words)
            co_return feishu_failure(std::move(tool), feishu::FeishuError::refused(words.error()));
        auto printed = co_await feishu::run_cli(std::move(*words), timings.command);
        if (!printed)
            co_return feishu_failure(std::move(tool), std::move(printed.error()));
        payload = feishu::summarize(tool, *printed);
    }
    if (!payload)
        co_return feishu_failure(std::move(tool), std::move(payload.error()));
    co_return InvokeOutcome::ok(std::string(kFeishuLabel), std::move(tool), text_result(*payload));
}

// The managed connection re-read from the file, the caller holding the connection-list lock: it must still
// exist, be enabled and offer the tool. A file that cannot be read counts as not found.
bool connection_still_offers(shell::AppHandle const& app, LocalMcpState const& state, std::string const& connection_id, std::string const& tool)
{
    auto connections = read_connections(app, state.providers());
    if (!connections)
        return false;
    for (auto const& connection : *connections) {
        if (connection.id != connection_id)
            continue;
        return connection.enabled && catalog::is_tool_enabled(effective_preset(connection), connection.disabled_tools, tool);
    }
    return false;
}

InvokeOutcome provider_outcome(std::string_view label, std::string tool, ErrorOr<Json> answer)
{
    if (!answer)
        return InvokeOutcome::err(std::string(label), std::move(tool), std::move(answer.error().code));
    return InvokeOutcome::ok(std::string(label), std::move(tool), text_result(*answer));
}

// The music lock serializes the NetEase tools with each other and with the NetEase switch.
shared::async::Task<InvokeOutcome> execute_netease_tool(Connection const& connection, std::string tool, Json arguments, shell::AppHandle* app,
    std::shared_ptr<LocalMcpState> state)
{
    constexpr std::string_view kLabel = "neteaseManaged";
    if (!app || !state)
        co_return InvokeOutcome::err(std::string(kLabel), std::move(tool), "desktop_mcp_unavailable", std::nullopt, "desktop state unavailable");
    auto music = co_await state->music_lock.lock();
    {
        auto list = co_await state->connections_lock.lock();
        if (!connection_still_offers(*app, *state, connection.id, tool))
            co_return InvokeOutcome::err(std::string(kLabel), std::move(tool), "desktop_mcp_unavailable", std::nullopt, "connection or tool disabled");
    }
    auto answer = co_await state->providers().netease_call_tool(tool, std::move(arguments));
    co_return provider_outcome(kLabel, std::move(tool), std::move(answer));
}

// The connection-list lock is held to the end, the task lock inside it, so a switch-off or removal of the
// connection cannot pass between the check and the bookkeeping.
shared::async::Task<InvokeOutcome> execute_codex_tool(Connection const& connection, std::string tool, Json arguments, shell::AppHandle* app,
    std::shared_ptr<LocalMcpState> state)
{
    constexpr std::string_view kLabel = "codexManaged";
    if (!app || !state)
        co_return InvokeOutcome::err(std::string(kLabel), std::move(tool), "desktop_mcp_unavailable", std::nullopt, "desktop state unavailable");
    auto list = co_await state->connections_lock.lock();
    if (!connection_still_offers(*app, *state, connection.id, tool))
        co_return InvokeOutcome::err(std::string(kLabel), std::move(tool), "desktop_mcp_unavailable", std::nullopt, "connection or tool disabled");
    auto root = codex_root(*app);
    if (!root)
        co_return InvokeOutcome::err(std::string(kLabel), std::move(tool), "desktop_mcp_unavailable", std::nullopt, "codex root unavailable");
    auto answer = co_await state->providers().codex_call_tool(*state, std::move(*root), tool, std::move(arguments));
    co_return provider_outcome(kLabel, std::move(tool), std::move(answer));
}

}

bool offers_message_tool(std::vector<Connection> const& connections, std::string_view id)
{
    constexpr std::string_view tool = "request_send_message";
    return std::ranges::any_of(connections, [&](Connection const& connection) {
        return connection.id == id && connection.enabled && connection.provider == Provider::FeishuCli
            && std::ranges::find(connection.feishu_capabilities, "messages") != connection.feishu_capabilities.end()
            && catalog::is_tool_enabled(effective_preset(connection), connection.disabled_tools, tool);
    });
}

bool is_builtin_provider(Provider provider)
{
    return provider == Provider::FeishuCli || provider == Provider::NeteaseManaged || provider == Provider::CodexManaged;
}

shared::async::Task<InvokeOutcome> execute_builtin_tool(std::shared_ptr<Connection const> connection, std::string tool_name, Json arguments,
    shell::AppHandle* app, std::shared_ptr<LocalMcpState> state, feishu::FeishuTimings timings)
{
    switch (connection->provider) {
    case Provider::FeishuCli:
        if (tool_name == "request_send_message")
            co_return co_await request_send_message(connection->id, std::move(tool_name), std::move(arguments), app, std::move(state), timings);
        co_return co_await execute_feishu_tool(std::move(tool_name), std::move(arguments), timings);
    case Provider::NeteaseManaged:
        co_return co_await execute_netease_tool(*connection, std::move(tool_name), std::move(arguments), app, std::move(state));
    case Provider::CodexManaged:
        co_return co_await execute_codex_tool(*connection, std::move(tool_name), std::move(arguments), app, std::move(state));
    case Provider::Http:
    case Provider::Stdio:
        break;
    }
    co_return InvokeOutcome::err(std::string(to_string(connection->provider)), std::move(tool_name), "desktop_mcp_unavailable", std::nullopt,
        "desktop state unavailable");
}

}
