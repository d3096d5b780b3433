// The daemon commands, called through the program's dispatcher as the page calls them.

#include "lib/invoke_handler.h"

#include "modules/daemon/service.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <future>

namespace kestrin::modules::daemon {
namespace {

using Json = nlohmann::json;
using shell::Outcome;
using shell::Reply;

struct Dispatcher {
    Dispatcher() { app.manage(state); }

    Reply call(std::string const& command, Json arguments = Json::object())
    {
        auto answer = std::make_shared<std::promise<Reply>>();
        auto reply = answer->get_future();
        shell::Call call(app, command, std::move(arguments), [answer](Reply value) { answer->set_value(std::move(value)); });
        if (!lib::invoke_handler(std::move(call)))
            throw std::runtime_error("unknown command " + command);
        if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            throw std::runtime_error(command + " did not answer");
        return reply.get();
    }

    shell::testing::FakeApp app;
    std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
};

TEST(DaemonCommands, report_the_initial_state)
{
    Dispatcher dispatcher;
    EXPECT_EQ(dispatcher.call("is_daemon_running"), (Reply { Outcome::Resolved, "false" }));
    EXPECT_EQ(dispatcher.call("get_daemon_startup_status"), (Reply { Outcome::Resolved, R"({"error":null,"starting":false})" }));
    EXPECT_EQ(dispatcher.call("get_daemon_runtime_mode"), (Reply { Outcome::Resolved, R"("unknown")" }));
    EXPECT_EQ(dispatcher.call("get_recent_daemon_logs"), (Reply { Outcome::Resolved, "[]" }));
}

TEST(DaemonCommands, read_the_shared_cells_as_they_change)
{
    Dispatcher dispatcher;
    DaemonState copy = *dispatcher.state;
    *MUST(copy.running->lock()) = true;
    *MUST(copy.starting->lock()) = true;
    *MUST(copy.startup_error->lock()) = "端口 8767 存在多个监听进程";
    *MUST(copy.runtime_mode->lock()) = "binary";
    EXPECT_EQ(dispatcher.call("is_daemon_running"), (Reply { Outcome::Resolved, "true" }));
    EXPECT_EQ(dispatcher.call("get_daemon_startup_status"), (Reply { Outcome::Resolved, R"({"error":"端口 8767 存在多个监听进程","starting":true})" }));
    EXPECT_EQ(dispatcher.call("get_daemon_runtime_mode"), (Reply { Outcome::Resolved, R"("binary")" }));
}

TEST(DaemonCommands, recent_logs_are_the_newest_500_oldest_first)
{
    Dispatcher dispatcher;
    for (int index = 1; index <= 501; ++index)
        service::push_daemon_log(dispatcher.app, *dispatcher.state, "[系统] line " + std::to_string(index));
    auto reply = dispatcher.call("get_recent_daemon_logs");
    ASSERT_EQ(reply.outcome, Outcome::Resolved);
    auto logs = Json::parse(reply.json);
    ASSERT_EQ(logs.size(), 500u);
    EXPECT_EQ(logs.front()["id"], 2);
    EXPECT_EQ(logs.front()["message"], "[系统] line 2");
    EXPECT_EQ(logs.back()["id"], 501);
    EXPECT_TRUE(logs.back()["timestampMs"].is_number_unsigned());
    // The page's event and the list carry the same entry, keys in their fixed order.
    EXPECT_EQ(dispatcher.app.events_named("daemon-log").back().payload, nlohmann::ordered_json::parse(reply.json).back().dump());
}

}
}
