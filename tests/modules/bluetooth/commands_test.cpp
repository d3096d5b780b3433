// The Bluetooth page commands, called through the program's dispatcher, against the simulated robot.

#include "lib/invoke_handler.h"

#include "harness.h"
#include "modules/bluetooth/connect.h"
#include "modules/bluetooth/provision.h"
#include "shell/testing/fake_app.h"

#include <future>

namespace kestrin::modules::bluetooth::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Le;
using ::testing::Not;
using Json = nlohmann::json;

constexpr std::string_view kPassword = "  s3cr3t-Pw ";
constexpr std::string_view kConnectFirst = "Connect Bluetooth before sending Wi-Fi information.";

// The program's dispatcher on a fake application whose Bluetooth state drives the simulator.
class Dispatcher {
public:
    explicit Dispatcher(std::string_view scenario)
        : simulator(ok(platform::ble::SimCentral::from_json(scenario)))
    {
        BluetoothContext context { simulator, short_timings(), &environment };
        app.manage(std::make_shared<BluetoothState>(app.runtime().executor(), std::move(context)));
    }

    std::future<shell::Reply> start(std::string const& command, Json payload)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        shell::Call call(app, command, std::move(payload), [answer](shell::Reply reply) { answer->set_value(std::move(reply)); });
        if (!lib::invoke_handler(std::move(call)))
            throw std::runtime_error("unknown command " + command);
        return reply;
    }

    shell::Reply call(std::string const& command, Json payload)
    {
        auto reply = start(command, std::move(payload));
        if (reply.wait_for(20s) != std::future_status::ready)
            throw std::runtime_error(command + " did not answer");
        return reply.get();
    }

    // The robot connected for provisioning, as the page does it.
    void connect()
    {
        auto reply = call("bluetooth_connect_device", Json { { "request", { { "deviceId", kRobotId }, { "scanTimeoutMs", 30 } } } });
        if (reply.outcome != shell::Outcome::Resolved)
            throw std::runtime_error("connect failed: " + reply.json);
    }

    // The request types the robot was sent, in order.
    std::vector<std::string> written() const
    {
        std::vector<std::string> types;
        for (auto const& request : written_requests())
            types.push_back(request["type"].get<std::string>());
        return types;
    }

    std::vector<Json> written_requests() const
    {
        std::vector<Json> requests;
        for (auto const& call : simulator->calls()) {
            if (call.operation == "write")
                requests.push_back(Json::parse(call.detail.substr(call.detail.find(' ') + 1)));
        }
        return requests;
    }

    std::vector<std::string> robot_operations() const
    {
        std::vector<std::string> operations;
        for (auto const& call : simulator->calls()) {
            if (call.target == kRobotAddress)
                operations.push_back(call.operation);
        }
        return operations;
    }

    shared::env::MapEnvironment environment;
    shell::testing::FakeApp app;
    std::shared_ptr<platform::ble::SimCentral> simulator;
};

Json provision_payload(std::string_view device_id, Json extra = Json::object())
{
    Json request { { "deviceId", device_id }, { "ssid", "  Home  " }, { "password", kPassword }, { "responseTimeoutMs", 300 },
        { "statusTimeoutMs", 1000 } };
    request.update(extra);
    return Json { { "request", request } };
}

std::string rejection(shell::Reply const& reply)
{
    if (reply.outcome != shell::Outcome::Rejected)
        return "resolved: " + reply.json;
    return Json::parse(reply.json).get<std::string>();
}

// Robot steps: `send` a reply of `type`; its data gets the request's command id unless `data` names another.
std::string reply(std::string_view type, std::string_view data = "{}", std::string_view more = "")
{
    auto members = Json::parse(data);
    if (!members.contains("command_id"))
        members["command_id"] = "$command_id";
    return fmt::format(R"({{{} "send": {{"type": "{}", "data": {}}}}})", more, type, members.dump());
}
std::string ack(std::string_view request) { return reply("sys.ack", fmt::format(R"({{"type": "{}"}})", request)); }
std::string status(std::string_view status, std::string_view more = "")
{
    return reply("evt.wifi.status", fmt::format(R"({{"status": "{}", "ssid": "$ssid"{}}})", status, more));
}

