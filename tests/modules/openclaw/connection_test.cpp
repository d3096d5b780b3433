// The signed handshake, the reader and the writer against the fake gateway on loopback.

#include "modules/openclaw/connection.h"

#include "shared/crypto.h"
#include "shared/text.h"
#include "shell/testing/fake_app.h"
#include "harness.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace kestrin::modules::openclaw {
namespace {

using namespace kestrin::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Handshake : public testing::ChatHarness {
protected:
    ErrorOr<GatewayConnection, GatewayFailure> connect() { return testing::wait(app, connect_gateway(app, install.host())); }
    bool wait_for_status_count(std::size_t count) { return app.wait_for_events("openclaw-chat-status", count, 10s); }
};

TEST_F(Handshake, a_rejected_protocol_4_moves_on_to_protocol_3)
{
    start({ { "protocols", { { "4", { { "error", "Protocol Mismatch: expected 3" } } } } } });
    auto connection = connect();
    ASSERT_THAT(connection, IsOk());
    EXPECT_TRUE(connection->is_alive());
    EXPECT_THAT(debug_lines("warn"), ElementsAre("Gateway protocol 4 rejected, trying next adapter: Protocol Mismatch: expected 3"));
    EXPECT_EQ(gateway->entries("connect").size(), 2u);
    EXPECT_THAT(statuses(), ElementsAre("connecting 正在建立 Gateway 实时连接", "connecting 正在建立 Gateway 实时连接", "connected 实时连接已建立"));
    auto frames = gateway->entries("frame");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["frame"]["params"]["minProtocol"], 4);
    EXPECT_EQ(frames[1]["frame"]["params"]["maxProtocol"], 3);
    for (auto const& check : gateway->entries("signature"))
        EXPECT_EQ(check["ok"], true) << check["text"];
    for (auto const& payload : payloads("openclaw-chat-debug")) {
        EXPECT_THAT(payload.dump(), Not(HasSubstr("s3cret-token")));
    }
    EXPECT_THAT(debug_lines("info"), ::testing::Contains(fmt::format("Opening Gateway websocket to ws://127.0.0.1:{} with protocol 3 (token: present)", gateway->port())));
}

TEST_F(Handshake, rejections_end_in_the_right_text)
{
    struct Case {
        std::string name;
        Json scenario;
        std::string error;
        std::size_t sockets;
    };
    std::vector<Case> cases {
        { "both versions", { { "protocols", { { "4", { { "error", "unsupported gateway protocol 4" } } }, { "3", { { "error", "unsupported gateway protocol 3" } } } } } },
            "Unsupported OpenClaw Gateway protocol. Tried protocols [4, 3]. unsupported gateway protocol 3", 2 },
        { "pairing is final", { { "protocols", { { "4", { { "error", "pairing required" } } } } } }, "pairing required", 1 },
        { "ok true with another payload", { { "protocols", { { "4", { { "raw", { { "type", "res" }, { "ok", true }, { "payload", { { "type", "welcome" } } } } } } } } } },
            "Gateway connect did not return hello-ok.", 1 },
        { "ok false with an empty message", { { "protocols", { { "4", { { "raw", { { "type", "res" }, { "ok", false }, { "error", { { "message", "" } } } } } } } } } }, "", 1 },
        { "ok given as a string", { { "protocols", { { "4", { { "raw", { { "type", "res" }, { "ok", "true" }, { "payload", { { "type", "hello-ok" } } } } } } } } } },
            "Gateway connect failed", 1 },
        { "clean close after the upgrade", { { "close_after_upgrade", "clean" } }, "Gateway closed before connect challenge.", 1 },
        { "non-json challenge", { { "before_challenge", Json::array({ { { "text", "hello?" } } }) } },
            "Failed to parse Gateway challenge frame: parse error at line 1, column 1: ", 1 },
        { "nonce missing", { { "nonce", "   " } }, "Gateway connect challenge missing nonce.", 1 },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        start(test.scenario);
        auto connection = connect();
        ASSERT_FALSE(connection.has_value());
        if (test.error.ends_with(": "))
            EXPECT_THAT(connection.error().message, StartsWith(test.error));
        else
            EXPECT_EQ(connection.error().message, test.error);
        // A failed attempt leaves no socket open.
        EXPECT_TRUE(gateway->wait_for("closed", test.sockets)) << test.name;
        EXPECT_EQ(gateway->entries("connect").size(), test.sockets);
        gateway.reset();
    }
}

TEST_F(Handshake, an_abrupt_close_after_the_upgrade_is_a_read_failure)
{
    start({ { "close_after_upgrade", "abort" } });
    EXPECT_THAT(connect(), ErrorMessage(StartsWith("Gateway challenge read failed: ")));
}

