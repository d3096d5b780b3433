#include "modules/application_store/state.h"

#include "shared/ids.h"

#include "support/test_support.h"

#include <stdexcept>

namespace kestrin::modules::application_store {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;

TEST(OperationLease, a_second_operation_is_refused_with_the_running_id_until_the_lease_is_dropped)
{
    ApplicationStoreState state;
    std::string first_id;
    {
        auto install = state.begin_install();
        ASSERT_THAT(install, IsOk());
        first_id = install->lease.operation_id();
        EXPECT_TRUE(shared::ids::parse_uuid(first_id));
        for (auto kind : { "install", "select", "uninstall" }) {
            auto refused = state.begin_operation(kind);
            ASSERT_FALSE(refused.has_value()) << kind;
            EXPECT_EQ(refused.error(), command_error("application_operation_in_progress", "Another Application operation is already in progress", first_id));
        }
        EXPECT_THAT(state.begin_application_start(), ErrorMessage("application_operation_in_progress: install"));
    }
    auto select = state.begin_operation("select");
    ASSERT_THAT(select, IsOk());
    EXPECT_NE(select->operation_id(), first_id);
    EXPECT_EQ(state.active()->kind, "select");
}

TEST(OperationLease, cancel_reaches_only_an_install)
{
    ApplicationStoreState state;
    EXPECT_EQ(application_store_cancel_install(state), (ApplicationPublishCancelResult { false, std::nullopt }));
    {
        auto select = state.begin_operation("select");
        ASSERT_THAT(select, IsOk());
        EXPECT_EQ(application_store_cancel_install(state), (ApplicationPublishCancelResult { false, std::nullopt }));
    }
    auto install = state.begin_install();
    ASSERT_THAT(install, IsOk());
    EXPECT_EQ(application_store_cancel_install(state), (ApplicationPublishCancelResult { true, install->lease.operation_id() }));
    EXPECT_TRUE(install->cancel_flag->load());
    // Cancelling does not free the slot: the install gives it back when it ends.
    EXPECT_FALSE(state.begin_operation("select").has_value());
}

TEST(OperationLease, an_old_lease_never_frees_a_slot_another_operation_holds)
{
    ApplicationStoreState state;
    auto lease = state.begin_operation("uninstall");
    ASSERT_THAT(lease, IsOk());
    // Someone else's operation took the slot meanwhile (as after a release and a new begin).
    (**MUST(state.slot()->lock())) = ActiveApplicationOperation { "start", "other-id", nullptr };
    { auto dropped = std::move(*lease); }
    ASSERT_TRUE(state.active());
    EXPECT_EQ(state.active()->operation_id, "other-id");
}

TEST(OperationLease, a_poisoned_slot_refuses_without_crashing)
{
    ApplicationStoreState state;
    try {
        auto held = MUST(state.slot()->lock());
        throw std::runtime_error("holder failed");
    } catch (std::runtime_error const&) {
    }
    EXPECT_EQ(state.begin_operation("select").error(), command_error("application_store_unavailable", "Application Store is temporarily unavailable"));
    EXPECT_THAT(state.begin_application_start(), ErrorMessage("application_store_unavailable: unknown"));
    EXPECT_EQ(application_store_cancel_install(state), (ApplicationPublishCancelResult { false, std::nullopt }));
}

TEST(OperationLease, errors_and_cancel_results_keep_their_written_form)
{
    EXPECT_EQ(shared::json::OrderedJson(command_error("c", "m")).dump(), R"({"code":"c","message":"m"})");
    EXPECT_EQ(shared::json::OrderedJson(command_error("c", "m", "id")).dump(), R"({"code":"c","message":"m","operationId":"id"})");
    EXPECT_EQ(shared::json::OrderedJson(ApplicationPublishCancelResult { false, std::nullopt }).dump(), R"({"cancelled":false})");
}

}
}