std::string robot(std::string_view get, std::string_view clear, std::string_view set, std::string_view options = "")
{
    return fmt::format(R"({{{} "on": {{"cfg.wifi.get": [{}], "cfg.wifi.clear": [{}], "cfg.wifi.set": [{}]}}}})", options, get, clear, set);
}

struct Success {
    bool clear_existing;
    std::vector<std::string> raw_types; // the type of each kept reply, in order
};

struct ProvisioningCase {
    char const* situation;
    std::string robot;
    Json request;
    std::variant<Success, std::string> outcome;
    std::vector<std::string> written;
    std::string peripheral_extra {};
};

TEST(ProvisionWifi, FollowsTheRobotThroughTheExchange)
{
    auto const holds_network = status("connected", R"(, "ssid": "Old")");
    auto const set_and_join = fmt::format("{}, {}, {}", ack("cfg.wifi.set"), status("connecting"), status("connected", R"(, "ip": "10.0.0.7")"));
    Json const no_clear { { "clearExisting", false } };
    Json const clear = Json::object();
    ProvisioningCase const cases[] = {
        { "set and confirm over chunked notifications", robot("", "", set_and_join, R"("chunk_size": 7,)"), no_clear,
            Success { false, { "sys.ack", "evt.wifi.status" } }, { "cfg.wifi.set" } },
        { "a stored network is erased first", robot(holds_network, ack("cfg.wifi.clear"), set_and_join), clear,
            Success { true, { "sys.ack", "sys.ack", "evt.wifi.status" } }, { "cfg.wifi.get", "cfg.wifi.clear", "cfg.wifi.set" } },
        { "an unconfigured robot is not cleared", robot(ack("cfg.wifi.get") + "," + status("unconfigured"), "", set_and_join), clear,
            Success { false, { "sys.ack", "evt.wifi.status" } }, { "cfg.wifi.get", "cfg.wifi.set" } },
        { "a query acknowledged without a status", robot(ack("cfg.wifi.get"), "", set_and_join), clear, "wifi_configuration_unknown",
            { "cfg.wifi.get" } },
        { "an unanswered clear", robot(holds_network, "", set_and_join), clear, Success { true, { "sys.ack", "evt.wifi.status" } },
            { "cfg.wifi.get", "cfg.wifi.clear", "cfg.wifi.set" } },
        { "the set refused", robot("", "", reply("sys.nack", R"({"reason": "ssid too long"})")), no_clear, "ssid too long", { "cfg.wifi.set" } },
        { "the set refused without a reason", robot("", "", reply("sys.nack")), no_clear, "Kestrin rejected BLE request.", { "cfg.wifi.set" } },
        { "a refusal while the status is awaited", robot("", "", ack("cfg.wifi.set") + "," + reply("sys.nack")), no_clear,
            "Kestrin rejected BLE Wi-Fi provisioning.", { "cfg.wifi.set" } },
        { "no final status", robot("", "", ack("cfg.wifi.set")), Json { { "clearExisting", false }, { "statusTimeoutMs", 200 } },
            "wifi_status_unconfirmed", { "cfg.wifi.set" } },
        { "a status of another request is ignored",
            robot("", "", fmt::format("{}, {}, {}", ack("cfg.wifi.set"), status("connected", R"(, "command_id": "d-ws-0")"), status("connected"))),
            no_clear, Success { false, { "sys.ack", "evt.wifi.status" } }, { "cfg.wifi.set" } },
        { "connected at once", robot("", "", status("connected")), no_clear, Success { false, { "evt.wifi.status" } }, { "cfg.wifi.set" } },
        { "a wrong password", robot("", "", ack("cfg.wifi.set") + "," + status("auth_failed", R"(, "reason": "  wrong key  ")")), no_clear,
            "Kestrin did not connect to Wi-Fi 'Home'. Final status: auth_failed: wrong key", { "cfg.wifi.set" } },
        { "the robot's Wi-Fi did not start", robot("", "", ack("cfg.wifi.set") + "," + status("error")), no_clear,
            "wifi_device_start_failed", { "cfg.wifi.set" } },
        { "the robot disconnects mid-exchange", robot("", "", ack("cfg.wifi.set") + R"(, {"after_ms": 20, "disconnect": true})"),
            Json { { "clearExisting", false }, { "statusTimeoutMs", 60000 } }, "wifi_status_unconfirmed", { "cfg.wifi.set" } },
        { "read mode when notifications fail", robot("", "", set_and_join, R"("echo": true,)"), no_clear, "wifi_status_unconfirmed",
            { "cfg.wifi.set" }, R"("behaviour": {"subscribe": {"fail": "Notify not permitted"}},)" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.situation);
        Dispatcher dispatcher(robot_scenario(test.robot, test.peripheral_extra));
        dispatcher.connect();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        auto const started = std::chrono::steady_clock::now();

        // The captures end before any assertion, also when the call throws.
        std::optional<shell::Reply> answered;
        std::string problem;
        try {
            answered = dispatcher.call("bluetooth_provision_wifi", provision_payload(kRobotId, test.request));
        } catch (std::exception const& error) {
            problem = error.what();
        }

        auto const elapsed = std::chrono::steady_clock::now() - started;
        auto const output = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(answered) << problem;
        auto const& reply = *answered;
        EXPECT_THAT(output + reply.json, Not(HasSubstr("s3cr3t"))) << "the password stays out of logs and results";
        EXPECT_THAT(elapsed, Le(10s)) << "no wait runs past its time";
        EXPECT_EQ(dispatcher.written(), test.written);
        auto set = dispatcher.written_requests().back();
        if (test.written.back() == "cfg.wifi.set") {
            EXPECT_EQ(set["data"]["ssid"], "Home");
            EXPECT_EQ(set["data"]["password"], kPassword);
        }
        auto operations = dispatcher.robot_operations();
        ASSERT_GE(operations.size(), 2u);
        EXPECT_EQ(operations[operations.size() - 2], "unsubscribe");
        EXPECT_EQ(operations.back(), "disconnect");

        bool const queried = !test.written.empty() && test.written.front() == "cfg.wifi.get";
        EXPECT_EQ(output.find("[KestrinBluetooth] configuration query: response_received=") != std::string::npos, queried);

        if (auto const* failure = std::get_if<std::string>(&test.outcome)) {
            EXPECT_EQ(rejection(reply), *failure);
            continue;
        }
        auto const& success = std::get<Success>(test.outcome);
        ASSERT_EQ(reply.outcome, shell::Outcome::Resolved) << reply.json;
        auto result = Json::parse(reply.json);
        EXPECT_EQ(result["device"]["id"], kRobotId);
        EXPECT_EQ(result["settings"],
            (Json { { "ssid", "Home" }, { "clearExisting", success.clear_existing }, { "scanTimeoutMs", 4500 }, { "connectTimeoutMs", 12000 },
                { "responseTimeoutMs", 300 }, { "statusTimeoutMs", test.request.value("statusTimeoutMs", 1000) } }));
        EXPECT_EQ(result["status"]["status"], "connected");
        EXPECT_EQ(result["status"]["commandId"], set["data"]["command_id"]);
        std::vector<std::string> raw_types;
        for (auto const& raw : result["rawMessages"])
            raw_types.push_back(Json::parse(raw.get<std::string>())["type"].get<std::string>());
        EXPECT_THAT(raw_types, ElementsAreArray(success.raw_types));
        EXPECT_EQ(result["rawMessages"].back(), result["status"]["raw"]);
        if (queried) {
            EXPECT_THAT(output, HasSubstr(fmt::format("[KestrinBluetooth] provisioning configuration checked: clear_existing={}\n",
                                    success.clear_existing)));
        }
    }
}

