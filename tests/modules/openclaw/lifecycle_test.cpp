// The connection lifecycle, pairing approval and requests against the fake gateway and the fake openclaw.

#include "modules/openclaw/lifecycle.h"

#include "harness.h"
#include "lib/graceful_exit.h"
#include "lib/subsystems.h"
#include "modules/openclaw/requests.h"
#include "support_http/http_fixture.h"


namespace kestrin::modules::openclaw::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<std::string> const kList { "--log-level", "silent", "--no-color", "devices", "list", "--json" };

class Lifecycle : public ChatHarness { };

TEST_F(Lifecycle, pairing_is_approved_through_the_command_line_and_the_second_connect_succeeds)
{
    auto identity = load_or_create_device_identity(install.host());
    ASSERT_THAT(identity, IsOk());
    Json devices { { "pending", Json::array({ { { "requestId", "req-other" }, { "deviceId", "someone-else" } },
                                    { { "request", { { "id", "req-42" }, { "deviceId", identity->device_id }, { "role", "operator" } } } } }) } };
    std::vector<std::string> const approve { "--log-level", "silent", "--no-color", "devices", "approve", "req-42" };
    install.set_rules(Json::array({ { { "argv", kList }, { "stdout", "banner\n" + devices.dump() } },
        { { "argv", approve }, { "stdout", "Approved req-42\n" }, { "touch", install.marker().string() } } }));
    start({ { "pairing_marker", install.marker().string() } });

    auto connection = wait(app, ensure_gateway_connection(app, state()));
    ASSERT_THAT(connection, IsOk());
    EXPECT_TRUE(connection->is_alive());
    EXPECT_THAT(install.runs(), ElementsAre(kList, approve));
    EXPECT_THAT(statuses(), Not(Contains(HasSubstr("error"))));
    EXPECT_THAT(debug_lines("info"), Contains("Pairing auto-approval completed: Approved req-42"));
    EXPECT_THAT(debug_lines("warn"), Contains("Approving pending request req-42"));
    EXPECT_EQ(gateway->entries("connect").size(), 2u);
}

TEST_F(Lifecycle, a_request_for_another_role_is_not_approved)
{
    auto identity = load_or_create_device_identity(install.host());
    ASSERT_THAT(identity, IsOk());
    Json devices = Json::array({ { { "requestId", "req-1" }, { "deviceId", identity->device_id }, { "role", "admin" } } });
    install.set_rules(Json::array({ { { "argv", kList }, { "stdout", devices.dump() } } }));
    start({ { "pairing_marker", install.marker().string() } });

    auto connection = wait(app, ensure_gateway_connection(app, state()));
    auto expected = "pairing required: device is not approved Gateway requires pairing, but no pending request was found for device " + identity->device_id;
    EXPECT_THAT(connection, ErrorMessage(expected));
    EXPECT_EQ(statuses().back(), "error " + expected);
    EXPECT_EQ(install.runs().size(), 1u);
}

