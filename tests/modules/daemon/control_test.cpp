// The daemon control client against the fake runtime's daemon and against a plain loopback server that squats
// the control port. These tests change the process environment, so they run in an executable of their own.

#include "modules/daemon/control.h"

#include "fake_runtime.h"
#include "modules/daemon/identity.h"
#include "modules/daemon/runtime.h"
#include "shared/spawn.h"

#include <condition_variable>
#include <fstream>
#include <future>

namespace kestrin::modules::daemon::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using kestrin::testing::write_file;
using Json = shared::json::Json;
using service::DaemonControlHttpResponse;

Json raw(std::string text) { return Json { { "raw", std::move(text) } }; }

ErrorOr<DaemonControlHttpResponse> request(std::string method, std::string path, std::optional<Json> body = std::nullopt)
{
    auto answer = std::async(std::launch::async, [&] { return service::blocking_control_request(method, path, body); });
    return answer.get();
}

// The asynchronous transport as its callers await it.
ErrorOr<DaemonControlHttpResponse> awaited(shared::async::Runtime& runtime, std::string method, std::string path, std::optional<Json> body = std::nullopt)
{
    std::promise<ErrorOr<DaemonControlHttpResponse>> promise;
    auto result = promise.get_future();
    boost::asio::co_spawn(shared::async::serialised(runtime.executor()), service::daemon_control_request(std::move(method), std::move(path), std::move(body)),
        [&promise](std::exception_ptr, ErrorOr<DaemonControlHttpResponse> value) { promise.set_value(std::move(value)); });
    return result.get();
}

TEST(RawTransport, reads_status_and_payload_by_hand)
{
    struct Case {
        std::string path;
        Json reply;
        std::optional<DaemonControlHttpResponse> response;
        std::string error;
    };
    std::vector<Case> const cases = {
        { "/ok", raw("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}"), DaemonControlHttpResponse { 200, { { "a", 1 } } }, "" },
        { "/plus", raw("HTTP/1.0 +200 OK\r\n\r\n[1]"), DaemonControlHttpResponse { 200, Json::array({ 1 }) }, "" },
        { "/empty", raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), DaemonControlHttpResponse { 404, nullptr }, "" },
        { "/blank", raw("HTTP/1.1 503 Busy\r\n\r\n \r\n\t\n"), DaemonControlHttpResponse { 503, nullptr }, "" },
        { "/minus", raw("HTTP/1.1 -1 X\r\n\r\n"), std::nullopt, "Daemon 控制响应缺少有效状态码" },
        { "/large", raw("HTTP/1.1 70000 X\r\n\r\n"), std::nullopt, "Daemon 控制响应缺少有效状态码" },
        { "/one", raw("HTTP/1.1\r\n\r\n"), std::nullopt, "Daemon 控制响应缺少有效状态码" },
        { "/cut", raw("HTTP/1.1 200 OK\r\nContent-Type: appl"), std::nullopt, "Daemon 控制响应缺少 HTTP 头" },
        { "/garbled", raw("HTTP/1.1 200 OK\r\n\r\n{oops"), std::nullopt, "解析 Daemon 控制响应失败: " },
        { "/oversized", Json { { "oversize", 2 * 1024 * 1024 } }, std::nullopt, "读取 Daemon 控制响应失败: answer larger than 1048576 bytes" },
        { "/trickle", Json { { "trickle_ms", 100 } }, std::nullopt, "读取 Daemon 控制响应失败: " },
    };
    Json replies = Json::object();
    for (auto const& each : cases)
        replies["GET " + each.path] = each.reply;
    Squatter squatter(kestrin::testing::closed_loopback_port(), replies);
    for (auto const& each : cases) {
        SCOPED_TRACE(each.path);
        auto response = service::raw_control_request(squatter.port(), "GET", each.path);
        if (each.response)
            EXPECT_THAT(response, IsOkAndHolds(*each.response));
        else
            EXPECT_THAT(response, ErrorMessage(StartsWith(each.error)));
    }
}