TEST(ProvisionWifi, SendsTheSameReplyOnceWhenTheAcknowledgementIsTheFinalStatus)
{
    Dispatcher dispatcher(robot_scenario(robot("", "", status("connected", R"(, "ip": " 10.0.0.7 ")"))));
    dispatcher.connect();

    auto reply = dispatcher.call("bluetooth_provision_wifi", provision_payload(kRobotId, Json { { "clearExisting", false } }));

    ASSERT_EQ(reply.outcome, shell::Outcome::Resolved) << reply.json;
    auto result = Json::parse(reply.json);
    EXPECT_EQ(result["ack"], result["status"]);
    EXPECT_EQ(result["status"]["ip"], "10.0.0.7");
    EXPECT_EQ(result["rawMessages"], Json::array({ result["status"]["raw"] }));
    auto const ordered = nlohmann::ordered_json::parse(reply.json);
    std::vector<std::string> keys;
    for (auto const& [key, value] : ordered.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "device", "settings", "ack", "status", "rawMessages" }));
}

TEST(ProvisionWifi, ACancelEndsTheWaitForTheStatusAndReleasesTheRobot)
{
    Dispatcher dispatcher(robot_scenario(robot("", "", ack("cfg.wifi.set"))));
    dispatcher.connect();
    auto provisioning = dispatcher.start("bluetooth_provision_wifi",
        provision_payload(kRobotId, Json { { "clearExisting", false }, { "statusTimeoutMs", 60000 } }));
    ASSERT_TRUE(kestrin::testing::eventually([&] { return !dispatcher.written().empty(); }));
    auto const cancelled_at = std::chrono::steady_clock::now();

    auto cancel = dispatcher.call("bluetooth_cancel_operation", Json::object());

    EXPECT_EQ(cancel, (shell::Reply { shell::Outcome::Resolved, "null" }));
    ASSERT_EQ(provisioning.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(rejection(provisioning.get()), "Bluetooth operation cancelled.");
    EXPECT_THAT(std::chrono::steady_clock::now() - cancelled_at, Le(10s)) << "not the status time-out";
    auto operations = dispatcher.robot_operations();
    EXPECT_EQ(operations.back(), "disconnect");
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "unsubscribe"), 1);
}

