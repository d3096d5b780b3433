#include "modules/maintenance/runner.h"

#include "desktop_region/desktop_region.h"
#include "shared/platform.h"
#include "shell/testing/fake_app.h"
#include "support/ignored_child_signals.h"
#include "support/test_support.h"

#include <cstring>
#include <fstream>

namespace kestrin::modules::maintenance::commands {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using kestrin::testing::TempDir;
using ::testing::HasSubstr;

fs::path platform_dir() { return fs::path("server") / shared::platform::kRuntimeDirectory; }

// A packaged resource directory holding the fake worker at `place` (below it), and a registry whose jobs the
// test runs on its own thread, as the executor thread would.
struct Harness {
    explicit Harness(std::optional<fs::path> place = platform_dir())
        : app(shell::testing::FakeApp::Options { .app_data_dir = scratch / "data", .resource_dir = resources() })
    {
        app.manage(firmware);
        if (place) {
            fs::create_directories(resources() / *place);
            fs::copy_file(kestrin::testing::fixtures_dir() / "kestrin-maintenance", resources() / *place / "kestrin-maintenance");
            worker_dir = resources() / *place;
        }
    }

    fs::path resources() const { return scratch / "resources"; }

    // Starts a job and runs its worker to the end; the job's record afterwards.
    Json run(Json const& request, bool work = false)
    {
        std::optional<JobLaunch> launch;
        auto executor = [&](std::shared_ptr<DesktopMaintenanceState>, JobLaunch started) { launch.emplace(std::move(started)); };
        auto parsed = MUST(read_start_request(request));
        auto record = work ? start_work(app, state, std::move(parsed), executor) : start(app, state, std::move(parsed), executor);
        EXPECT_THAT(record, IsOk());
        if (!record || !launch)
            return nullptr;
        run_maintenance_job(state, std::move(*launch));
        return *get_job(*state, (*record)["id"].get<std::string>());
    }

    // What the worker received, one entry per run.
    std::vector<Json> invocations() const
    {
        std::vector<Json> runs;
        std::ifstream log(worker_dir / "invocations.jsonl");
        for (std::string line; std::getline(log, line);)
            runs.push_back(Json::parse(line));
        return runs;
    }

    TempDir scratch;
    shell::testing::FakeApp app;
    fs::path worker_dir;
    std::shared_ptr<FirmwareState> firmware = std::make_shared<FirmwareState>();
    std::shared_ptr<DesktopMaintenanceState> state = std::make_shared<DesktopMaintenanceState>();
};

Json serial_job(std::string scenario)
{
    return { { "kind", "firmware" }, { "port", "/dev/cu.wchusbserial5A7B0012343" }, { "packagePath", std::move(scenario) } };
}

TEST(MaintenanceRunner, the_workers_ending_decides_the_verdict)
{
    struct Case {
        char const* scenario;
        char const* status;
        std::string error;
    } const cases[] = {
        { "succeed", "succeeded", "" },
        { "succeed-exit3", "failed", "cable unplugged" },
        { "error-exit1", "failed", "设备无响应" },
        { "errors-cleared", "failed", "stderr says why" },
        { "silent", "failed", "维护执行器异常退出：exit code 0" },
        { "signal", "failed", "维护执行器异常退出：signal 9" },
        // Lines that are not JSON objects or not UTF-8 are skipped.
        { "noisy", "succeeded", "" },
        // A report past the line cap is dropped, and a dropped report leaves the outcome unknown: never a success.
        { "overlong", "failed", "维护执行器异常退出：exit code 0, a report over 33554432 bytes was dropped" },
        { "loud-stderr", "failed", std::string(kWorkerStderrCap, 'e') },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.scenario);
        Harness harness;
        auto record = harness.run(serial_job(test.scenario));
        EXPECT_EQ(record["status"], test.status);
        if (test.error.empty()) {
            EXPECT_EQ(record["error"], nullptr);
            EXPECT_EQ(record["logs"], (Json { "worker says succeeded" }));
            EXPECT_EQ(record["evidence"], "last_write");
        } else {
            EXPECT_EQ(record["error"], test.error);
            ASSERT_TRUE(record["logs"].is_array());
            EXPECT_EQ(record["logs"].back(), "失败：" + test.error);
        }
        EXPECT_EQ(harness.firmware->holder(), std::nullopt) << "the lease goes with the executor";
        EXPECT_TRUE(get_active_jobs(*harness.state).empty());
    }
}

