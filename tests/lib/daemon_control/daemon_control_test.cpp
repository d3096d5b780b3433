// The daemon control commands on the page's road (the program's dispatcher) against the fake runtime's daemon.
// The fake runtime points the process environment at itself, so these tests run in an executable of their own.

#include "lib/invoke_handler.h"

#include "modules/application_store/state.h"
#include "modules/daemon/fake_runtime.h"
#include "modules/daemon/identity.h"
#include "modules/daemon/runtime.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <future>

namespace kestrin::lib {
namespace {

using modules::application_store::ApplicationStoreState;
using modules::daemon::testing::FakeRuntime;
using nlohmann::json;
using shell::Outcome;
using shell::Reply;
using ::testing::StartsWith;

class DaemonControlCommands : public ::testing::Test {
protected:
    explicit DaemonControlCommands(std::string const& scenario = {})
        : runtime(scenario)
    {
        app.manage<ApplicationStoreState>();
        app.manage<modules::daemon::DaemonState>();
    }

    void start_daemon()
    {
        ASSERT_THAT(modules::daemon::service::activate_runtime(app, *MUST(app.state<modules::daemon::DaemonState>())), kestrin::testing::IsOk());
        m_requests_before = runtime.records("request").size();
    }

    std::future<Reply> call_later(std::string name, json arguments = json::object())
    {
        auto answer = std::make_shared<std::promise<Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(invoke_handler(shell::Call(app, std::move(name), std::move(arguments), [answer](Reply value) { answer->set_value(std::move(value)); })));
        return reply;
    }

    Reply call(std::string name, json arguments = json::object())
    {
        auto reply = call_later(std::move(name), std::move(arguments));
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return reply.get();
    }

    // The control requests the daemon received since it started.
    std::vector<json> requests() const
    {
        auto all = runtime.records("request");
        return { all.begin() + static_cast<std::ptrdiff_t>(std::min(m_requests_before, all.size())), all.end() };
    }

    FakeRuntime runtime;
    shell::testing::FakeApp app { runtime.app_options() };

private:
    std::size_t m_requests_before { 0 };
};

TEST_F(DaemonControlCommands, each_command_forwards_one_request_and_returns_the_answer_as_it_came)
{
    start_daemon();
    struct Case {
        char const* command;
        json arguments;
        char const* method;
        char const* path;
        char const* body; // as sent; empty for none
        bool account_header;
    };
    std::vector<Case> const cases {
        { "daemon_control_devices", json::object(), "GET", "/daemon/devices", "", false },
        { "daemon_disconnect_device", json::object(), "POST", "/daemon/devices/disconnect", "", false },
        { "daemon_pair_device", { { "pairingCode", "" }, { "targetMode", "lan" } }, "POST", "/daemon/devices/pair", R"({"pairing_code":"","target_mode":"lan"})", false },
        { "daemon_connect_account_device", { { "deviceId", " d-1 " }, { "linkKey", "k" } }, "POST", "/daemon/devices/account-connect",
            R"({"device_id":" d-1 ","link_key":"k"})", true },
        { "daemon_disconnect_account_device", { { "deviceId", "d-1" } }, "POST", "/daemon/devices/account-disconnect", R"({"device_id":"d-1"})", true },
        { "daemon_disconnect_account_device", { { "deviceId", "d-1" }, { "linkKey", "" } }, "POST", "/daemon/devices/account-disconnect",
            R"({"device_id":"d-1","link_key":""})", true },
        { "daemon_start_application", json::object(), "POST", "/daemon/application/start", "", false },
        { "daemon_stop_application", json::object(), "POST", "/daemon/application/stop", "", false },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(std::string(each.command) + " " + each.arguments.dump());
        auto const before = requests().size();
        auto reply = call(each.command, each.arguments);
        ASSERT_EQ(reply.outcome, Outcome::Resolved) << reply.json;
        auto const received = requests();
        ASSERT_EQ(received.size(), before + 1);
        auto const& request = received.back();
        EXPECT_EQ(request["method"], each.method);
        EXPECT_EQ(request["path"], each.path);
        EXPECT_EQ(request["body"], each.body);
        EXPECT_EQ(request["headers"].contains("content-type"), *each.body != '\0');
        EXPECT_EQ(request["headers"].value("x-kestrin-native", ""), each.account_header ? "account-device-link" : "");
        EXPECT_TRUE(reply.json.starts_with(R"({"status":200,"payload":{)")) << reply.json;
    }

    auto status = json::parse(call("daemon_control_status").json);
    EXPECT_EQ(status["status"], 200);
    EXPECT_EQ(status["payload"]["runtime"]["pid"], *runtime.daemon_pid());
    EXPECT_EQ(requests().back()["path"], "/daemon/status");
}

TEST_F(DaemonControlCommands, any_status_of_the_daemon_is_a_result)
{
    runtime.environment.set("FAKE_RUNTIME_ANSWERS",
        json { { "POST /daemon/devices/pair", { { "status", 409 }, { "body", { { "error", "pairing_busy" } } } } },
            { "POST /daemon/application/stop", { { "status", 503 }, { "raw", " \n" } } } }
            .dump());
    start_daemon();
    EXPECT_EQ(call("daemon_pair_device", { { "pairingCode", "123456" }, { "targetMode", "lan" } }),
        (Reply { Outcome::Resolved, R"({"status":409,"payload":{"error":"pairing_busy"}})" }));
    EXPECT_EQ(call("daemon_stop_application"), (Reply { Outcome::Resolved, R"({"status":503,"payload":null})" }));
}

TEST_F(DaemonControlCommands, the_start_holds_the_store_lease_while_the_daemon_works)
{
    runtime.environment.set("FAKE_RUNTIME_ANSWERS", json { { "POST /daemon/application/start", { { "status", 200 }, { "delay_ms", 1500 } } } }.dump());
    start_daemon();
    auto state = MUST(app.state<ApplicationStoreState>());

    auto pending = call_later("daemon_start_application");
    ASSERT_TRUE(kestrin::testing::eventually([&] { return !requests().empty(); }));
    ASSERT_EQ(requests().size(), 1u);
    auto occupant = state->active();
    ASSERT_TRUE(occupant);
    EXPECT_EQ(occupant->kind, "start");
    EXPECT_EQ(call("daemon_start_application"), (Reply { Outcome::Rejected, R"("application_operation_in_progress: start")" }));
    auto refused = state->begin_install();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().operation_id, occupant->operation_id);

    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(pending.get(), (Reply { Outcome::Resolved, R"({"status":200,"payload":null})" }));
    EXPECT_EQ(requests().size(), 1u) << "the refused start sent nothing";
    EXPECT_TRUE(state->begin_install().has_value()) << "the lease is free once the daemon answered";

