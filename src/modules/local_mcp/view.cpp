#include "modules/local_mcp/view.h"

#include "modules/local_mcp/catalog.h"

namespace kestrin::modules::local_mcp::commands {

shared::json::OrderedJson connection_view(Connection const& connection, std::vector<std::string> const& recent_stderr)
{
    using shared::json::OrderedJson;
    auto const preset = effective_preset(connection);
    std::vector<std::string> disabled;
    if (connection.disabled_tools) {
        disabled = catalog::normalize_disabled_tools(*connection.disabled_tools);
    } else {
        for (auto const& tool : connection.tools) {
            auto const name = tool.is_object() ? tool.find("name") : tool.end();
            if (name != tool.end() && name->is_string() && !catalog::is_tool_enabled(preset, std::nullopt, name->get_ref<std::string const&>()))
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
        if (catalog::is_tool_enabled(preset, connection.disabled_tools, name->get_ref<std::string const&>()))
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
    view["hasVoicePreset"] = catalog::preset_tools(preset).has_value();
    view["enabledToolCount"] = enabled;
    view["totalToolCount"] = total;
    return view;
}

}
