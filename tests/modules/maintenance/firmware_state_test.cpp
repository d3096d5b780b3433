#include "modules/maintenance/firmware_commands.h"

#include "support/test_support.h"

#include <future>
#include <stdexcept>
#include <thread>

namespace kestrin::modules::maintenance::firmware_commands {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;

std::vector<std::string> const kReadOnly { "marketplace", "requirements", "history", "status", "local_packages" };
std::vector<std::string> const kLeased { "cache_status", "remove_download", "clear_history", "withdraw", "inspect", "project_inspect", "download",
    "publish", "submit", "configure", "flash", "maintenance" };

TEST(FirmwareLease, read_only_actions_run_beside_a_holder_and_every_other_name_is_refused)
{
    for (auto const& holder : kLeased) {
        SCOPED_TRACE(holder);
        FirmwareState state;
        auto lease = state.begin(holder);
        ASSERT_THAT(lease, IsOk());
        ASSERT_TRUE(lease->has_value());
        EXPECT_EQ(state.holder(), holder);
        for (auto const& action : kReadOnly) {
            auto free = state.begin(action);
            ASSERT_THAT(free, IsOk()) << action;
            EXPECT_FALSE(free->has_value()) << action;
        }
        for (auto const& action : kLeased)
            EXPECT_THAT(state.begin(action), ErrorMessage("Another firmware operation is running")) << action;
        EXPECT_EQ(state.holder(), holder) << "a refusal leaves the holder in place";
    }
}

TEST(FirmwareLease, a_read_only_action_never_touches_the_slot)
{
    FirmwareState state;
    for (auto const& action : kReadOnly) {
        auto free = state.begin(action);
        ASSERT_THAT(free, IsOk());
        EXPECT_EQ(state.holder(), std::nullopt);
    }
    EXPECT_THAT(state.begin("download"), IsOk());
}

TEST(FirmwareLease, only_a_flash_counts_as_flashing)
{
    FirmwareState state;
    EXPECT_FALSE(state.is_flashing());
    for (std::string name : { "maintenance", "download", "configure", "Flash" }) {
        auto lease = state.begin(name);
        ASSERT_THAT(lease, IsOk());
        EXPECT_FALSE(state.is_flashing()) << name;
    }
    {
        auto lease = state.begin("flash");
        ASSERT_THAT(lease, IsOk());
        EXPECT_TRUE(state.is_flashing());
    }
    EXPECT_FALSE(state.is_flashing());
    EXPECT_EQ(state.holder(), std::nullopt);
}

TEST(FirmwareLease, a_moved_lease_holds_the_slot_until_the_thread_that_owns_it_ends)
{
    FirmwareState state;
    auto lease = MUST(state.begin("flash"));
    std::promise<void> go;
    std::thread worker([lease = std::move(*lease), started = go.get_future().share()]() mutable { started.wait(); });
    lease.reset(); // the moved-from shell frees nothing
    EXPECT_TRUE(state.is_flashing());
    go.set_value();
    worker.join();
    EXPECT_FALSE(state.is_flashing());
    EXPECT_THAT(state.begin("download"), IsOk());
}

TEST(FirmwareLease, a_poisoned_lock_refuses_work_counts_as_flashing_and_is_left_alone_by_the_lease)
{
    FirmwareState state;
    auto lease = MUST(state.begin("download"));
    try {
        auto slot = MUST(state.slot()->lock());
        throw std::runtime_error("holder failed");
    } catch (std::runtime_error const&) {
    }
    EXPECT_TRUE(state.is_flashing());
    EXPECT_THAT(state.begin("configure"), ErrorMessage("Firmware state unavailable"));
    auto free = state.begin("status");
    ASSERT_THAT(free, IsOk()) << "read-only actions never look at the lock";
    lease.reset();
    EXPECT_TRUE(state.is_flashing());
}

}
}