TEST(ProvisionWifi, TheStoredRobotServesOneProvisioningUnderItsOwnId)
{
    Dispatcher dispatcher(robot_scenario(robot("", "", status("connected"))));
    auto const no_clear = Json { { "clearExisting", false } };

    dispatcher.connect();
    EXPECT_EQ(rejection(dispatcher.call("bluetooth_provision_wifi", provision_payload(kRobotAddress, no_clear))), kConnectFirst)
        << "the address does not stand for the id";
    EXPECT_EQ(dispatcher.robot_operations().back(), "disconnect");
    EXPECT_EQ(rejection(dispatcher.call("bluetooth_provision_wifi", provision_payload(kRobotId, no_clear))), kConnectFirst);

    dispatcher.connect();
    EXPECT_EQ(dispatcher.call("bluetooth_provision_wifi", provision_payload(kRobotId, no_clear)).outcome, shell::Outcome::Resolved);
    EXPECT_EQ(rejection(dispatcher.call("bluetooth_provision_wifi", provision_payload(kRobotId, no_clear))), kConnectFirst);
}

TEST(ProvisionWifi, NamesWhoseCharactersStraddleNotificationsArriveWhole)
{
    for (std::string const ssid : { "Caf\u00e9", "\u6211\u7684\u5bb6" }) {
        for (auto const chunk : { 1, 7 }) {
            SCOPED_TRACE(fmt::format("{} in chunks of {}", ssid, chunk));
            auto const set_and_join = fmt::format("{}, {}", ack("cfg.wifi.set"), status("connected"));
            Dispatcher dispatcher(robot_scenario(robot("", "", set_and_join, fmt::format(R"("chunk_size": {},)", chunk))));
            dispatcher.connect();

            auto reply = dispatcher.call("bluetooth_provision_wifi", provision_payload(kRobotId, Json { { "clearExisting", false }, { "ssid", ssid } }));

            ASSERT_EQ(reply.outcome, shell::Outcome::Resolved) << reply.json;
            auto result = Json::parse(reply.json);
            EXPECT_EQ(result["status"]["ssid"], ssid);
            EXPECT_EQ(result["ack"]["type"], "sys.ack");
        }
    }
}

