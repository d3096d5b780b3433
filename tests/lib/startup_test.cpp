#include "lib/startup.h"

#include "lib/build_channel.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

namespace kestrin::lib {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

shared::env::MapEnvironment with(std::string_view name, std::optional<std::string> value)
{
    shared::env::MapEnvironment environment;
    if (value)
        environment.set(std::string(name), *value);
    return environment;
}

TEST(StartupSettings, the_auto_start_switch_is_off_only_for_the_switch_words)
{
    struct Case {
        std::optional<std::string> value;
        bool disabled;
    };
    Case const cases[] = {
        { " TRUE ", true },
        { "Yes", true },
        { "on", true },
        { "1", true },
        { "0", false },
        { "false", false },
        { "", false },
        { "enabled", false },
        { "\xff", false },
        { std::nullopt, false },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.value.value_or("(unset)"));
        EXPECT_EQ(autostart_disabled(with("KESTRIN_DAEMON_DISABLE_AUTO_START", each.value)), each.disabled);
    }
}

TEST(StartupSettings, the_smoke_exit_delay_is_an_unsigned_64_bit_decimal)
{
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint64_t> delay;
    };
    Case const cases[] = {
        { "+250", 250 },
        { " 1500 ", 1500 },
        { "0", 0 },
        { "18446744073709551615", 18446744073709551615u },
        { "18446744073709551616", std::nullopt },
        { "+", std::nullopt },
        { "-5", std::nullopt },
        { "1.5", std::nullopt },
        { "abc", std::nullopt },
        { "", std::nullopt },
        { "++5", std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.value.value_or("(unset)"));
        EXPECT_EQ(smoke_exit_delay(with("KESTRIN_DESKTOP_DAEMON_SMOKE_EXIT_AFTER_MS", each.value)), each.delay);
    }
}

TEST(BuildChannel, only_test_trimmed_and_exactly_so_is_a_test_build)
{
    EXPECT_FALSE(commands::is_test_build());
    for (auto [channel, test] : { std::pair { "release\n", false }, { " test\n", true }, { "test", true }, { "Test", false }, { "testing", false } }) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(commands::is_test_channel(channel), test);
    }
}

struct AutostartRecord {
    int starts = 0;
};

std::shared_ptr<AutostartRecord> fake_daemon(shell::testing::FakeApp& app, bool running, std::optional<std::string> start_failure)
{
    auto record = std::make_shared<AutostartRecord>();
    Subsystems subsystems;
    subsystems.daemon.is_running = [running](auto const&) { return running; };
    subsystems.daemon.start = [record, start_failure](shell::AppHandle&, auto) -> ErrorOr<void> {
        ++record->starts;
        if (start_failure)
            return Error::from_message(*start_failure);
        return {};
    };
    app.manage(std::make_shared<Subsystems>(std::move(subsystems)));
    return record;
}

TEST(AutostartDaemonTask, a_failed_start_goes_to_standard_error_the_daemon_log_and_the_page)
{
    shell::testing::FakeApp app;
    auto record = fake_daemon(app, false, "port 8767 is taken");
    modules::daemon::DaemonState state;
    ::testing::internal::CaptureStderr();
    autostart_daemon_task(app, state);
    auto written = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(record->starts, 1);
    EXPECT_EQ(written, "[KestrinDaemonLauncher] app startup auto-start failed: port 8767 is taken\n");
    auto logs = MUST(state.recent_logs->lock());
    ASSERT_EQ(logs->size(), 1u);
    EXPECT_EQ(logs->front().message, "[系统] Daemon 启动失败: port 8767 is taken");
    EXPECT_THAT(app.events_named("daemon-exited"), ElementsAre(shell::testing::EmittedEvent { "daemon-exited", "null" }));
}

TEST(AutostartDaemonTask, a_running_daemon_is_not_started_again_and_a_good_start_says_nothing)
{
    for (bool running : { true, false }) {
        SCOPED_TRACE(running);
        shell::testing::FakeApp app;
        auto record = fake_daemon(app, running, std::nullopt);
        ::testing::internal::CaptureStderr();
        autostart_daemon_task(app, modules::daemon::DaemonState {});
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty());
        EXPECT_EQ(record->starts, running ? 0 : 1);
        EXPECT_THAT(app.events(), IsEmpty());
    }
}

}
}