TEST(MaintenanceRunner, a_worker_whose_exit_status_was_taken_fails_the_job_with_the_wait_failure)
{
    auto const expected = std::string("等待维护执行器失败：") + std::strerror(ECHILD);
    // "silent" ends with 0 and says nothing: the exit text would otherwise be the failure; a report and standard
    // error still come first.
    struct Case {
        char const* scenario;
        std::string error;
    } const cases[] = {
        { "silent", expected },
        { "succeed", expected },
        { "errors-cleared", "stderr says why" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.scenario);
        Harness harness;
        kestrin::testing::IgnoredChildSignals ignored;
        auto record = harness.run(serial_job(test.scenario));
        EXPECT_EQ(record["status"], "failed");
        EXPECT_EQ(record["error"], test.error);
    }
}

TEST(MaintenanceRunner, a_final_report_carrying_a_long_log_is_honoured)
{
    Harness harness;
    auto record = harness.run(serial_job("large-final"));
    EXPECT_EQ(record["status"], "succeeded");
    EXPECT_EQ(record["error"], nullptr);
    ASSERT_TRUE(record["logs"].is_array());
    EXPECT_EQ(record["logs"].size(), 12000u);
    EXPECT_GT(record.dump().size(), 1024u * 1024u) << "the report was larger than the old line cap";
}

TEST(MaintenanceRunner, the_failure_text_keeps_the_end_of_a_long_standard_error)
{
    Harness harness;
    auto record = harness.run(serial_job("long-stderr"));
    EXPECT_EQ(record["status"], "failed");
    ASSERT_TRUE(record["error"].is_string());
    auto const error = record["error"].get<std::string>();
    EXPECT_TRUE(error.ends_with("串口被其他程序占用")) << error.substr(error.size() > 200 ? error.size() - 200 : 0);
    EXPECT_LE(error.size(), kWorkerStderrCap);
    EXPECT_EQ(error.find("progress 0000"), std::string::npos) << "the start made room for the end";
}

