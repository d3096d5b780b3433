// The live connection's reader and writer against the fake gateway on loopback.

#include "modules/openclaw/connection.h"

#include "shell/testing/fake_app.h"
#include "harness.h"

namespace kestrin::modules::openclaw {
namespace {

using namespace kestrin::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class LiveConnection : public testing::ConnectionHarness { };

TEST_F(LiveConnection, closing_sends_a_close_frame_and_the_writer_reports_it)
{
    start({});
    auto connection = connect();
    ASSERT_THAT(connection, IsOk());
    connection->close();
    ASSERT_TRUE(gateway->wait_for("closed", 1));
    EXPECT_EQ(gateway->entries("closed").at(0)["close_frame"], true);
    ASSERT_TRUE(app.wait_for_events("openclaw-chat-status", 4, 10s));
    EXPECT_THAT(statuses(), ElementsAre("connecting 正在建立 Gateway 实时连接", "connected 实时连接已建立", "disconnected Gateway 实时连接已关闭",
                                "disconnected Gateway 实时连接已断开"));
    EXPECT_FALSE(connection->is_alive());
}

TEST_F(LiveConnection, dropping_every_handle_closes_the_connection_too)
{
    start({});
    {
        auto connection = connect();
        ASSERT_THAT(connection, IsOk());
    }
    ASSERT_TRUE(gateway->wait_for("closed", 1));
    EXPECT_EQ(gateway->entries("closed").at(0)["close_frame"], true);
}

// A pending request slot inserted by hand, as the request path does.
std::shared_ptr<ReplySlot> pending_slot(shell::testing::FakeApp& app, GatewayConnection const& connection, std::string id)
{
    auto slot = std::make_shared<ReplySlot>(app.runtime().executor(), 1);
    connection.pending().insert(std::move(id), slot);
    return slot;
}

std::optional<PendingReply> received(ReplySlot& slot)
{
    std::optional<PendingReply> reply;
    slot.try_receive([&](boost::system::error_code, PendingReply value) { reply = std::move(value); });
    return reply;
}

TEST_F(LiveConnection, a_hostile_frame_ends_the_reader_and_fails_waiting_requests)
{
    struct Case {
        std::string name;
        Json action;
        std::string reason;
        ConnectionEnd end;
    };
    // A parse failure reads "parse error ...", yet the gateway sent it: the status stays "disconnected".
    std::vector<Case> cases {
        { "not json", { { "text", "}{" } }, "Failed to parse Gateway frame: parse error at line 1, column 1: ", ConnectionEnd::Malformed },
        { "nested too deep", { { "nested", 100000 } }, "Failed to parse Gateway frame: nesting is deeper than 512 levels", ConnectionEnd::Malformed },
        { "over 16 MiB", { { "big", 16 * 1024 * 1024 + 16 } }, "Gateway 实时连接已断开: ", ConnectionEnd::ReadFailed },
        { "close without a close frame", { { "abort", true } }, "Gateway 实时连接已断开: ", ConnectionEnd::Dropped },
        { "clean close", { { "close", true } }, "Gateway 实时连接已断开", ConnectionEnd::Closed },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        shell::testing::FakeApp case_app;
        start({ { "after_hello", Json::array({ { { "sleep", 0.3 } }, test.action }) } });
        auto connection = testing::wait(case_app, connect_gateway(case_app, install.host()));
        ASSERT_THAT(connection, IsOk());
        auto slot = pending_slot(case_app, *connection, "waiting");
        connection->runs().insert("run-1", "agent:kestrin:desktop:chat");
        ASSERT_TRUE(case_app.wait_for_events("openclaw-chat-status", 3, 20s));
        auto last = Json::parse(case_app.events_named("openclaw-chat-status").back().payload);
        EXPECT_THAT(last["summary"].get<std::string>(), StartsWith(test.reason));
        EXPECT_EQ(last["status"], "disconnected");
        auto reply = received(*slot);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->ok);
        EXPECT_EQ(reply->error, last["summary"].get<std::string>());
        EXPECT_EQ(reply->end, test.end);
        EXPECT_EQ(connection->pending().size(), 0u);
        EXPECT_FALSE(connection->runs().find("run-1"));
        EXPECT_FALSE(connection->is_alive());
        gateway.reset();
    }
}

TEST_F(LiveConnection, a_request_entering_the_table_as_the_reader_ends_is_answered_at_once)
{
    start({ { "after_hello", Json::array({ { { "sleep", 0.3 } }, { { "text", "}{" } } }) } });
    auto connection = connect();
    ASSERT_THAT(connection, IsOk());
    ASSERT_TRUE(wait_for_status_count(3));
    auto summary = Json::parse(app.events_named("openclaw-chat-status").back().payload)["summary"].get<std::string>();
    auto late = std::make_shared<ReplySlot>(app.runtime().executor(), 1);
    EXPECT_FALSE(connection->pending().insert("late", late));
    auto reply = received(*late);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, summary);
    EXPECT_EQ(reply->end, ConnectionEnd::Malformed);
    EXPECT_EQ(connection->pending().size(), 0u);
}