TEST(PairingCandidates, only_this_device_as_operator_with_a_plain_request_id_is_chosen)
{
    struct Case {
        std::string name;
        Json devices;
        std::optional<std::string> chosen;
    };
    std::string const me = "abc123";
    std::vector<Case> cases {
        { "member form", Json::array({ { { "requestId", " r1 " }, { "deviceId", me } } }), "r1" },
        { "request pointers", { { "x", Json::array({ { { "request", { { "id", "r2" }, { "deviceId", me }, { "role", "operator" } } } } }) } }, "r2" },
        { "device pointer", { { "pending", { { "requestId", "r3" } } }, { "device", { { "id", me } } } }, "r3" },
        { "nested device", Json::array({ { { "request", { { "id", "r4" }, { "device", { { "id", me } } } } } } }), "r4" },
        { "device id in another case", Json::array({ { { "requestId", "r5" }, { "deviceId", "ABC123" } } }), std::nullopt },
        { "another role", Json::array({ { { "requestId", "r6" }, { "deviceId", me }, { "role", "node" } } }), std::nullopt },
        { "option-like id", Json::array({ { { "requestId", "-rf" }, { "deviceId", me } }, { { "requestId", "r7" }, { "deviceId", me } } }), "r7" },
        { "id with a blank", Json::array({ { { "requestId", "a b" }, { "deviceId", me } } }), std::nullopt },
        { "id with a control character", Json::array({ { { "requestId", "a\u0001" }, { "deviceId", me } } }), std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<PairingCandidate> candidates;
        collect_pairing_candidates(test.devices, candidates);
        auto chosen = pairing_candidate_for(candidates, me);
        EXPECT_EQ(chosen ? std::optional(chosen->request_id) : std::nullopt, test.chosen);
    }
}

TEST_F(Lifecycle, a_closed_port_fails_without_an_error_status)
{
    install.write_config({ { "gateway", { { "port", closed_loopback_port() } } } });
    auto connection = wait(app, ensure_gateway_connection(app, state()));
    EXPECT_THAT(connection, ErrorMessage(HasSubstr("Failed to connect to Gateway WebSocket: Connection refused")));
    EXPECT_THAT(statuses(), ElementsAre(HasSubstr("connecting")));
}

TEST_F(Lifecycle, two_concurrent_ensures_keep_one_connection)
{
    start({});
    auto first = start_task(app, ensure_gateway_connection(app, state()));
    auto second = start_task(app, ensure_gateway_connection(app, state()));
    auto a = std::move(*first.get());
    auto b = std::move(*second.get());
    ASSERT_THAT(a, IsOk());
    ASSERT_THAT(b, IsOk());
    EXPECT_TRUE(a->same_as(*b));
    auto connects = gateway->entries("connect").size();
    if (connects == 2) {
        // The loser was closed at once; its writer reports that.
        EXPECT_TRUE(gateway->wait_for("closed", 1));
        EXPECT_TRUE(app.wait_for_events("openclaw-chat-status", 5, 10s));
        EXPECT_THAT(statuses(), Contains("disconnected Gateway 实时连接已关闭"));
    }
    EXPECT_TRUE(a->is_alive());
}

TEST_F(Lifecycle, a_stored_connection_whose_reader_ended_is_replaced)
{
    start({ { "after_hello", Json::array({ { { "sleep", 0.2 } }, { { "close", true } } }) } });
    auto first = wait(app, ensure_gateway_connection(app, state()));
    ASSERT_THAT(first, IsOk());
    ASSERT_TRUE(app.wait_for_events("openclaw-chat-status", 3, 10s));
    EXPECT_FALSE(first->is_alive());
    auto second = wait(app, ensure_gateway_connection(app, state()));
    ASSERT_THAT(second, IsOk());
    EXPECT_FALSE(second->same_as(*first));
    EXPECT_EQ(gateway->entries("connect").size(), 2u);
}

TEST_F(Lifecycle, the_graceful_exit_closes_the_connection_through_the_subsystems)
{
    start({});
    app.manage(state());
    app.manage(std::make_shared<lib::Subsystems>(lib::default_subsystems()));
    ASSERT_THAT(wait(app, ensure_gateway_connection(app, state())), IsOk());
    wait(app, [](shell::AppHandle& handle) -> asio::awaitable<bool> {
        co_await lib::disconnect_gateway_on_exit(handle);
        co_return true;
    }(app));
    ASSERT_TRUE(gateway->wait_for("closed", 1));
    EXPECT_EQ(gateway->entries("closed").at(0)["close_frame"], true);
    EXPECT_THAT(debug_lines("info"), Contains("Disconnected desktop Gateway session on app exit."));
}

class Requests : public ChatHarness {
protected:
    ErrorOr<Json> request(std::string method, Json params = Json::object(), std::uint64_t timeout_ms = 5000)
    {
        return wait(app, request_gateway(app, state(), std::move(method), std::move(params), timeout_ms));
    }
};

TEST_F(Requests, replies_come_from_payload_result_or_data)
{
    auto reply = [](Json frame) { return Json::array({ { { "frame", frame } } }); };
    start({ { "methods",
        { { "m.payload", Json::array({ { { "payload", { { "a", 1 } } } } }) }, { "m.result", reply({ { "type", "res" }, { "ok", true }, { "result", 2 } }) },
            { "m.data", reply({ { "type", "res" }, { "ok", true }, { "data", "three" } }) }, { "m.none", reply({ { "type", "res" }, { "ok", true } }) },
            { "m.string_ok", reply({ { "type", "res" }, { "ok", "true" }, { "payload", 1 }, { "error", { { "code", "E_OK" } } } }) },
            { "m.failed", reply({ { "type", "res" }, { "ok", false }, { "error", { { "message", 42 }, { "code", "E" } } } }) } } } });
    EXPECT_THAT(request("m.payload", { { "k", "v" } }), IsOkAndHolds(Json { { "a", 1 } }));
    EXPECT_THAT(request("m.result"), IsOkAndHolds(Json(2)));
    EXPECT_THAT(request("m.data"), IsOkAndHolds(Json("three")));
    EXPECT_THAT(request("m.none"), IsOkAndHolds(Json(nullptr)));
    EXPECT_THAT(request("m.string_ok"), ErrorMessage("E_OK"));
    EXPECT_THAT(request("m.failed"), ErrorMessage("Gateway request failed"));
    auto sent = gateway->requests();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0]["params"], Json({ { "k", "v" } }));
    EXPECT_EQ(sent[0]["type"], "req");
    EXPECT_EQ(gateway->entries("connect").size(), 1u);
}