TEST(MaintenanceRunner, the_worker_gets_every_option_verbatim_and_the_request_on_stdin)
{
    Harness harness;
    auto request = Json {
        { "kind", "himax_model" },
        { "packagePath", "succeed" },
        { "port", " /dev/cu.my port \"quoted\" $(touch pwned); touch pwned " },
        { "visionPort", "/dev/cu.'single'`echo x`" },
        { "slotId", 2 },
        { "releaseVersion", "" },
        { "releaseAsset", "a b.bin" },
        { "releaseRegion", "Cn" },
        { "composition", { { "layers", { 1, 2 } } } },
    };
    auto record = harness.run(request);
    EXPECT_EQ(record["status"], "succeeded");

    std::vector<std::string> const expected {
        "--operation", "install",
        "--kind", "himax_model",
        "--package-path", "succeed",
        "--port", " /dev/cu.my port \"quoted\" $(touch pwned); touch pwned ",
        "--vision-port", "/dev/cu.'single'`echo x`",
        "--slot-id", "2",
        "--transport", "serial",
        "--volume-id", "",
        "--release-version", "",
        "--release-asset", "a b.bin",
        "--release-region", std::string(desktop_region::build_region()),
    };
    EXPECT_EQ(record["argv"], expected);
    auto const written = shared::json::dump_compact(start_request_json(MUST(read_start_request(request))));
    EXPECT_EQ(record["stdin"], written) << "compact, without a final newline";
    EXPECT_FALSE(fs::exists(harness.scratch / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    auto work = harness.run(Json { { "kind", "firmware" }, { "packagePath", "succeed" }, { "transport", "card_reader" }, { "volumeId", "V" } }, true);
    EXPECT_EQ(work["argv"][1], "install_work");
    EXPECT_EQ(work["argv"][3], "work");
    EXPECT_EQ(work["kind"], "work");
}

TEST(MaintenanceRunner, a_release_of_another_region_is_refused_before_the_worker_starts)
{
    Harness harness;
    auto request = serial_job("succeed");
    request["releaseRegion"] = "global";
    auto record = harness.run(request);
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["error"], "无法启动桌面维护执行器：官方资源与桌面发行区域不符");
    EXPECT_TRUE(harness.invocations().empty());
    EXPECT_EQ(harness.firmware->holder(), std::nullopt);

    request["releaseRegion"] = " cn";
    EXPECT_EQ(harness.run(request)["error"], "无法启动桌面维护执行器：官方资源与桌面发行区域不符") << "not trimmed";
}

TEST(MaintenanceRunner, the_worker_is_looked_for_in_both_places)
{
    Harness fallback(fs::path("resources") / platform_dir());
    EXPECT_EQ(fallback.run(serial_job("succeed"))["status"], "succeeded");
    EXPECT_EQ(fallback.invocations().size(), 1u);

    Harness missing(std::nullopt);
    auto record = missing.run(serial_job("succeed"));
    auto const first = missing.resources() / platform_dir() / "kestrin-maintenance";
    auto const second = missing.resources() / "resources" / platform_dir() / "kestrin-maintenance";
    EXPECT_EQ(record["error"], "无法启动桌面维护执行器：Packaged Desktop maintenance worker is unavailable: " + first.string() + ", " + second.string());
    EXPECT_EQ(missing.firmware->holder(), std::nullopt);

    EXPECT_THAT(locate_maintenance_worker(Error::from_message("no resources")),
        ErrorMessage("Packaged Desktop resource directory is unavailable: no resources"));
}

TEST(MaintenanceQuery, answers_with_the_result_line_or_the_failure)
{
    Harness harness;
    auto const resources = ErrorOr<fs::path>(harness.resources());
    auto answer = worker_query(resources, "list_ports_2", Json { { "a", "本" } });
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(*answer, (Json { { "operation", "list_ports_2" }, { "payload", { { "a", "本" } } }, { "argv", { "--operation", "list_ports_2" } } }));
    EXPECT_EQ(harness.invocations().back()["stdin"], R"({"a":"本"})");

    struct Case {
        char const* scenario;
        char const* expected;
    } const cases[] = {
        { "error", "桌面维护执行器查询失败：查询被拒绝" },
        { "stderr-only", "桌面维护执行器查询失败：only stderr" },
        { "silent", "桌面维护执行器没有返回有效查询结果。" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.scenario);
        EXPECT_THAT(worker_query(resources, "status", Json { { "scenario", test.scenario } }), ErrorMessage(std::string(test.expected)));
    }

    {
        // Without the exit status, neither the result nor the error line can be taken.
        kestrin::testing::IgnoredChildSignals ignored;
        auto const lost = std::string("等待桌面维护执行器失败：") + std::strerror(ECHILD);
        EXPECT_THAT(worker_query(resources, "status", Json::object()), ErrorMessage(lost));
        EXPECT_THAT(worker_query(resources, "status", Json { { "scenario", "error" } }), ErrorMessage(lost));
    }

    Harness missing(std::nullopt);
    EXPECT_THAT(worker_query(missing.resources(), "status", nullptr), ErrorMessage(HasSubstr("Packaged Desktop maintenance worker is unavailable: ")));
}

TEST(MaintenanceQuery, operations_that_are_not_plain_queries_never_reach_the_worker)
{
    Harness harness;
    for (std::string operation : { "install", "install_work", "", "List", "list-releases", "list releases", "../x", "list_releases\n", "状态" }) {
        SCOPED_TRACE(operation);
        EXPECT_THAT(worker_query(harness.resources(), operation, Json::object()), ErrorMessage("不支持的桌面维护查询操作。"));
    }
    EXPECT_TRUE(harness.invocations().empty());
}

TEST(MaintenanceQuery, list_releases_always_asks_for_the_builds_region)
{
    auto const region = std::string(desktop_region::build_region());
    EXPECT_THAT(query_payload("list_releases", nullptr), IsOkAndHolds(Json { { "region", region } }));
    EXPECT_THAT(query_payload("list_releases", Json { { "region", "global" }, { "page", 2 } }),
        IsOkAndHolds(Json { { "region", region }, { "page", 2 } }));
    EXPECT_THAT(query_payload("status", Json { { "region", "global" } }), IsOkAndHolds(Json { { "region", "global" } }));
    EXPECT_THAT(query_payload("status", Json::array()), IsOkAndHolds(Json::array()));
    for (auto const& payload : { Json::array({ 1 }), Json("cn"), Json(3) })
        EXPECT_THAT(query_payload("list_releases", payload), ErrorMessage("桌面维护查询参数无效。"));
}

}
}