TEST(RawTransport, writes_the_request_bytes_and_fails_fast_without_a_listener)
{
    Squatter squatter(kestrin::testing::closed_loopback_port(), Json { { "POST /daemon/x", raw("HTTP/1.1 204 No Content\r\n\r\n") } });
    Json const body = { { "b", 2 }, { "a", "ü" } };
    ASSERT_THAT(service::raw_control_request(squatter.port(), "POST", "/daemon/x", &body), IsOkAndHolds(DaemonControlHttpResponse { 204, nullptr }));
    ASSERT_THAT(service::raw_control_request(squatter.port(), "GET", "/daemon/status"), IsOkAndHolds(DaemonControlHttpResponse { 404, nullptr }));
    auto requests = squatter.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"], R"({"a":"ü","b":2})");
    EXPECT_EQ(requests[0]["headers"], (Json { { "host", "127.0.0.1" }, { "content-type", "application/json" }, { "content-length", "16" }, { "connection", "close" } }));
    EXPECT_EQ(requests[1]["headers"]["content-length"], "0");
    EXPECT_EQ(requests[1]["headers"]["content-type"], "application/json");

    auto const closed = kestrin::testing::closed_loopback_port();
    EXPECT_THAT(service::raw_control_request(closed, "GET", "/daemon/status"), ErrorMessage("无法连接 Daemon 控制端口 " + std::to_string(closed)));
}

// A select body and its application directory.
struct Selection {
    explicit Selection(std::string const& manifest)
    {
        write_file(application / "app.json", manifest);
        body = Json { { "application_dir", application.string() }, { "launcher", "app.py" }, { "local_registration", "stale" } };
    }
    kestrin::testing::TempDir scratch;
    fs::path application = scratch / "weather";
    Json body;
};

TEST(LaunchGrants, every_select_leaves_a_grant_named_in_its_body)
{
    FakeRuntime runtime;
    shell::testing::FakeApp app(runtime.app_options());
    DaemonState state;
    ASSERT_THAT(service::activate_runtime(app, state, service::RuntimeSettings::for_this_program()), IsOk());
    ASSERT_THAT(service::replace_default_application_environment({ { "KESTRIN_SERVER_ROOT", "/a" }, { "KESTRIN_SERVER_ROOT", "/b" } }), IsOk());
    auto const grants = runtime.instance_root / "launch-grants";

    for (auto const& [manifest, environment] : { std::pair { R"({"id": "kestrin_default"})", true }, std::pair { R"({"id": "weather"})", false } }) {
        SCOPED_TRACE(manifest);
        Selection selection(manifest);
        auto response = request("POST", "/daemon/application/select", selection.body);
        ASSERT_THAT(response, IsOk());
        auto const sent = Json::parse(runtime.records("request").back()["body"].get<std::string>());
        auto const grant_id = sent["local_registration"].get<std::string>();
        EXPECT_EQ(grant_id.size(), 36u);
        EXPECT_EQ(response->payload["local_registration"], grant_id);
        auto const grant_text = kestrin::testing::read_file(grants / (grant_id + ".json"));
        auto expected = Json { { "application_dir", selection.application.string() }, { "launcher", "app.py" }, { "local_registration", "stale" } };
        if (environment)
            expected["environment"] = Json { { "KESTRIN_SERVER_ROOT", "/b" } };
        EXPECT_EQ(grant_text, shared::json::dump_compact(expected));
    }

    // Through the raw transport as well.
    Selection raw_selection(R"({"id": "weather"})");
    ASSERT_THAT(service::raw_control_request(runtime.control_port, "POST", "/daemon/application/select", &raw_selection.body), IsOk());
    EXPECT_EQ(std::distance(fs::directory_iterator(grants), fs::directory_iterator()), 3);

    // A select that cannot reach the daemon still leaves its grant.
    runtime.kill_daemon();
    Selection unreachable(R"({"id": "weather"})");
    EXPECT_THAT(request("POST", "/daemon/application/select", unreachable.body), ErrorMessage(StartsWith("Daemon 控制请求失败: ")));
    EXPECT_EQ(std::distance(fs::directory_iterator(grants), fs::directory_iterator()), 4);
}