TEST_F(LiveConnection, binary_noise_and_stray_replies_are_skipped)
{
    Json reply_with_noise { { "payload", { { "answer", 42 } } }, { "duplicate", true }, { "unknown_id_first", true } };
    start({ { "methods", { { "test.echo", Json::array({ reply_with_noise }) } } },
        { "after_hello", Json::array({ { { "binary_hex", "c328ff" } }, { { "json", { { "type", "event" }, { "event", "shutdown" } } } } }) } });
    auto connection = connect();
    ASSERT_THAT(connection, IsOk());
    auto slot = pending_slot(app, *connection, "r1");
    ASSERT_TRUE(connection->send_text(Json { { "type", "req" }, { "id", "r1" }, { "method", "test.echo" }, { "params", Json::object() } }.dump()));
    ASSERT_TRUE(wait_for_status_count(3));
    static_cast<void>(kestrin::testing::eventually([&] { return received(*slot).has_value(); }));
    EXPECT_EQ(statuses().back(), "disconnected Gateway 已关闭");
    EXPECT_TRUE(connection->is_alive());
    EXPECT_EQ(connection->pending().size(), 0u);
}

TEST_F(LiveConnection, pushed_events_stream_in_frame_order_with_their_session)
{
    auto agent = [](Json data, std::string stream = "assistant") {
        return Json { { "json", { { "type", "event" }, { "event", "agent" }, { "payload", { { "runId", "run-7" }, { "stream", stream }, { "data", data } } } } } };
    };
    start({ { "after_hello", Json::array({ { { "sleep", 0.3 } },
                                 agent({ { "content", Json::array({ { { "type", "thinking" }, { "thinking", " hmm " } }, { { "type", "text" }, { "text", "Hi" } } }) } }),
                                 agent({ { "phase", "end" } }, "lifecycle"),
                                 { { "json", { { "type", "event" }, { "event", "chat" }, { "payload", { { "runId", "run-7" }, { "state", "final" } } } } } },
                                 { { "json", { { "type", "event" }, { "event", "shutdown" } } } }, { { "close", true } } }) } });
    auto connection = connect();
    ASSERT_THAT(connection, IsOk());
    connection->runs().insert("run-7", "agent:kestrin:desktop:task");
    ASSERT_TRUE(wait_for_status_count(4));
    std::vector<std::string> streamed;
    for (auto const& event : app.events_named("openclaw-chat-stream"))
        streamed.push_back(event.payload);
    EXPECT_THAT(streamed, ElementsAre(R"({"type":"thinking","runId":"run-7","sessionKey":"agent:kestrin:desktop:task","delta":"hmm"})",
                              R"({"type":"text","runId":"run-7","sessionKey":"agent:kestrin:desktop:task","delta":"Hi"})",
                              R"({"type":"done","runId":"run-7","sessionKey":"agent:kestrin:desktop:task"})", R"({"type":"done","runId":"run-7"})"));
    EXPECT_THAT(statuses(), ElementsAre("connecting 正在建立 Gateway 实时连接", "connected 实时连接已建立", "disconnected Gateway 已关闭",
                                "disconnected Gateway 实时连接已断开"));
}

}
}
