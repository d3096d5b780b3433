#include "modules/local_mcp/catalog/view.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/state.h"

namespace kestrin::modules::local_mcp::catalog {

using store::Connection;
using store::LocalMcpState;
using store::Provider;
using store::effective_preset;
using store::private_endpoint_origin;

shared::json::OrderedJson connection_view(Connection const& connection, std::vector<std::string> const& recent_stderr)
{
    using shared::json::OrderedJson;
    auto const preset = effective_preset(connection);
    std::vector<std::string> disabled;
    if (connection.disabled_tools) {
        disabled = store::normalize_disabled_tools(*connection.disabled_tools);
    } else {
        for (auto const& tool : connection.tools) {
            auto const name = tool.is_object() ? tool.find("name") : tool.end();
            if (name != tool.end() && name->is_string() && !is_tool_enabled(preset, std::nullopt, name->get_ref<std::string const&>()))
                disabled.push_back(name->get<std::string>());
        }
    }
    std::size_t total = 0;
    std::size_t enabled = 0;
    for (auto const& tool : connection.tools) {
        auto const name = tool.is_object() ? tool.find("name") : tool.end();
        if (name == tool.end() || !name->is_string())
            continue;
        ++total;
        if (is_tool_enabled(preset, connection.disabled_tools, name->get_ref<std::string const&>()))
            ++enabled;
    }

    // The stored record's members, with the stderr lines placed before the tools.
    OrderedJson view = to_json(connection);
    view.erase("disabledTools");
    auto tools = view.contains("tools") ? std::move(view["tools"]) : OrderedJson();
    view.erase("tools");
    if (!recent_stderr.empty())
        view["recentStderr"] = recent_stderr;
    if (!tools.is_null())
        view["tools"] = std::move(tools);
    view["disabledTools"] = disabled;
    view["customizedToolSelection"] = connection.disabled_tools.has_value();
    view["hasVoicePreset"] = preset_tools(preset).has_value();
    view["enabledToolCount"] = enabled;
    view["totalToolCount"] = total;
    return view;
}

shared::json::OrderedJson connection_view(LocalMcpState const& state, Connection const& connection)
{
    if (connection.provider != Provider::Stdio)
        return connection_view(connection);
    return connection_view(connection, state.supervisor.recent_stderr(connection.id));
}

std::string extract_upstream_error_code(shared::json::Json const& result)
{
    auto const content = result.is_object() ? result.find("content") : result.end();
    if (content == result.end() || !content->is_array())
        return "upstream_tool_error";
    for (auto const& item : *content) {
        auto const text = item.is_object() ? item.find("text") : item.end();
        if (text == item.end() || !text->is_string())
            continue;
        auto const parsed = shared::json::parse(text->get_ref<std::string const&>());
        if (!parsed || !parsed->is_object())
            continue;
        auto const error = parsed->find("error");
        if (error != parsed->end() && error->is_string())
            return error->get<std::string>();
    }
    return "upstream_tool_error";
}

shared::async::Task<ErrorOr<std::vector<shared::json::Json>>> list_http_tools(std::string endpoint, std::optional<std::string> token,
    remote::Settings settings)
{
    auto session = co_await remote::initialize(std::move(endpoint), std::move(token), std::move(settings));
    if (!session)
        co_return session.error();
    auto tools = co_await remote::list_tools(*session);
    co_await remote::close_session(*session);
    co_return tools;
}

shared::async::Task<ErrorOr<std::vector<shared::json::Json>>> probe_endpoint(std::string endpoint, std::optional<std::string> token,
    bool is_private, remote::Settings settings)
{
    if (is_private) {
        if (auto origin = private_endpoint_origin(endpoint); !origin)
            co_return origin.error();
    }
    co_return co_await list_http_tools(std::move(endpoint), std::move(token), std::move(settings));
}

shared::json::OrderedJson CatalogRefreshResult::into_view_with_state(LocalMcpState const& state) const
{
    auto views = shared::json::OrderedJson::array();
    for (auto const& connection : connections)
        views.push_back(connection_view(state, connection));
    auto failure_views = shared::json::OrderedJson::array();
    for (auto const& failure : failures)
        failure_views.push_back({ { "id", failure.id }, { "name", failure.name }, { "message", failure.message } });
    return { { "connections", std::move(views) }, { "failures", std::move(failure_views) } };
}

}
