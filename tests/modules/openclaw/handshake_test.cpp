// The signed handshake against the fake gateway on loopback.

#include "modules/openclaw/handshake.h"

#include "shared/crypto.h"
#include "shared/text.h"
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

class Handshake : public testing::ConnectionHarness { };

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