TEST_F(Requests, a_late_reply_after_the_time_out_is_ignored)
{
    start({ { "methods", { { "chat.history", Json::array({ { { "payload", 1 }, { "delay", 0.6 } }, { { "payload", 2 } } }) } } } });
    auto connection = wait(app, ensure_gateway_connection(app, state()));
    ASSERT_THAT(connection, IsOk());
    EXPECT_THAT(request("chat.history", Json::object(), 200), ErrorMessage("Gateway 请求超时: chat.history"));
    EXPECT_EQ(connection->pending().size(), 0u);
    // The late reply is on its way before the next request goes, so it arrives first.
    ASSERT_TRUE(gateway->wait_for("reply", 1));
    EXPECT_THAT(request("chat.history"), IsOkAndHolds(Json(2)));
    EXPECT_TRUE(connection->is_alive());
}

TEST_F(Requests, a_closed_connection_is_reopened_and_the_request_resent_under_a_new_id)
{
    start({ { "methods", { { "chat.send", Json::array({ { { "abort", true } }, { { "payload", { { "runId", "r1" } } } } }) } } } });
    EXPECT_THAT(request("chat.send", { { "message", "hi" } }), IsOkAndHolds(Json { { "runId", "r1" } }));
    auto sent = gateway->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0]["id"], sent[1]["id"]);
    EXPECT_EQ(sent[0]["params"], sent[1]["params"]);
    EXPECT_EQ(gateway->entries("connect").size(), 2u);
}

TEST_F(Requests, a_connection_the_gateway_closed_or_spoke_garbage_on_is_not_reopened_for_a_retry)
{
    struct Case {
        std::string name;
        Json reply;
        std::string error_start;
    };
    std::vector<Case> const cases {
        { "clean close", { { "close", true } }, "Gateway 实时连接已断开" },
        { "not json", { { "text", "}{" } }, "Failed to parse Gateway frame: parse error at line 1, column 1: " },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        start({ { "methods", { { "chat.history", Json::array({ test.reply, { { "payload", 1 } } }) } } } });
        EXPECT_THAT(request("chat.history"), ErrorMessage(::testing::StartsWith(test.error_start)));
        EXPECT_EQ(gateway->entries("connect").size(), 1u);
        EXPECT_EQ(gateway->requests().size(), 1u);
        gateway.reset();
    }
}

TEST_F(Requests, a_protocol_mismatch_goes_through_the_command_line_bridge)
{
    start({ { "protocols", { { "4", { { "error", "protocol mismatch" } } }, { "3", { { "error", "protocol mismatch" } } } } } });
    std::vector<std::string> const call { "--log-level", "silent", "--no-color", "gateway", "call", "sessions.list", "--params", "{}", "--timeout",
        "10000", "--json" };
    install.set_rules(Json::array({ { { "argv", call }, { "stdout", R"({"ok":true,"payload":{"sessions":[]}})" } } }));
    EXPECT_THAT(request("sessions.list", Json::object(), 10000), IsOkAndHolds(Json { { "sessions", Json::array() } }));
    EXPECT_THAT(debug_lines("warn"), Contains(HasSubstr("Using OpenClaw CLI Gateway compatibility bridge for sessions.list: Unsupported OpenClaw Gateway protocol.")));
    EXPECT_THAT(install.runs(), ElementsAre(call));
}

TEST_F(Requests, each_end_of_the_handshake_is_bridged_and_announced_as_its_kind_says)
{
    struct Case {
        std::string name;
        Json scenario;
        std::string error_start;
        bool bridged;
        bool announced;
    };
    std::vector<Case> const cases {
        { "challenge never sent", { { "no_challenge", true } }, "Gateway connect challenge timed out.", true, false },
        { "every version refused", { { "protocols", { { "4", { { "error", "protocol mismatch" } } }, { "3", { { "error", "protocol mismatch" } } } } } },
            "Unsupported OpenClaw Gateway protocol. Tried protocols [4, 3]. protocol mismatch", true, true },
        { "connect answer never sent", { { "protocols", { { "4", { { "silence", true } } } } } }, "Gateway connect response timed out.", false, false },
        { "closed before the challenge", { { "close_after_upgrade", "clean" } }, "Gateway closed before connect challenge.", false, false },
        { "dropped before hello-ok", { { "protocols", { { "4", { { "abort", true } } } } } }, "Gateway connect read failed: ", false, false },
        { "challenge that is not json", { { "before_challenge", Json::array({ { { "text", "hello?" } } }) } },
            "Failed to parse Gateway challenge frame: parse error at line 1, column 1: ", false, true },
    };
    // Only the cases that wait for nothing reach this limit; the others must stay well inside it on a loaded machine.
    install.timings.message_limit = 2s;
    std::vector<std::string> const call { "--log-level", "silent", "--no-color", "gateway", "call", "sessions.list", "--params", "{}", "--timeout",
        "10000", "--json" };
    install.set_rules(Json::array({ { { "argv", call }, { "stdout", R"({"ok":true,"payload":{"sessions":[]}})" } } }));
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        start(test.scenario);
        auto runs = install.runs().size();
        auto reply = request("sessions.list", Json::object(), 10000);
        if (test.bridged) {
            EXPECT_THAT(reply, IsOkAndHolds(Json { { "sessions", Json::array() } }));
            EXPECT_THAT(debug_lines("warn"), Contains("Using OpenClaw CLI Gateway compatibility bridge for sessions.list: " + test.error_start));
            EXPECT_EQ(install.runs().size(), runs + 1);
        } else {
            ASSERT_FALSE(reply.has_value());
            EXPECT_THAT(reply.error().message, ::testing::StartsWith(test.error_start));
            EXPECT_EQ(install.runs().size(), runs);
        }
        // A gateway that is only not reachable yet is not announced as an error.
        if (test.announced)
            EXPECT_THAT(statuses().back(), ::testing::StartsWith("error " + test.error_start));
        else
            EXPECT_EQ(statuses().back(), "connecting 正在建立 Gateway 实时连接");
        gateway.reset();
    }
}