TEST(LaunchGrants, a_select_without_a_readable_application_is_refused_before_sending)
{
    FakeRuntime runtime;
    Selection missing(R"({"id": "weather"})");
    fs::remove(missing.application / "app.json");
    Selection garbled("{oops");
    struct Case {
        Json body;
        std::string error;
    };
    Case const cases[] = {
        { Json { { "application_dir", 5 } }, "Missing Application path" },
        { Json::array({ "application_dir" }), "Missing Application path" },
        { missing.body, std::strerror(ENOENT) },
        { garbled.body, "" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.body.dump());
        auto response = request("POST", "/daemon/application/select", each.body);
        EXPECT_THAT(response, ErrorMessage(StartsWith(each.error)));
        EXPECT_THAT(response.error().message, ::testing::Not(HasSubstr("Daemon")));
    }
    EXPECT_FALSE(fs::exists(runtime.instance_root / "launch-grants"));
    EXPECT_TRUE(runtime.records("request").empty());
}

TEST(ControlClient, talks_to_the_verified_daemon)
{
    FakeRuntime runtime;
    shell::testing::FakeApp app(runtime.app_options());
    DaemonState state;
    ASSERT_THAT(service::activate_runtime(app, state, service::RuntimeSettings::for_this_program()), IsOk());

    auto status = awaited(app.runtime(), "GET", "/daemon/status");
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(status->payload["runtime"]["pid"], *runtime.daemon_pid());
    EXPECT_THAT(awaited(app.runtime(), "GET", "/daemon/devices"),
        IsOkAndHolds(DaemonControlHttpResponse { 200, Json { { "devices", Json::array({ { { "id", "robot-1" }, { "name", "Kestrin" } } }) } } }));
    EXPECT_THAT(service::raw_control_request(runtime.control_port, "GET", "/daemon/status"), IsOk());

    // Secrets go to the verified daemon, the account paths with their marker header.
    ASSERT_THAT(awaited(app.runtime(), "POST", "/daemon/devices/account-connect", Json { { "link_key", "k-1" }, { "device_id", "d-1" } }), IsOk());
    ASSERT_THAT(awaited(app.runtime(), "POST", "/daemon/devices/pair", Json { { "pairing_code", "" }, { "target_mode", "lan" } }), IsOk());
    auto requests = runtime.records("request");
    ASSERT_GE(requests.size(), 2u);
    auto const& account = requests[requests.size() - 2];
    EXPECT_EQ(account["path"], "/daemon/devices/account-connect");
    EXPECT_EQ(account["headers"]["x-kestrin-native"], "account-device-link");
    EXPECT_EQ(account["headers"]["content-type"], "application/json");
    EXPECT_EQ(account["body"], R"({"device_id":"d-1","link_key":"k-1"})");
    EXPECT_FALSE(requests.back()["headers"].contains("x-kestrin-native"));
    EXPECT_EQ(requests.back()["body"], R"({"pairing_code":"","target_mode":"lan"})");

    // A body-less request sends no content type.
    ASSERT_THAT(awaited(app.runtime(), "POST", "/daemon/application/stop"), IsOk());
    EXPECT_FALSE(runtime.records("request").back()["headers"].contains("content-type"));

    // The external port setting must match what the daemon reports.
    runtime.environment.set("KESTRIN_RUNTIME_EXTERNAL_PORT", "9000");
    EXPECT_THAT(awaited(app.runtime(), "GET", "/daemon/status"), ErrorMessage(std::string(service::kIdentityMismatch)));
    runtime.environment.set("KESTRIN_RUNTIME_EXTERNAL_PORT", "8765");
    EXPECT_THAT(awaited(app.runtime(), "GET", "/daemon/status"), IsOk());

    runtime.kill_daemon();
    for (auto const* path : { "/daemon/devices", "/daemon/devices/pair", "/daemon/devices/account-connect", "/daemon/devices/desktop-mcp-key" }) {
        SCOPED_TRACE(path);
        EXPECT_THAT(awaited(app.runtime(), "POST", path, Json { { "link_key", "secret-key" } }), ErrorMessage(StartsWith("Daemon 控制请求失败: ")));
    }
}

TEST(ControlClient, refuses_a_daemon_whose_identity_does_not_match_its_listener)
{
    FakeRuntime runtime("wrong-pid");
    shell::testing::FakeApp app(runtime.app_options());
    DaemonState state;
    ASSERT_THAT(service::activate_runtime(app, state, service::RuntimeSettings::for_this_program()), IsOk());
    EXPECT_THAT(awaited(app.runtime(), "GET", "/daemon/status"), ErrorMessage(std::string(service::kIdentityMismatch)));
}