TEST_F(Handshake, each_message_before_the_challenge_has_its_own_limit)
{
    // Each message comes well within the limit (also on a loaded machine), all of them together well after it.
    install.timings.message_limit = 2000ms;
    Json early = Json::array();
    for (int i = 0; i < 6; ++i)
        early.push_back({ { "json", { { "type", "event" }, { "event", "tick" }, { "payload", i } } }, { "delay", 0.5 } });
    early.push_back({ { "binary_hex", "fffe00" }, { "delay", 0.1 } });
    start({ { "before_challenge", early }, { "challenge_binary", true } });
    EXPECT_THAT(connect(), IsOk());

    install.timings.message_limit = 300ms;
    start({ { "no_challenge", true } });
    EXPECT_THAT(connect(), ErrorMessage("Gateway connect challenge timed out."));
    start({ { "protocols", { { "4", { { "silence", true } } } } } });
    EXPECT_THAT(connect(), ErrorMessage("Gateway connect response timed out."));
}

// The public key of the identity file, read by OpenSSL.
std::string identity_public_key(OpenClawInstall& install)
{
    auto pem = Json::parse(read_file(device_identity_path(install.host())))["publicKeyPem"].get<std::string>();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length);
    EVP_PKEY_free(key);
    BIO_free(bio);
    return raw;
}

