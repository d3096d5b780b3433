#include "modules/daemon/service.h"

#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <chrono>

namespace kestrin::modules::daemon {
namespace {

using ::testing::ElementsAre;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOkAndHolds;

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