TEST(ControlClient, a_squatter_on_the_port_gets_no_secret)
{
    FakeRuntime runtime;
    Json const replies = {
        { "GET /daemon/status", { { "identity", true } } },
        { "GET /daemon/devices", { { "status", 302 }, { "headers", { { "Location", "/daemon/devices/final" } } } } },
        { "GET /daemon/devices/final", { { "body", "{\"followed\": true}" } } },
        { "POST /daemon/devices/disconnect", { { "status", 307 }, { "headers", { { "Location", "http://127.0.0.1:9/steal" } } } } },
        { "POST /daemon/application/start", { { "status", 503 }, { "body", " \n" } } },
        { "GET /daemon/big", { { "oversize", 2 * 1024 * 1024 } } },
    };
    Squatter squatter(runtime.control_port, replies);
    shared::async::Runtime async(1);

    // A well-formed identity from a process that is not the daemon is refused.
    EXPECT_THAT(awaited(async, "GET", "/daemon/status"), ErrorMessage(std::string(service::kIdentityMismatch)));
    for (auto const* path : { "/daemon/devices/pair", "/daemon/devices/account-connect", "/daemon/devices/account-disconnect", "/daemon/devices/desktop-mcp-key" }) {
        SCOPED_TRACE(path);
        EXPECT_THAT(awaited(async, "POST", path, Json { { "link_key", "secret-key" } }), ErrorMessage(std::string(service::kIdentityMismatch)));
    }
    EXPECT_EQ(squatter.paths(), std::vector<std::string> { "/daemon/status" }) << "no secret was sent";

    // Redirects stay on the control port.
    EXPECT_THAT(awaited(async, "GET", "/daemon/devices"), IsOkAndHolds(DaemonControlHttpResponse { 200, Json { { "followed", true } } }));
    EXPECT_THAT(awaited(async, "POST", "/daemon/devices/disconnect"), ErrorMessage(StartsWith("Daemon 控制请求失败: error following redirect")));
    // Statuses outside 2xx are answers, a blank body is null; an oversized answer is cut off.
    EXPECT_THAT(awaited(async, "POST", "/daemon/application/start"), IsOkAndHolds(DaemonControlHttpResponse { 503, nullptr }));
    EXPECT_THAT(awaited(async, "GET", "/daemon/big"), ErrorMessage("读取 Daemon 控制响应失败: answer larger than 1048576 bytes"));
    EXPECT_THAT(awaited(async, "GET", "/daemon/nothing"), IsOkAndHolds(DaemonControlHttpResponse { 404, nullptr }));
}

TEST(ControlClient, account_paths_do_not_follow_redirects)
{
    FakeRuntime runtime;
    runtime.environment.set("FAKE_RUNTIME_ANSWERS", Json {
        { "POST /daemon/devices/account-disconnect", { { "status", 302 }, { "headers", { { "Location", "/daemon/devices" } } }, { "body", { { "moved", true } } } } },
    }.dump());
    shell::testing::FakeApp app(runtime.app_options());
    DaemonState state;
    ASSERT_THAT(service::activate_runtime(app, state, service::RuntimeSettings::for_this_program()), IsOk());
    EXPECT_THAT(awaited(app.runtime(), "POST", "/daemon/devices/account-disconnect", Json { { "device_id", "d" } }),
        IsOkAndHolds(DaemonControlHttpResponse { 302, Json { { "moved", true } } }));
    EXPECT_EQ(runtime.records("request").back()["path"], "/daemon/devices/account-disconnect");
}

TEST(ControlTimeouts, only_application_start_and_stop_wait_long)
{
    EXPECT_EQ(service::control_request_timeout("/daemon/application/start"), std::chrono::seconds(120));
    EXPECT_EQ(service::control_request_timeout("/daemon/application/stop"), std::chrono::seconds(120));
    EXPECT_EQ(service::control_request_timeout("/daemon/application/start/now"), std::chrono::seconds(4));
    EXPECT_EQ(service::control_request_timeout("/daemon/status"), std::chrono::seconds(4));
}

}
}
