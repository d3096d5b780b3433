#include "feishu_hub.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "platform/keychain/fake_keychain.h"

#include <boost/asio/use_future.hpp>
#include <fstream>

namespace kestrin::modules::local_mcp::feishu::testing {

using calls::ToolExecutor;
using store::Clock;
using store::Connection;
using store::LocalMcpContext;
using store::LocalMcpState;
using store::Providers;

namespace asio = shared::async::asio;
using shared::json::Json;

Json signed_in(std::string open_id, std::string scope)
{
    return Json { { "brand", "feishu" },
        { "identities", { { "user", { { "verified", true }, { "status", "ready" }, { "openId", std::move(open_id) }, { "userName", "Me" },
                                        { "tokenStatus", "valid" }, { "scope", std::move(scope) } } } } } };
}

FeishuHub::FeishuHub()
{
    auto const start = Clock::now();
    auto offset = m_offset;
    state = std::make_shared<LocalMcpState>(app.runtime().executor(),
        LocalMcpContext { .providers = Providers::builtin(), .keychain = std::make_shared<platform::keychain::FakeKeychain>(),
            .clock = [start, offset] { return start + std::chrono::milliseconds(offset->load()); } });
    app.manage(state);
}

void FeishuHub::write_connection(std::vector<std::string> capabilities, Json extra)
{
    Json record { { "id", kConnectionId }, { "name", "Work" }, { "endpoint", "" }, { "enabled", true }, { "provider", "feishuCli" },
        { "feishuCapabilities", std::move(capabilities) } };
    record.update(extra);
    kestrin::testing::write_file(config(), Json::array({ record }).dump(2));
}

std::vector<Connection> FeishuHub::connections()
{
    auto read = store::read_connections(app, state->providers());
    EXPECT_TRUE(read.has_value());
    return read.value_or(std::vector<Connection> {});
}

std::vector<std::string> FeishuHub::tool_names()
{
    auto const list = connections();
    std::vector<std::string> names;
    for (auto const& tool : list.at(0).tools)
        names.push_back(tool["name"]);
    return names;
}

Json FeishuHub::call(std::string const& tool, Json arguments)
{
    auto const list = connections();
    std::string alias;
    for (auto const& entry : catalog::resolved_catalog_entries(list)) {
        if (entry.tool["name"] == tool)
            alias = entry.alias;
    }
    EXPECT_FALSE(alias.empty()) << tool << " is not offered";
    ToolExecutor executor = [timings = timings](std::shared_ptr<Connection const> connection, std::string name, Json args, shell::AppHandle* handle,
                                std::shared_ptr<LocalMcpState> hub) {
        return calls::execute_builtin_tool(std::move(connection), std::move(name), std::move(args), handle, std::move(hub), timings);
    };
    Json params { { "name", alias }, { "arguments", std::move(arguments) } };
    return asio::co_spawn(shared::async::serialised(app.runtime().executor()), calls::invoke_tool(list, std::move(params), store::audit_log_path(app), &app, state, executor),
        asio::use_future)
        .get();
}

Json FeishuHub::payload(Json const& result)
{
    return Json::parse(result["content"][0]["text"].get<std::string>());
}

Json FeishuHub::last_audit() const
{
    std::ifstream stream(data.path() / "runtime/logs/local-mcp.jsonl");
    Json last;
    for (std::string line; std::getline(stream, line);)
        last = Json::parse(line);
    return last;
}

}
