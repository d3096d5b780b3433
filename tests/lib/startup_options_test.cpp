#include "lib/startup_options.h"

#include "lib/invoke_handler.h"
#include "shared/paths.h"
#include "shell/testing/fake_app.h"
#include "shared/platform.h"
#include "support/test_support.h"

namespace kestrin::lib {
namespace {

using ::testing::ElementsAre;

std::string app_root_text() { return shared::paths::app_root().string(); }

TEST(IntegrationPaths, without_settings_everything_is_the_application_root_and_the_default_ports)
{
    auto paths = integration_paths(shared::env::MapEnvironment {});
    auto root = app_root_text();
    EXPECT_EQ(paths,
        (IntegrationPaths { root, root, root, root + "/kestrin-desktop/resources/server/" + std::string(shared::platform::kRuntimeDirectory),
            "ws://127.0.0.1:8765", "http://127.0.0.1:8766" }));
}

TEST(IntegrationPaths, directory_settings_are_taken_unchanged)
{
    shared::env::MapEnvironment environment {
        { "KESTRIN_DESKTOP_INSTALLER_ROOT", " /opt/installer " },
        { "KESTRIN_DESKTOP_ASSISTANT_ROOT", "" },
        { "KESTRIN_RUNTIME_RESOURCE_ROOT", "" },
    };
    auto paths = integration_paths(environment);
    EXPECT_EQ(paths.installer_root, " /opt/installer ");
    EXPECT_EQ(paths.assistant_root, "");
    EXPECT_EQ(paths.server_root, "");

    environment.set("KESTRIN_RUNTIME_RESOURCE_ROOT", "/srv/r\xff");
    environment.set("KESTRIN_DESKTOP_ASSISTANT_ROOT", "/opt/\xff");
    paths = integration_paths(environment);
    EXPECT_EQ(paths.server_root, app_root_text() + "/kestrin-desktop/resources/server/" + std::string(shared::platform::kRuntimeDirectory))
        << "a value that is not valid text counts as unset";
    EXPECT_EQ(paths.assistant_root, app_root_text());
}

TEST(IntegrationPaths, the_websocket_port_falls_through_invalid_values_and_the_http_port_does_not)
{
    struct Case {
        shared::env::MapEnvironment environment;
        std::string ws_url;
        std::string http_base_url;
    };
    Case const cases[] = {
        { { { "KESTRIN_DAEMON_EXTERNAL_PORT", "abc" }, { "WS_PORT", " 9001 " } }, "ws://127.0.0.1:9001", "http://127.0.0.1:8766" },
        { { { "KESTRIN_DAEMON_EXTERNAL_PORT", "+0080" }, { "WS_PORT", "9001" } }, "ws://127.0.0.1:80", "http://127.0.0.1:8766" },
        { { { "KESTRIN_DAEMON_EXTERNAL_PORT", "70000" } }, "ws://127.0.0.1:8765", "http://127.0.0.1:8766" },
        { { { "KESTRIN_DAEMON_EXTERNAL_PORT", "-1" } }, "ws://127.0.0.1:8765", "http://127.0.0.1:8766" },
        { { { "KESTRIN_DAEMON_EXTERNAL_PORT", "+" } }, "ws://127.0.0.1:8765", "http://127.0.0.1:8766" },
        { { { "KESTRIN_DAEMON_EXTERNAL_PORT", "" } }, "ws://127.0.0.1:8765", "http://127.0.0.1:8766" },
        { { { "KESTRIN_DAEMON_EXTERNAL_PORT", "0" } }, "ws://127.0.0.1:0", "http://127.0.0.1:8766" },
        { { { "KESTRIN_APPLICATION_HTTP_PORT", "abc" }, { "HTTP_MANAGEMENT_PORT", "9002" } }, "ws://127.0.0.1:8765", "http://127.0.0.1:8766" },
        { { { "HTTP_MANAGEMENT_PORT", "9002" } }, "ws://127.0.0.1:8765", "http://127.0.0.1:9002" },
        { { { "KESTRIN_APPLICATION_HTTP_PORT", "\t+00443 " }, { "HTTP_MANAGEMENT_PORT", "9002" } }, "ws://127.0.0.1:8765", "http://127.0.0.1:443" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.ws_url + " " + each.http_base_url);
        auto paths = integration_paths(each.environment);
        EXPECT_EQ(paths.ws_url, each.ws_url);
        EXPECT_EQ(paths.http_base_url, each.http_base_url);
    }
}

TEST(StartupRuntimeOptions, onboarding_is_forced_only_by_the_switch_words)
{
    for (auto [value, forced] : { std::pair { " TRUE ", true }, { "Yes", true }, { "ON", true }, { "1", true }, { "0", false },
             { "false", false }, { "y", false }, { "enabled", false }, { "", false } }) {
        SCOPED_TRACE(value);
        EXPECT_EQ(startup_runtime_options(shared::env::MapEnvironment { { "KESTRIN_FORCE_ONBOARDING", value } }).force_onboarding, forced);
    }
    EXPECT_FALSE(startup_runtime_options(shared::env::MapEnvironment {}).force_onboarding);
}

TEST(StartupCommands, answer_in_place_with_their_fields_in_order)
{
    shell::testing::FakeApp app;
    std::vector<shell::Reply> replies;
    for (std::string name : { "get_integration_paths", "get_startup_runtime_options" })
        ASSERT_TRUE(invoke_handler(shell::Call(app, name, nlohmann::json::object(), [&](shell::Reply reply) { replies.push_back(std::move(reply)); })));
    ASSERT_EQ(replies.size(), 2u) << "both answered before the dispatcher returned";

    auto paths = MUST(shared::json::parse_ordered(replies[0].json));
    std::vector<std::string> keys;
    for (auto const& item : paths.items())
        keys.push_back(item.key());
    EXPECT_THAT(keys, ElementsAre("appRoot", "installerRoot", "assistantRoot", "serverRoot", "wsUrl", "httpBaseUrl"));
    EXPECT_EQ(paths["appRoot"], app_root_text());
    EXPECT_EQ(replies[1], (shell::Reply { shell::Outcome::Resolved, R"({"forceOnboarding":false})" }));
}

}
}