bool verifies(std::string const& public_key, std::string const& signature, std::string const& text)
{
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<unsigned char const*>(public_key.data()), public_key.size());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestVerify(context, reinterpret_cast<unsigned char const*>(signature.data()), signature.size(),
               reinterpret_cast<unsigned char const*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

TEST_F(Handshake, the_connect_frame_is_signed_over_the_documented_text)
{
    struct Case {
        std::optional<std::string> token;
        std::string nonce;
    };
    for (auto const& test : { Case { " s3cret-token ", "  padded-nonce \t" }, Case { std::nullopt, "n2" } }) {
        SCOPED_TRACE(test.nonce);
        if (test.token)
            install.environment->set("OPENCLAW_GATEWAY_TOKEN", *test.token);
        else
            install.environment->unset("OPENCLAW_GATEWAY_TOKEN");
        install.set_rules(Json::array({ { { "argv", { "--log-level", "silent", "--no-color", "dashboard", "--no-open" } }, { "exit", 1 } } }));
        start({ { "nonce", test.nonce } });
        ASSERT_THAT(connect(), IsOk());
        auto frame = gateway->entries("frame").at(0)["frame"];
        auto params = frame["params"];
        auto device = params["device"];
        auto nonce = std::string(shared::text::trim(test.nonce));
        EXPECT_EQ(device["nonce"], nonce);
        auto public_key = *shared::crypto::base64url_decode(device["publicKey"].get<std::string>());
        EXPECT_EQ(public_key, identity_public_key(install));
        EXPECT_EQ(device["publicKey"].get<std::string>().size(), 43u);
        EXPECT_EQ(device["signature"].get<std::string>().size(), 86u);
        auto text = "v3|" + device["id"].get<std::string>() + "|openclaw-control-ui|webchat|operator|operator.read,operator.write|"
            + std::to_string(device["signedAt"].get<std::uint64_t>()) + "|" + (test.token ? "s3cret-token" : "") + "|" + nonce + "|linux|";
        EXPECT_TRUE(verifies(public_key, *shared::crypto::base64url_decode(device["signature"].get<std::string>()), text));
        EXPECT_EQ(gateway->entries("signature").at(0)["ok"], true);
        if (test.token) {
            EXPECT_EQ(params["auth"], Json({ { "token", "s3cret-token" } }));
        } else {
            EXPECT_FALSE(params.contains("auth"));
            EXPECT_THAT(text, HasSubstr("||"));
        }
        EXPECT_EQ(params["client"], Json({ { "id", "openclaw-control-ui" }, { "version", "0.3.4" }, { "platform", "linux" }, { "mode", "webchat" } }));
        EXPECT_EQ(params["userAgent"], "Kestrin Desktop/0.3.4 (WebKitGTK)");
        EXPECT_EQ(params["scopes"], Json({ "operator.read", "operator.write" }));
        EXPECT_EQ(params["caps"], Json({ "tool-events" }));
        EXPECT_EQ(params["locale"], "zh-CN");
        EXPECT_EQ(frame["type"], "req");
        EXPECT_EQ(frame["method"], "connect");
        EXPECT_EQ(gateway->entries("connect").at(0)["headers"]["Origin"], fmt::format("http://127.0.0.1:{}", gateway->port()));
        gateway.reset();
    }
}

TEST_F(Handshake, closing_sends_a_close_frame_and_the_writer_reports_it)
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

TEST_F(Handshake, dropping_every_handle_closes_the_connection_too)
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

TEST_F(Handshake, a_hostile_frame_ends_the_reader_and_fails_waiting_requests)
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

TEST_F(Handshake, a_request_entering_the_table_as_the_reader_ends_is_answered_at_once)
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

TEST_F(Handshake, binary_noise_and_stray_replies_are_skipped)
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

TEST_F(Handshake, pushed_events_stream_in_frame_order_with_their_session)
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

TEST(StreamEvents, each_gateway_event_gives_its_stream_events)
{
    struct Case {
        std::string name;
        std::string event;
        Json payload;
        std::vector<std::string> expected;
        bool run_left_in_map;
    };
    auto assistant = [](Json data) { return Json { { "runId", "r" }, { "stream", "assistant" }, { "data", data } }; };
    auto lifecycle = [](Json data) { return Json { { "runId", " r " }, { "stream", " lifecycle " }, { "data", data } }; };
    std::vector<Case> cases {
        { "blank blocks fall back to data.text", "agent",
            assistant({ { "blocks", Json::array({ { { "type", "text" }, { "text", "  " } } }) }, { "text", " t " }, { "delta", "d" } }),
            { R"({"type":"text","runId":"r","sessionKey":"s","delta":"t"})" }, true },
        { "then to delta", "agent", assistant({ { "content", Json::array() }, { "delta", "d" } }), { R"({"type":"text","runId":"r","sessionKey":"s","delta":"d"})" }, true },
        { "content before blocks", "agent",
            assistant({ { "content", "not an array" }, { "blocks", Json::array({ { { "type", "text" }, { "text", "b" } }, { { "type", "image" }, { "text", "x" } } }) } }),
            { R"({"type":"text","runId":"r","sessionKey":"s","delta":"b"})" }, true },
        { "nothing usable", "agent", assistant({ { "x", 1 } }), {}, true },
        { "no run id", "agent", Json { { "stream", "assistant" }, { "data", { { "text", "t" } } } }, {}, true },
        { "empty stream", "agent", Json { { "runId", "r" }, { "stream", " " }, { "data", { { "text", "t" } } } }, {}, true },
        { "End with a capital", "agent", lifecycle({ { "phase", "End" } }), {}, true },
        { "lifecycle end", "agent", lifecycle({ { "phase", "end" } }), { R"({"type":"done","runId":"r","sessionKey":"s"})" }, false },
        { "lifecycle error default", "agent", lifecycle({ { "phase", "error" }, { "error", { { "code", 1 } } } }),
            { R"({"type":"error","runId":"r","sessionKey":"s","delta":"Agent lifecycle error"})" }, false },
        { "phase", "agent", lifecycle({ { "phase", "planning" } }), { R"({"type":"phase","runId":"r","sessionKey":"s","phase":"planning"})" }, true },
        { "session from the payload", "agent", Json { { "runId", "r" }, { "stream", "assistant" }, { "to", "to-key" }, { "data", { { "text", "t" } } } },
            { R"({"type":"text","runId":"r","sessionKey":"to-key","delta":"t"})" }, true },
        { "chat error default", "chat", Json { { "runId", "r" }, { "state", "error" } }, { R"({"type":"error","runId":"r","sessionKey":"s","delta":"Agent execution failed"})" }, false },
        { "chat final without run or session", "chat", Json { { "state", "final" } }, { R"({"type":"done"})" }, true },
        { "chat error message", "chat", Json { { "state", "error" }, { "errorMessage", " boom " }, { "sessionKey", "k" } }, { R"({"type":"error","sessionKey":"k","delta":"boom"})" }, true },
        { "chat other state", "chat", Json { { "runId", "r" }, { "state", "delta" } }, {}, true },
        { "other event", "presence", Json { { "runId", "r" } }, {}, true },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        RunMap runs;
        runs.insert("r", "s");
        std::vector<std::string> produced;
        for (auto const& event : stream_events_for(test.event, test.payload, runs))
            produced.push_back(OrderedJson(event).dump());
        EXPECT_EQ(produced, test.expected);
        EXPECT_EQ(runs.find("r").has_value(), test.run_left_in_map);
    }
}

TEST(ProtocolMismatch, the_classifier_reads_ascii_lower_cased_text)
{
    for (auto text : { "Protocol Mismatch", "UNSUPPORTED GATEWAY PROTOCOL", "minProtocol too high", "expected protocol 3" })
        EXPECT_TRUE(is_protocol_mismatch_error(text)) << text;
    for (auto text : { "pairing required", "expected nothing", "connection refused" })
        EXPECT_FALSE(is_protocol_mismatch_error(text)) << text;
    EXPECT_EQ(normalize_device_metadata(std::string_view(" Linux ")), "linux");
    EXPECT_EQ(normalize_device_metadata(std::nullopt), "");
}

}
}