// The page's JSON cannot carry such text, but the probe tool's command line can: the operation itself must
// refuse it before it erases the robot's network.
TEST(ProvisionWifi, ANameOrPasswordThatIsNotUtf8FailsWithNothingSentToTheRobot)
{
    auto const holds_network = status("connected", R"(, "ssid": "Old")");
    struct Case {
        std::string ssid;
        std::string password;
    };
    Case const cases[] = { { "Ho\xffme", "s3cr3t" }, { "Home", "s3cr3t\xc3" }, { "Home", "\xed\xa0\x80" } };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.ssid);
        Harness harness(robot_scenario(robot(holds_network, ack("cfg.wifi.clear"), ack("cfg.wifi.set"))));
        ok(harness.run(commands::bluetooth_connect_device(harness.state, BluetoothConnectRequest { std::string(kRobotId), 30, 500 })));
        BluetoothProvisionRequest request { std::string(kRobotId), test.ssid, test.password };

        auto result = harness.run(commands::bluetooth_provision_wifi(harness.state, request));

        EXPECT_THAT(result, kestrin::testing::ErrorMessage(::testing::StartsWith("Failed to encode BLE protocol payload: ")));
        auto operations = harness.operations_on(kRobotAddress);
        EXPECT_EQ(std::count(operations.begin(), operations.end(), "write"), 0) << "the robot keeps its network";
        EXPECT_EQ(operations.back(), "disconnect");
    }
}

TEST(BluetoothCommands, ReadTheirRequestsAsObjectsOrArrays)
{
    struct Case {
        char const* situation;
        char const* command;
        char const* payload;
        std::variant<std::string, shell::Outcome> outcome; // a rejection text part, or just the outcome
    };
    Case const cases[] = {
        { "scan", "bluetooth_scan_devices", R"({"timeoutMs": 30, "nameFilter": "rez"})", shell::Outcome::Resolved },
        { "connect with unknown keys", "bluetooth_connect_device",
            R"({"request": {"deviceId": "00000000-0000-0000-0000-c0ffee000001", "scanTimeoutMs": 30, "colour": "red"}})", shell::Outcome::Resolved },
        { "connect as an array", "bluetooth_connect_device", R"({"request": ["00000000-0000-0000-0000-c0ffee000001", 30, null]})",
            shell::Outcome::Resolved },
        { "connect without a device", "bluetooth_connect_device", R"({"request": {"scanTimeoutMs": 30}})", "missing field `deviceId`" },
        { "connect with a short array", "bluetooth_connect_device", R"({"request": ["00000000-0000-0000-0000-c0ffee000001"]})",
            "invalid length 1, expected struct BluetoothConnectRequest with 3 elements" },
        { "provision as an array of nine", "bluetooth_provision_wifi",
            R"({"request": ["00000000-0000-0000-0000-c0ffee000001", "Home", "", null, null, null, null, null, null]})", std::string(kConnectFirst) },
        { "provision with a short array", "bluetooth_provision_wifi", R"({"request": ["id", "Home"]})",
            "invalid length 2, expected struct BluetoothProvisionRequest with 9 elements" },
        { "provision without a password", "bluetooth_provision_wifi", R"({"request": {"deviceId": "id", "ssid": "Home"}})",
            "missing field `password`" },
        { "provision with a server pairing as an array", "bluetooth_provision_wifi",
            R"({"request": {"deviceId": "id", "ssid": "Home", "password": "", "serverPairing": ["s", null, "p", "secret", "1", 8765, 37021]}})",
            std::string(kConnectFirst) },
        { "provision with a malformed server pairing", "bluetooth_provision_wifi",
            R"({"request": {"deviceId": "id", "ssid": "Home", "password": "", "serverPairing": {"serverId": "s", "pairingId": "p", "pairingSecret": "x", "protocolVersion": "1", "wsPort": 70000, "discoveryPort": 1}}})",
            "field `wsPort`" },
        { "provision with a blank network name", "bluetooth_provision_wifi", R"({"request": {"deviceId": "id", "ssid": " \t", "password": ""}})",
            "Wi-Fi SSID cannot be empty." },
        { "cancel", "bluetooth_cancel_operation", "{}", shell::Outcome::Resolved },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.situation);
        Dispatcher dispatcher(robot_scenario("{}"));

        auto reply = dispatcher.call(test.command, Json::parse(test.payload));

        if (auto const* outcome = std::get_if<shell::Outcome>(&test.outcome))
            EXPECT_EQ(reply.outcome, *outcome) << reply.json;
        else
            EXPECT_THAT(rejection(reply), HasSubstr(std::get<std::string>(test.outcome)));
    }
}

}
}
