#include "modules/daemon/service.h"

#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <chrono>
#include <optional>

namespace kestrin::modules::daemon {
namespace {

using ::testing::ElementsAre;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOkAndHolds;

shared::env::MapEnvironment const& empty_environment()
{
    static shared::env::MapEnvironment const none;
    return none;
}

TEST(DaemonPorts, a_trimmed_decimal_with_one_plus_else_the_default)
{
    struct Case {
        std::optional<std::string> value;
        std::uint16_t control;
        std::optional<std::uint16_t> explicit_external;
    };
    Case const cases[] = {
        { std::nullopt, 8767, std::nullopt },
        { " +8800\t", 8800, 8800 },
        { "8800", 8800, 8800 },
        { "0", 0, std::nullopt },
        { "65535", 65535, 65535 },
        { "65536", 8767, std::nullopt },
        { "-1", 8767, std::nullopt },
        { "+", 8767, std::nullopt },
        { "-", 8767, std::nullopt },
        { "++1", 8767, std::nullopt },
        { "", 8767, std::nullopt },
        { "abc", 8767, std::nullopt },
        { "88 00", 8767, std::nullopt },
        { "\xff", 8767, std::nullopt },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.value.value_or("(unset)"));
        shared::env::MapEnvironment environment;
        if (each.value) {
            environment.set("KESTRIN_RUNTIME_CONTROL_PORT", *each.value);
            environment.set("KESTRIN_RUNTIME_EXTERNAL_PORT", *each.value);
            environment.set("KESTRIN_RUNTIME_PAIRING_PORT", *each.value);
        }
        EXPECT_EQ(service::control_port(environment), each.control);
        EXPECT_EQ(service::external_port(environment), each.control == 8767 ? 8765 : each.control);
        EXPECT_EQ(service::pairing_port(environment), each.control == 8767 ? 37021 : each.control);
        EXPECT_EQ(service::explicit_daemon_external_port(environment), each.explicit_external);
    }
}

TEST(SourceModeSettings, are_taken_untrimmed_and_fail_with_their_own_texts)
{
    shared::env::MapEnvironment set { { "KESTRIN_DEFAULT_APPLICATION_ROOT", " /apps/default " }, { "KESTRIN_RUNTIME_PYTHON_BIN", "/usr/bin/python3 " } };
    EXPECT_THAT(service::source_default_application_root(set), IsOkAndHolds(std::filesystem::path(" /apps/default ")));
    EXPECT_THAT(service::source_runtime_python(set), IsOkAndHolds(std::filesystem::path("/usr/bin/python3 ")));
    shared::env::MapEnvironment invalid { { "KESTRIN_DEFAULT_APPLICATION_ROOT", "/apps/\xff" }, { "KESTRIN_RUNTIME_PYTHON_BIN", "/bin/\xfe" } };
    for (auto const* environment : { static_cast<shared::env::Environment const*>(&invalid), static_cast<shared::env::Environment const*>(&empty_environment()) }) {
        EXPECT_THAT(service::source_default_application_root(*environment), ErrorMessage("源码开发模式未配置默认 Application 根目录"));
        EXPECT_THAT(service::source_runtime_python(*environment), ErrorMessage("源码开发模式未配置 Python 运行时"));
    }
}

TEST(DesktopDataDir, names_the_shells_failure)
{
    shell::testing::FakeApp without;
    EXPECT_THAT(service::desktop_data_dir(without), ErrorMessage(::testing::StartsWith("无法解析桌面数据目录: ")));
    shell::testing::FakeApp with(shell::testing::FakeApp::Options { .app_data_dir = "/data/kestrin" });
    EXPECT_THAT(service::desktop_data_dir(with), IsOkAndHolds(std::filesystem::path("/data/kestrin")));
}

TEST(RuntimeInstanceRoot, comes_from_the_variable_as_set_else_below_home)
{
    struct Case {
        shared::env::MapEnvironment environment;
        std::filesystem::path expected;
    };
    Case const cases[] = {
        { { { "KESTRIN_RUNTIME_INSTANCE_ROOT", " /srv/runtime " }, { "HOME", "/home/kim" } }, " /srv/runtime " },
        { { { "KESTRIN_RUNTIME_INSTANCE_ROOT", "" }, { "HOME", "/home/kim" } }, "" },
        { { { "HOME", "/home/kim" } }, "/home/kim/.lumivox/runtime-instance" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.expected);
        EXPECT_THAT(service::runtime_instance_root(each.environment), IsOkAndHolds(each.expected));
    }
    EXPECT_THAT(service::runtime_instance_root(shared::env::MapEnvironment {}), ErrorMessage("HOME is unavailable"));
}

TEST(SourceRuntime, only_a_trimmed_one_turns_it_on)
{
    struct Case {
        char const* value;
        bool on;
    };
    Case const cases[] = { { "1", true }, { " 1\t", true }, { "true", false }, { "yes", false }, { "01", false }, { "", false } };
    for (auto const& [value, on] : cases)
        EXPECT_EQ(service::dev_source_runtime_enabled(shared::env::MapEnvironment { { "KESTRIN_SERVER_DEV_SOURCE_CODE_RUNTIME", value } }), on) << value;
    EXPECT_FALSE(service::dev_source_runtime_enabled(shared::env::MapEnvironment {}));
}

TEST(DaemonLog, keeps_the_newest_500_entries_shared_by_every_copy_and_emits_each)
{
    shell::testing::FakeApp app;
    DaemonState state;
    DaemonState copy = state;
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int index = 1; index <= 501; ++index)
        service::push_daemon_log(app, copy, "line " + std::to_string(index));
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    auto logs = MUST(state.recent_logs->lock());
    ASSERT_EQ(logs->size(), 500u);
    EXPECT_EQ(logs->front().id, 2u);
    EXPECT_EQ(logs->front().message, "line 2");
    EXPECT_EQ(logs->back().id, 501u);
    EXPECT_GE(logs->back().timestamp_ms, static_cast<std::uint64_t>(before));
    EXPECT_LE(logs->back().timestamp_ms, static_cast<std::uint64_t>(after));

    auto emitted = app.events_named("daemon-log");
    ASSERT_EQ(emitted.size(), 501u);
    EXPECT_EQ(emitted.back().payload, R"({"id":501,"message":"line 501","timestampMs":)" + std::to_string(logs->back().timestamp_ms) + "}");
}

}
}