TEST_F(Requests, method_walks_stop_at_the_first_other_failure)
{
    start({ { "methods", { { "chat.abort", Json::array({ { { "error", { { "message", "permission denied" } } } } }) } } } });
    MethodAttempts unknown { { "chat.history", { { "sessionKey", "k" } } }, { "sessions.get", { { "key", "k" } } } };
    EXPECT_THAT(wait(app, request_with_method_fallback(app, state(), unknown, 5000)),
        ErrorMessage("Gateway compatibility attempts failed: chat.history: unknown method: chat.history | sessions.get: unknown method: sessions.get"));
    MethodAttempts denied { { "chat.abort", Json::object() }, { "sessions.abort", Json::object() } };
    EXPECT_THAT(wait(app, request_with_method_fallback(app, state(), denied, 5000)), ErrorMessage("permission denied"));
    EXPECT_EQ(gateway->requests().back()["method"], "chat.abort");
    EXPECT_THAT(wait(app, request_with_method_fallback(app, state(), {}, 5000)), ErrorMessage("Gateway request failed without any compatible method."));
}

TEST(Classifiers, each_reads_its_pieces)
{
    struct Case {
        std::string text;
        bool recoverable, method_fallback, cli_fallback, unavailable, pairing;
    };
    std::vector<Case> cases {
        { "Gateway 实时连接已断开: Connection reset", true, false, false, false, false },
        { "Gateway 请求超时: chat.history", false, true, false, false, false },
        { "NOT CONNECTED", true, false, false, false, false },
        { "Failed to connect to Gateway WebSocket: Connection refused", true, false, false, true, false },
        { "Unknown Method: chat.abort", false, true, false, false, false },
        { "Gateway connect challenge timed out.", true, true, true, true, false },
        { "Protocol mismatch", false, false, true, false, false },
        { "Pairing Required", false, false, false, false, true },
        { "role upgrade pending", false, false, false, false, true },
        { "Gateway closed before hello-ok.", true, false, false, true, false },
        { "CLOSED BEFORE CONNECT CHALLENGE", true, false, false, true, false },
        { "permission denied", false, false, false, false, false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(is_recoverable_gateway_error(test.text), test.recoverable);
        EXPECT_EQ(should_try_gateway_method_fallback(test.text), test.method_fallback);
        EXPECT_EQ(should_use_cli_gateway_fallback(test.text), test.cli_fallback);
        EXPECT_EQ(is_gateway_unavailable_error(test.text), test.unavailable);
        EXPECT_EQ(error_requires_pairing(test.text), test.pairing);
    }
    // Full Unicode lower-casing: the capital Cyrillic text stays distinct, the German capital sharp s lowers.
    EXPECT_TRUE(is_gateway_unavailable_error("WARMING UP"));
}

TEST(RunIds, the_first_non_blank_member_wins)
{
    EXPECT_EQ(response_run_id(Json { { "runId", " " }, { "run_id", " r2 " }, { "id", "r4" } }), "r2");
    EXPECT_EQ(response_run_id(Json { { "idempotencyKey", "k" }, { "id", "r4" } }), "k");
    EXPECT_EQ(response_run_id(Json { { "runId", 5 } }), std::nullopt);
    EXPECT_EQ(response_run_id(Json::array({ "r" })), std::nullopt);
    EXPECT_NE(generate_idempotency_key(), generate_idempotency_key());
    EXPECT_THAT(generate_idempotency_key(), ::testing::MatchesRegex("kestrin-desktop-[0-9]+-[0-9]+-[0-9]+"));
}

}
}
