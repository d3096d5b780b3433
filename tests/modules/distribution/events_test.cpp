#include "modules/distribution/events.h"

#include "shell/testing/fake_app.h"
#include "support/test_support.h"

namespace kestrin::modules::distribution {
namespace {

TEST(ProgressEvents, carry_the_operation_id_the_sequence_and_every_counter)
{
    shell::testing::FakeApp app;
    SdkApplicationInstallProgress progress { "download", "Downloading", 5, 10, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt, 2 };
    install_event_sink(app, "op-1")(3, progress);
    firmware_event_sink(app, "fw-1")(1, progress);
    auto install = app.events_named("application-install-event");
    ASSERT_EQ(install.size(), 1u);
    EXPECT_EQ(install[0].payload,
        R"({"operationId":"op-1","sequence":3,"stage":"download","message":"Downloading","downloadedBytes":5,"totalBytes":10,)"
        R"("downloadAttempt":null,"completedSteps":null,"totalSteps":null,"completedItems":null,"totalItems":null,"stageCompleted":null,"stageTotal":2})");
    auto firmware = app.events_named("firmware-operation-event");
    ASSERT_EQ(firmware.size(), 1u);
    EXPECT_EQ(firmware[0].payload,
        R"({"operationId":"fw-1","sequence":1,"progress":{"stage":"download","message":"Downloading","downloaded_bytes":5,"total_bytes":10,)"
        R"("download_attempt":null,"completed_steps":null,"total_steps":null,"completed_items":null,"total_items":null,"stage_completed":null,"stage_total":2}})");
}

}
}
