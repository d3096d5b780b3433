#include "lib/invoke_handler.h"

#include "desktop_region/desktop_region.h"
#include "modules/maintenance/commands.h"
#include "modules/maintenance/firmware_commands.h"
#include "shared/platform.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <fstream>
#include <future>

namespace kestrin::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::maintenance::firmware_commands::FirmwareState;
using modules::maintenance::commands::DesktopMaintenanceState;
using nlohmann::json;
using shell::Outcome;

// The page's road: the program's dispatcher on a fake application whose resource directory holds the fake
// maintenance worker where the packaged one would be.
struct Harness {
    Harness()
        : app(shell::testing::FakeApp::Options { .app_data_dir = scratch / "data", .resource_dir = scratch / "resources" })
    {
        app.manage(firmware);
        app.manage(maintenance);
        fs::create_directories(worker_dir());
        fs::copy_file(kestrin::testing::fixtures_dir() / "kestrin-maintenance", worker_dir() / "kestrin-maintenance");
    }

    fs::path worker_dir() const { return scratch / "resources" / "server" / shared::platform::kRuntimeDirectory; }

    shell::Reply call(std::string name, json arguments = json::object())
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(invoke_handler(shell::Call(app, std::move(name), std::move(arguments), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        EXPECT_EQ(reply.wait_for(60s), std::future_status::ready);
        return reply.get();
    }

    json resolved(std::string name, json arguments = json::object())
    {
        auto reply = call(std::move(name), std::move(arguments));
        EXPECT_EQ(reply.outcome, Outcome::Resolved) << reply.json;
        return json::parse(reply.json);
    }

    // Polls the job as the page does until `done` holds of its record (or a minute has passed).
    json poll(std::string const& id, std::function<bool(json const&)> done)
    {
        json job;
        static_cast<void>(kestrin::testing::eventually(
            [&] {
                job = resolved("desktop_maintenance_get_job", { { "id", id } });
                return done(job);
            },
            60s));
        return job;
    }

    // The executor thread has ended once the lease it held is free again.
    bool lease_freed_within(std::chrono::seconds limit)
    {
        return kestrin::testing::eventually([&] { return !firmware->holder(); }, limit);
    }

    // Every executor thread has ended once only the test and the application hold the registry.
    bool executors_ended_within(std::chrono::seconds limit)
    {
        return kestrin::testing::eventually([&] { return maintenance.use_count() <= 2; }, limit);
    }

    std::vector<json> invocations() const
    {
        std::vector<json> runs;
        std::ifstream log(worker_dir() / "invocations.jsonl");
        for (std::string line; std::getline(log, line);)
            runs.push_back(json::parse(line));
        return runs;
    }

    kestrin::testing::TempDir scratch;
    shell::testing::FakeApp app;
    std::shared_ptr<FirmwareState> firmware = std::make_shared<FirmwareState>();
    std::shared_ptr<DesktopMaintenanceState> maintenance = std::make_shared<DesktopMaintenanceState>();
};

bool has_status(json const& job, char const* status) { return job.is_object() && job["status"] == status; }

TEST(MaintenanceCommands, a_firmware_job_runs_to_the_end_while_the_page_polls)
{
    Harness harness;
    auto const release = harness.scratch / "release-the-worker";
    auto started = harness.resolved("desktop_maintenance_start",
        { { "request", { { "kind", "firmware" }, { "port", "/dev/ttyACM0" }, { "packagePath", "hold:" + release.string() } } } });
    EXPECT_EQ(started["status"], "queued");
    auto const id = started["id"].get<std::string>();

    auto running = harness.poll(id, [](json const& job) { return has_status(job, "running"); });
    ASSERT_EQ(running["status"], "running");
    EXPECT_TRUE(harness.firmware->is_flashing());
    EXPECT_EQ(harness.resolved("desktop_maintenance_get_active_job")["id"], id);
    EXPECT_EQ(harness.resolved("desktop_maintenance_get_active_jobs").size(), 1u);
    auto busy = harness.call("desktop_maintenance_start", { { "request", { { "kind", "sd_resources" }, { "port", "/dev/ttyACM9" } } } });
    EXPECT_EQ(busy.outcome, Outcome::Rejected);
    EXPECT_EQ(busy.json, R"("Another firmware operation is running")");

    kestrin::testing::write_file(release, "go");
    auto done = harness.poll(id, [](json const& job) { return has_status(job, "succeeded"); });
    EXPECT_EQ(done["status"], "succeeded");
    EXPECT_EQ(done["evidence"], "last_write");
    EXPECT_FALSE(done.contains("created_at_ms")) << "the worker's record replaced the queued one";
    ASSERT_TRUE(harness.lease_freed_within(60s));
    EXPECT_FALSE(harness.firmware->is_flashing());
    EXPECT_EQ(json::parse(kestrin::testing::read_file(harness.scratch / "data" / "cn" / "firmware" / "jobs" / (id + ".json"))),
        harness.resolved("desktop_maintenance_get_job", { { "id", id } }));

    EXPECT_EQ(harness.resolved("desktop_maintenance_get_job", { { "id", "0123456789abcdef0123456789abcdef" } }), nullptr);
    EXPECT_EQ(harness.resolved("desktop_maintenance_get_active_job"), nullptr);
    EXPECT_EQ(harness.resolved("desktop_maintenance_get_active_jobs"), json::array());
}

TEST(MaintenanceCommands, a_work_install_takes_its_request_as_an_array)
{
    Harness harness;
    auto started = harness.resolved("desktop_maintenance_start_work",
        { { "request", json::array({ "firmware", "succeed", "", "", nullptr, "card_reader", "SDCARD" }) } });
    EXPECT_EQ(started["kind"], "work");
    auto done = harness.poll(started["id"].get<std::string>(), [](json const& job) { return !modules::maintenance::commands::is_active_job(job); });
    EXPECT_EQ(done["status"], "succeeded");
    EXPECT_EQ(done["argv"][1], "install_work");
    EXPECT_EQ(json::parse(done["stdin"].get<std::string>())["volumeId"], "SDCARD");
    EXPECT_TRUE(harness.executors_ended_within(60s));

    auto refused = harness.call("desktop_maintenance_start_work", { { "request", json::array({ "work", "", "", "", 4, "serial", "", "", "", "", false, "", "", nullptr, nullptr, 1 }) } });
    EXPECT_EQ(refused.outcome, Outcome::Rejected);
    EXPECT_THAT(refused.json, ::testing::HasSubstr("invalid length 16"));
}

TEST(MaintenanceCommands, active_jobs_come_by_creation_time)
{
    Harness harness;
    {
        auto registry = MUST(harness.maintenance->registry.lock());
        registry->jobs["late"] = { { "id", "late" }, { "status", "queued" }, { "created_at_ms", 2000 } };
        registry->jobs["early"] = { { "id", "early" }, { "status", "running" }, { "created_at_ms", 1000 } };
        registry->jobs["done"] = { { "id", "done" }, { "status", "succeeded" }, { "created_at_ms", 3000 } };
        registry->jobs["odd"] = { { "id", "odd" }, { "status", "running" } };
        registry->jobs["listed"] = json::array({ "queued" });
    }
    std::vector<std::string> ids;
    for (auto const& job : harness.resolved("desktop_maintenance_get_active_jobs"))
        ids.push_back(job["id"]);
    EXPECT_EQ(ids, (std::vector<std::string> { "odd", "early", "late" }));
    EXPECT_EQ(harness.resolved("desktop_maintenance_get_active_job")["id"], "late");
}

TEST(MaintenanceCommands, queries_reach_the_worker_only_when_they_are_plain_questions)
{
    Harness harness;
    auto const region = std::string(desktop_region::build_region());
    auto answer = harness.resolved("desktop_maintenance_query", { { "operation", "list_releases" }, { "payload", nullptr } });
    EXPECT_EQ(answer["payload"], (json { { "region", region } }));
    answer = harness.resolved("desktop_maintenance_query", { { "operation", "list_releases" }, { "payload", { { "region", "global" } } } });
    EXPECT_EQ(answer["payload"], (json { { "region", region } }));
    EXPECT_EQ(harness.invocations().size(), 2u);

    struct Case {
        char const* operation;
        json payload;
        char const* expected;
    } const cases[] = {
        { "list_releases", json::array({ 1 }), R"("桌面维护查询参数无效。")" },
        { "install", json::object(), R"("不支持的桌面维护查询操作。")" },
        { "install_work", json::object(), R"("不支持的桌面维护查询操作。")" },
        { "Install", json::object(), R"("不支持的桌面维护查询操作。")" },
        { "status", { { "scenario", "error" } }, R"("桌面维护执行器查询失败：查询被拒绝")" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.operation);
        auto reply = harness.call("desktop_maintenance_query", { { "operation", test.operation }, { "payload", test.payload } });
        EXPECT_EQ(reply.outcome, Outcome::Rejected);
        EXPECT_EQ(reply.json, test.expected);
    }
    EXPECT_EQ(harness.invocations().size(), 3u) << "only the last question reached the worker";
}

TEST(MaintenanceCommands, the_port_listing_answers_with_an_array_or_the_enumerators_failure)
{
    Harness harness;
    // No robot is attached here: the listing is empty, unless this machine has no udev to ask.
    auto reply = harness.call("desktop_maintenance_list_ports");
    if (reply.outcome == Outcome::Resolved)
        EXPECT_EQ(json::parse(reply.json), json::array());
    else
        EXPECT_THAT(json::parse(reply.json).get<std::string>(), ::testing::StartsWith("枚举 Linux 串口失败："));
}

}
}
