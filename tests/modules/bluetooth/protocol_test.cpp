#include "modules/bluetooth/protocol.h"

#include "support/test_support.h"

#include <regex>

namespace kestrin::modules::bluetooth {
namespace {

using namespace commands;
using kestrin::testing::IsOkAndHolds;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(RobotRequests, AreCompactWithMembersInKeyOrderAndRawUtf8)
{
    EXPECT_THAT(encode_protocol_message(build_wifi_set_payload("咖啡 Wi-Fi\x01\"", " p w ", "d-ws-0123")),
        IsOkAndHolds(R"({"data":{"command_id":"d-ws-0123","password":" p w ","ssid":"咖啡 Wi-Fi\u0001\""},"type":"cfg.wifi.set"})"));
    EXPECT_THAT(encode_protocol_message(build_protocol_request(protocol::wifi_get, "d-wifi-get-1")),
        IsOkAndHolds(R"({"data":{"command_id":"d-wifi-get-1"},"type":"cfg.wifi.get"})"));
    EXPECT_THAT(encode_protocol_message(build_protocol_request(protocol::wifi_clear, "d-wc-1")),
        IsOkAndHolds(R"({"data":{"command_id":"d-wc-1"},"type":"cfg.wifi.clear"})"));
}

TEST(RobotRequests, TextThatIsNotUtf8CannotBeEncoded)
{
    auto encoded = encode_protocol_message(build_wifi_set_payload("home", "secret\xff", "d-ws-1"));
    ASSERT_FALSE(encoded.has_value());
    EXPECT_THAT(encoded.error().message, AllOf(StartsWith("Failed to encode BLE protocol payload: "), Not(HasSubstr("secret"))));
}

TEST(RobotRequests, CommandIdsAreFreshAndCarryTheKindsCode)
{
    struct Case {
        std::string_view kind;
        std::string pattern;
    };
    Case const cases[] = {
        { "wifi-get", "d-wifi-get-[0-9a-f]{32}" },
        { "wifi-clear", "d-wc-[0-9a-f]{32}" },
        { "wifi-set", "d-ws-[0-9a-f]{32}" },
        { "server-pair", "d-sp-[0-9a-f]{32}" },
        { "custom", "d-custom-[0-9a-f]{32}" },
    };
    for (auto const& [kind, pattern] : cases) {
        auto id = protocol_command_id(kind);
        EXPECT_TRUE(std::regex_match(id, std::regex(pattern))) << id;
        EXPECT_NE(id, protocol_command_id(kind));
    }
}

TEST(RobotReplies, BecomeSummariesWithMaskedRawText)
{
    struct Case {
        std::string_view reply;
        std::optional<BluetoothProtocolSummary> summary;
    };
    Case const cases[] = {
        { R"({"type":"sys.ack","code":-4,"data":{"type":"cfg.wifi.set","command_id":"d-ws-1"}})",
            BluetoothProtocolSummary { .type = "sys.ack", .code = -4, .command_id = "d-ws-1",
                .raw = R"({"code":-4,"data":{"command_id":"d-ws-1","type":"cfg.wifi.set"},"type":"sys.ack"})" } },
        { R"({"type":"sys.ack","code":9223372036854775807})",
            BluetoothProtocolSummary { .type = "sys.ack", .code = INT64_MAX, .raw = R"({"code":9223372036854775807,"type":"sys.ack"})" } },
        { R"({"type":"sys.ack","code":18446744073709551615})",
            BluetoothProtocolSummary { .type = "sys.ack", .raw = R"({"code":18446744073709551615,"type":"sys.ack"})" } },
        { R"({"type":"evt.wifi.status","code":3.5,"data":{"status":"connected","ssid":"  home ","command_id":"d-ws-1","reason":""}})",
            BluetoothProtocolSummary { .type = "evt.wifi.status", .command_id = "d-ws-1", .status = "connected", .ssid = "  home ", .reason = "",
                .raw = R"({"code":3.5,"data":{"command_id":"d-ws-1","reason":"","ssid":"  home ","status":"connected"},"type":"evt.wifi.status"})" } },
        // An empty data.ip yields nothing; the top-level wifi_ip is the next candidate.
        { R"({"type":"evt.wifi.status","wifi_ip":"  10.0.0.7 ","data":{"ip":"","status":"connected"}})",
            BluetoothProtocolSummary { .type = "evt.wifi.status", .status = "connected", .ip = "10.0.0.7",
                .raw = R"({"data":{"ip":"","status":"connected"},"type":"evt.wifi.status","wifi_ip":"  10.0.0.7 "})" } },
        // A data.ip that is not text hides the top-level ip.
        { R"({"type":"evt.wifi.status","ip":"10.0.0.9","data":{"ip":7,"wifiIp":"10.0.0.8"}})",
            BluetoothProtocolSummary { .type = "evt.wifi.status", .ip = "10.0.0.8",
                .raw = R"({"data":{"ip":7,"wifiIp":"10.0.0.8"},"ip":"10.0.0.9","type":"evt.wifi.status"})" } },
        { R"({"type":"evt.wifi.status","address":" C0:FF:EE:00:00:01","data":{"mac":" ","wifi_mac":5}})",
            BluetoothProtocolSummary { .type = "evt.wifi.status", .mac = "C0:FF:EE:00:00:01",
                .raw = R"({"address":" C0:FF:EE:00:00:01","data":{"mac":" ","wifi_mac":5},"type":"evt.wifi.status"})" } },
        // Without a data object only the top level is read, and nothing is masked.
        { R"({"type":"evt.wifi.status","data":"x","status":"connected","ip":"1.2.3.4","password":"p"})",
            BluetoothProtocolSummary { .type = "evt.wifi.status", .ip = "1.2.3.4",
                .raw = R"({"data":"x","ip":"1.2.3.4","password":"p","status":"connected","type":"evt.wifi.status"})" } },
        { R"({"type":"cfg.wifi.set","data":{"ssid":"home","password":"hunter2","command_id":"d-ws-1","pairingSecret":"s","pairing_secret":null}})",
            BluetoothProtocolSummary { .type = "cfg.wifi.set", .command_id = "d-ws-1", .ssid = "home",
                .raw = R"({"data":{"command_id":"d-ws-1","pairingSecret":"***","pairing_secret":"***","password":"***","ssid":"home"},"type":"cfg.wifi.set"})" } },
        { R"({"type":"sys.nack","data":{"reason":"busy"}})",
            BluetoothProtocolSummary { .type = "sys.nack", .reason = "busy", .raw = R"({"data":{"reason":"busy"},"type":"sys.nack"})" } },
        { R"([{"type":"sys.ack"}])", std::nullopt },
        { R"({"type":7})", std::nullopt },
        { R"({"data":{}})", std::nullopt },
        { R"({"type":"sys.ack"} {"type":"sys.ack"})", std::nullopt },
        { R"({"type":"sys.ack")", std::nullopt },
    };
    for (auto const& [reply, summary] : cases)
        EXPECT_EQ(expand_protocol_summary(reply), summary) << reply;
}

TEST(RobotReplies, SerializeEveryKeyInOrder)
{
    auto summary = expand_protocol_summary(R"({"type":"sys.nack","data":{"reason":"busy"}})");
    ASSERT_TRUE(summary);
    EXPECT_EQ(shared::json::dump_compact(summary->to_json()),
        R"({"type":"sys.nack","code":null,"commandId":null,"status":null,"ssid":null,"ip":null,"mac":null,"reason":"busy","raw":"{\"data\":{\"reason\":\"busy\"},\"type\":\"sys.nack\"}"})");
}

BluetoothProtocolSummary reply(std::string_view text)
{
    auto summary = expand_protocol_summary(text);
    if (!summary)
        throw std::runtime_error("not a reply: " + std::string(text));
    return *summary;
}

TEST(RobotReplies, AnswerTheRequestsTheyBelongTo)
{
    using Predicate = bool (*)(BluetoothProtocolSummary const&);
    struct Case {
        std::string_view reply;
        char const* question;
        Predicate predicate;
        bool expected;
    };
    static constexpr auto set_ack = [](BluetoothProtocolSummary const& s) { return is_ack_for(s, protocol::wifi_set, "d-ws-A"); };
    static constexpr auto set_answer = [](BluetoothProtocolSummary const& s) { return matches_wifi_set_response("d-ws-A", s); };
    static constexpr auto clear_answer = [](BluetoothProtocolSummary const& s) { return matches_wifi_clear_ack("d-wc-A", s); };
    static constexpr auto query_answer = [](BluetoothProtocolSummary const& s) { return configuration_query_response_matches(s, "d-wifi-get-A"); };
    static constexpr auto terminal = [](BluetoothProtocolSummary const& s) { return status_is_terminal(s); };
    static constexpr auto can_answer = [](BluetoothProtocolSummary const& s) { return wifi_status_can_answer_set_request(s, "d-ws-A"); };
    static constexpr auto relevant = [](BluetoothProtocolSummary const& s) { return wifi_status_is_relevant_after_set(s, "d-ws-A"); };
    static constexpr auto failed = [](BluetoothProtocolSummary const& s) { return wifi_status_is_failed_after_set(s, "d-ws-A"); };
    Case const cases[] = {
        { R"({"type":"sys.ack","data":{"type":"cfg.wifi.set"}})", "ack without id", set_ack, true },
        { R"({"type":"sys.ack","data":{"type":"cfg.wifi.set","command_id":7}})", "ack with a numeric id", set_ack, true },
        { R"({"type":"sys.ack","data":{"type":"cfg.wifi.set","command_id":"d-ws-B"}})", "ack of another set", set_answer, false },
        { R"({"type":"sys.ack","data":{"type":"cfg.wifi.get","command_id":"d-ws-A"}})", "ack of another request", set_ack, false },
        { R"({"type":"sys.ack","data":{"type":"cfg.wifi.get"}})", "ack of the query", query_answer, true },
        { R"({"type":"cfg.wifi.set","data":{"command_id":"d-ws-A","password":"p"}})", "echo of the set", set_answer, true },
        { R"({"type":"cfg.wifi.clear","data":{}})", "echo without id", clear_answer, true },
        { R"({"type":"cfg.wifi.clear","data":{"command_id":"d-wc-B"}})", "echo of another clear", clear_answer, false },
        { R"({"type":"sys.ack","data":{"type":"cfg.wifi.clear","command_id":"d-wc-A"}})", "ack of the clear", clear_answer, true },
        { R"({"type":"evt.wifi.status","data":{"status":"connected","command_id":"d-ws-A"}})", "connected", set_answer, true },
        { R"({"type":"evt.wifi.status","data":{"status":"connected","command_id":"d-ws-B"}})", "connected elsewhere", can_answer, false },
        { R"({"type":"evt.wifi.status","data":{"status":"connecting","command_id":"d-ws-A"}})", "connecting", set_answer, false },
        { R"({"type":"evt.wifi.status","data":{"status":"connecting","command_id":"d-ws-A"}})", "connecting", relevant, true },
        { R"({"type":"evt.wifi.status","data":{"status":"connecting"}})", "connecting", terminal, false },
        { R"({"type":"evt.wifi.status","data":{"status":"unconfigured"}})", "unconfigured", terminal, true },
        { R"({"type":"evt.wifi.status","data":{"status":"Connected","command_id":"d-ws-A"}})", "status in other case", relevant, false },
        { R"({"type":"evt.wifi.status","data":{"status":"auth_failed","command_id":"d-ws-A"}})", "auth_failed", failed, true },
        { R"({"type":"evt.wifi.status","data":{"status":"connected","command_id":"d-ws-A"}})", "connected", failed, false },
        { R"({"type":"evt.wifi.status","data":{"status":"error","ssid":"home"}})", "status without id", relevant, false },
        { R"({"type":"evt.wifi.status","data":{"status":"error","ssid":"home"}})", "status without id", failed, false },
        { R"({"type":"evt.wifi.status","data":{"status":"connected","ssid":"home"}})", "status without id", query_answer, true },
        { R"({"type":"evt.wifi.status","data":{"status":"error","ssid":"home"}})", "error status", query_answer, false },
    };
    for (auto const& [text, question, predicate, expected] : cases)
        EXPECT_EQ(predicate(reply(text)), expected) << question << ": " << text;
}

TEST(RobotReplies, TellWhetherANetworkIsConfigured)
{
    struct Case {
        std::string_view reply;
        WifiConfigurationPresence presence;
    };
    Case const cases[] = {
        { R"({"type":"evt.wifi.status","data":{"status":"connected","ssid":"home"}})", WifiConfigurationPresence::Configured },
        { R"({"type":"evt.wifi.status","data":{"status":"timeout","ssid":"home"}})", WifiConfigurationPresence::Configured },
        { R"({"type":"evt.wifi.status","data":{"status":"connected","ssid":"   "}})", WifiConfigurationPresence::Undetermined },
        { R"({"type":"evt.wifi.status","data":{"status":"unconfigured"}})", WifiConfigurationPresence::NotConfigured },
        { R"({"type":"evt.wifi.status","data":{"status":"unconfigured","ssid":"home"}})", WifiConfigurationPresence::NotConfigured },
        { R"({"type":"evt.wifi.status","data":{"status":"error","ssid":"home"}})", WifiConfigurationPresence::Undetermined },
        { R"({"type":"evt.wifi.status","data":{"status":"scanning","ssid":"home"}})", WifiConfigurationPresence::Undetermined },
        { R"({"type":"sys.ack","data":{"status":"connected","ssid":"home"}})", WifiConfigurationPresence::Undetermined },
    };
    for (auto const& [text, presence] : cases)
        EXPECT_EQ(wifi_configuration_present(reply(text)), presence) << text;
}

TEST(RobotReplies, ClassifyingAQueryReplyWritesOneDiagnosticLine)
{
    struct Case {
        std::string_view reply;
        bool matched;
        std::string line;
    };
    Case const cases[] = {
        { R"({"type":"sys.ack","data":{"type":"cfg.wifi.get","command_id":"d-wifi-get-A"}})", true,
            "type=ack matched=true status_unconfigured=false ssid_present=false" },
        { R"({"type":"evt.wifi.status","data":{"status":"unconfigured","ssid":""}})", true,
            "type=wifi_status matched=true status_unconfigured=true ssid_present=false" },
        { R"({"type":"evt.wifi.status","data":{"status":"error","ssid":" "}})", false,
            "type=wifi_status matched=false status_unconfigured=false ssid_present=true" },
        { R"({"type":"cfg.wifi.get","data":{"command_id":"d-wifi-get-A"}})", false,
            "type=request_echo matched=false status_unconfigured=false ssid_present=false" },
        { R"({"type":"sys.nack","data":{}})", false, "type=nack matched=false status_unconfigured=false ssid_present=false" },
        { R"({"type":"hello"})", false, "type=other matched=false status_unconfigured=false ssid_present=false" },
    };
    for (auto const& [text, matched, line] : cases) {
        ::testing::internal::CaptureStderr();
        bool const result = classify_configuration_response("d-wifi-get-A", reply(text));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[KestrinBluetooth] configuration response: " + line + "\n");
        EXPECT_EQ(result, matched) << text;
    }
}

TEST(RobotReplies, GiveTheFailureTexts)
{
    EXPECT_EQ(wifi_status_error(reply(R"({"type":"evt.wifi.status","data":{"status":"error","reason":"radio"}})"), "home"),
        "wifi_device_start_failed");
    EXPECT_EQ(wifi_status_error(reply(R"({"type":"evt.wifi.status","data":{"status":"auth_failed","reason":"  wrong password "}})"), "home"),
        "Kestrin did not connect to Wi-Fi 'home'. Final status: auth_failed: wrong password");
    EXPECT_EQ(wifi_status_error(reply(R"({"type":"evt.wifi.status","data":{"status":"timeout","reason":"  "}})"), "home"),
        "Kestrin did not connect to Wi-Fi 'home'. Final status: timeout");
    EXPECT_EQ(wifi_status_error(reply(R"({"type":"sys.nack","data":{}})"), "home"), "Kestrin did not connect to Wi-Fi 'home'. Final status: unknown");
    EXPECT_EQ(nack_error(std::nullopt), "Kestrin rejected BLE request.");
    EXPECT_EQ(nack_error(""), "");
    EXPECT_EQ(nack_error("busy"), "busy");
    EXPECT_EQ(provisioning_nack_error(std::nullopt), "Kestrin rejected BLE Wi-Fi provisioning.");
    EXPECT_EQ(provisioning_nack_error("busy"), "busy");
}

}
}