    // A store operation in progress refuses the start before the daemon is asked.
    auto install = state->begin_install();
    ASSERT_TRUE(install.has_value());
    EXPECT_EQ(call("daemon_start_application"), (Reply { Outcome::Rejected, R"("application_operation_in_progress: install")" }));
    EXPECT_EQ(requests().size(), 1u);
}

// The commands that carry a secret, with their arguments.
std::vector<std::pair<char const*, json>> const kSecretCommands {
    { "daemon_pair_device", { { "pairingCode", "123456" }, { "targetMode", "lan" } } },
    { "daemon_connect_account_device", { { "deviceId", "d-1" }, { "linkKey", "secret-key" } } },
    { "daemon_disconnect_account_device", { { "deviceId", "d-1" }, { "linkKey", "secret-key" } } },
};

TEST_F(DaemonControlCommands, a_daemon_that_is_down_fails_every_command)
{
    std::vector<std::pair<char const*, json>> commands { { "daemon_control_status", json::object() }, { "daemon_control_devices", json::object() },
        { "daemon_disconnect_device", json::object() }, { "daemon_start_application", json::object() }, { "daemon_stop_application", json::object() } };
    commands.insert(commands.end(), kSecretCommands.begin(), kSecretCommands.end());
    for (auto const& [command, arguments] : commands) {
        SCOPED_TRACE(command);
        auto reply = call(command, arguments);
        EXPECT_EQ(reply.outcome, Outcome::Rejected);
        EXPECT_THAT(json::parse(reply.json).get<std::string>(), StartsWith("Daemon 控制请求失败: "));
    }
    EXPECT_FALSE(MUST(app.state<ApplicationStoreState>())->active()) << "a failed start gives the lease back";
}

TEST_F(DaemonControlCommands, a_secret_goes_to_no_listener_but_the_daemon)
{
    modules::daemon::testing::Squatter squatter(runtime.control_port, json::object());
    for (auto const& [command, arguments] : kSecretCommands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, arguments), (Reply { Outcome::Rejected, json(modules::daemon::service::kIdentityMismatch).dump() }));
    }
    EXPECT_THAT(squatter.paths(), ::testing::IsEmpty());
}

class UnverifiedDaemon : public DaemonControlCommands {
protected:
    UnverifiedDaemon()
        : DaemonControlCommands("wrong-pid")
    {
    }
};

TEST_F(UnverifiedDaemon, its_status_is_refused_not_returned)
{
    start_daemon();
    EXPECT_EQ(call("daemon_control_status"), (Reply { Outcome::Rejected, json(modules::daemon::service::kIdentityMismatch).dump() }));
    EXPECT_EQ(requests().size(), 1u);
}

}
}
