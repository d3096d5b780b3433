#include "modules/maintenance/commands.h"

#include "shared/log.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

namespace kestrin::modules::maintenance::commands {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::TempDir;
using ::testing::HasSubstr;

// A registry whose jobs are handed to the test instead of a worker.
struct Harness {
    Harness()
        : app(shell::testing::FakeApp::Options { .app_data_dir = scratch / "data", .resource_dir = scratch / "resources" })
    {
        app.manage(firmware);
    }

    JobExecutor executor()
    {
        return [this](std::shared_ptr<DesktopMaintenanceState>, JobLaunch launch) { launches.push_back(std::move(launch)); };
    }

    ErrorOr<Json> start(Json const& request) { return commands::start(app, state, MUST(read_start_request(request)), executor()); }
    ErrorOr<Json> start_work(Json const& request) { return commands::start_work(app, state, MUST(read_start_request(request)), executor()); }

    // The executor of the latest job ends: its lease goes.
    void end_latest_executor() { launches.back().lease.reset(); }

    fs::path jobs_directory() const { return scratch / "data" / "cn" / "firmware" / "jobs"; }

    TempDir scratch;
    shell::testing::FakeApp app;
    std::shared_ptr<FirmwareState> firmware = std::make_shared<FirmwareState>();
    std::shared_ptr<DesktopMaintenanceState> state = std::make_shared<DesktopMaintenanceState>();
    std::vector<JobLaunch> launches;
};

Json serial(std::string kind, std::string port = "/dev/cu.wchusbserial5A7B0012343")
{
    return { { "kind", std::move(kind) }, { "port", std::move(port) } };
}

Json card_reader(std::string volume)
{
    return { { "kind", "sd_resources" }, { "transport", "card_reader" }, { "volumeId", std::move(volume) } };
}

TEST(MaintenanceRequest, reads_objects_and_arrays_with_defaults)
{
    auto from_object = read_start_request({ { "kind", "himax_model" }, { "port", " /dev/x " }, { "unknown", 1 }, { "visionPort", nullptr } });
    ASSERT_THAT(from_object, IsOk());
    EXPECT_EQ(from_object->port, " /dev/x ");
    EXPECT_EQ(from_object->vision_port, "");
    EXPECT_EQ(from_object->slot_id, 4);
    EXPECT_EQ(from_object->transport, "serial");
    EXPECT_TRUE(from_object->composition.is_null());
    EXPECT_FALSE(from_object->marketplace);

    auto from_array = read_start_request(Json::array({ "firmware", "/pkg.zip", "/dev/p", "", 2, "card_reader" }));
    ASSERT_THAT(from_array, IsOk());
    EXPECT_EQ(from_array->package_path, "/pkg.zip");
    EXPECT_EQ(from_array->slot_id, 2);
    EXPECT_EQ(from_array->transport, "card_reader");
    EXPECT_EQ(from_array->release_region, "");

    // All fifteen, written back in the same order.
    auto full = Json::array({ "work", "p", "c", "v", 3, "serial", "vol", "1.0", "a.bin", "CN", true, "2.0", "s.bin",
        Json { { "z", 1 }, { "a", 2 } }, Json { { "robot_key", "rk" } } });
    auto request = read_start_request(full);
    ASSERT_THAT(request, IsOk());
    EXPECT_EQ(shared::json::dump_compact(start_request_json(*request)),
        R"({"kind":"work","packagePath":"p","port":"c","visionPort":"v","slotId":3,"transport":"serial","volumeId":"vol",)"
        R"("releaseVersion":"1.0","releaseAsset":"a.bin","releaseRegion":"CN","includeStm32":true,"stm32ReleaseVersion":"2.0",)"
        R"("stm32ReleaseAsset":"s.bin","composition":{"a":2,"z":1},"marketplace":{"robot_key":"rk"}})");
    EXPECT_EQ(start_request_json(MUST(read_start_request({ { "kind", "x" } })))["marketplace"], nullptr);
}

TEST(MaintenanceRequest, refuses_malformed_requests)
{
    auto sixteen = Json::array({ "firmware", "", "", "", 4, "serial", "", "", "", "", false, "", "", nullptr, nullptr, "extra" });
    struct Case {
        Json request;
        char const* detail;
    } const cases[] = {
        { sixteen, "invalid length 16" },
        { Json::array(), "missing field `kind`" },
        { Json { { "port", "/dev/x" } }, "missing field `kind`" },
        { Json { { "kind", "firmware" }, { "slotId", 256 } }, "slotId" },
        { Json { { "kind", "firmware" }, { "slotId", -1 } }, "slotId" },
        { Json { { "kind", "firmware" }, { "port", 5 } }, "port" },
        { Json { { "kind", "firmware" }, { "includeStm32", "yes" } }, "includeStm32" },
        { Json("firmware"), "expected an object" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.request.dump());
        EXPECT_THAT(read_start_request(test.request), ErrorMessage(HasSubstr(test.detail)));
    }
}

TEST(MaintenanceStart, validations_fail_in_order_and_leave_the_lease_free)
{
    auto const himax = [](Json request) {
        request["kind"] = "himax_firmware";
        request["port"] = "/dev/cu.wchusbserialAB3";
        return request;
    };
    enum class Command { Start, StartWork };
    struct Case {
        Command command;
        Json request;
        std::string_view expected;
    } const cases[] = {
        { Command::Start, Json { { "kind", "bogus" }, { "transport", "bogus" } }, "桌面维护仅支持 ESP32 固件、STM32 底盘固件、HX 主固件、HX 芯片模型和 SD 官方资源。" },
        { Command::Start, serial("Firmware"), "桌面维护仅支持 ESP32 固件、STM32 底盘固件、HX 主固件、HX 芯片模型和 SD 官方资源。" },
        { Command::Start, serial("work"), "桌面维护仅支持 ESP32 固件、STM32 底盘固件、HX 主固件、HX 芯片模型和 SD 官方资源。" },
        { Command::Start, Json { { "kind", "firmware" }, { "transport", "usb" }, { "slotId", 9 } }, "不支持的桌面维护传输方式。" },
        { Command::Start, Json { { "kind", "himax_model" }, { "transport", "card_reader" }, { "slotId", 9 } }, "固件与 HX 芯片模型只能通过设备串口烧录。" },
        { Command::Start, Json { { "kind", "himax_model" }, { "slotId", 0 } }, "HX 芯片模型槽位仅支持 1 到 4。" },
        { Command::Start, Json { { "kind", "himax_model" }, { "slotId", 5 } }, "HX 芯片模型槽位仅支持 1 到 4。" },
        { Command::Start, serial("firmware", " \t "), "请先选择设备串口。" },
        { Command::Start, card_reader("  "), "请先选择 SD 读卡器。" },
        { Command::Start, himax(Json { { "visionPort", " " } }), "未检测到配对的 Himax 视觉串口 (A 口)。" },
        { Command::Start, himax(Json { { "visionPort", " /DEV/CU.WCHUSBSERIALab3" } }), "ESP32 控制口与 Himax 视觉口不能相同。" },
        { Command::StartWork, Json { { "kind", "firmware" }, { "transport", "usb" } }, "不支持的桌面维护传输方式。" },
        { Command::StartWork, Json { { "kind", "firmware" } }, "请先选择设备串口。" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.request.dump());
        Harness harness;
        auto started = test.command == Command::Start ? harness.start(test.request) : harness.start_work(test.request);
        EXPECT_THAT(started, ErrorMessage(std::string(test.expected)));
        EXPECT_EQ(harness.firmware->holder(), std::nullopt);
        EXPECT_TRUE(harness.launches.empty());
        EXPECT_TRUE(get_active_jobs(*harness.state).empty());
    }
}

TEST(MaintenanceStart, a_start_records_the_queued_job_and_hands_it_over)
{
    Harness harness;
    auto request = serial("himax_model", "/dev/cu.a3");
    request["visionPort"] = "/dev/cu.a1";
    request["releaseVersion"] = "1.2.0";
    request["marketplace"] = { { "robot_key", "rk-1" }, { "release", { { "tag", "v1" } } }, { "other", true } };
    auto record = harness.start(request);
    ASSERT_THAT(record, IsOk());

    auto const& id = (*record)["id"].get_ref<std::string const&>();
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ((*record)["kind"], "himax_model");
    EXPECT_EQ((*record)["status"], "queued");
    EXPECT_EQ((*record)["phase"], "queued");
    EXPECT_EQ((*record)["progress"], 0);
    EXPECT_EQ((*record)["logs"], Json::array());
    EXPECT_EQ((*record)["error"], nullptr);
    EXPECT_EQ((*record)["port"], "/dev/cu.a3");
    EXPECT_EQ((*record)["vision_port"], "/dev/cu.a1");
    EXPECT_EQ((*record)["transport"], "serial");
    EXPECT_EQ((*record)["source_type"], "release");
    EXPECT_EQ((*record)["robot_key"], "rk-1");
    EXPECT_EQ((*record)["release"], (Json { { "tag", "v1" } }));
    EXPECT_EQ((*record)["marketplace"], request["marketplace"]);
    EXPECT_EQ((*record)["created_at_ms"], (*record)["updated_at_ms"]);
    EXPECT_GT((*record)["created_at_ms"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(get_job(*harness.state, id), *record);

    ASSERT_EQ(harness.launches.size(), 1u);
    auto const& launch = harness.launches.front();
    EXPECT_EQ(launch.id, id);
    EXPECT_EQ(launch.operation, "install");
    EXPECT_EQ(launch.request.slot_id, 4) << "a Himax model without a slot takes slot 4";
    EXPECT_TRUE(launch.lease);
    EXPECT_EQ(harness.firmware->holder(), "maintenance");
    EXPECT_FALSE(harness.firmware->is_flashing());

    auto work = harness.start_work(Json { { "kind", "firmware" }, { "transport", "card_reader" }, { "volumeId", "SD" },
        { "marketplace", "not an object" } });
    ASSERT_THAT(work, IsOk());
    EXPECT_EQ((*work)["kind"], "work");
    EXPECT_EQ((*work)["source_type"], "local");
    EXPECT_EQ((*work)["robot_key"], nullptr);
    EXPECT_EQ((*work)["release"], nullptr);
    EXPECT_EQ(harness.launches.back().operation, "install_work");
    EXPECT_EQ(harness.launches.back().kind, "work");
    EXPECT_FALSE(harness.launches.back().lease) << "card-reader jobs take no lease";
}

TEST(MaintenanceStart, the_lease_is_checked_before_the_targets)
{
    Harness harness;
    ASSERT_THAT(harness.start(serial("stm32_firmware")), IsOk());
    EXPECT_TRUE(harness.firmware->is_flashing());
    // An empty port would fail the target claim: the lease answers first.
    EXPECT_THAT(harness.start(serial("sd_resources", "")), ErrorMessage("Another firmware operation is running"));
    EXPECT_THAT(harness.start(serial("himax_firmware", "/dev/other")), ErrorMessage("Another firmware operation is running"));

    // Card readers need only their target, whoever holds the lease.
    EXPECT_THAT(harness.start(card_reader("VOL-1")), IsOk());
    EXPECT_THAT(harness.start(card_reader(" VOL-1 ")), ErrorMessage("另一个桌面烧录或格式化任务仍在进行中。"));
    EXPECT_THAT(harness.start(card_reader("vol-1")), IsOk()) << "volume ids keep their case";

    harness.launches.front().lease.reset();
    EXPECT_EQ(harness.firmware->holder(), std::nullopt);
}

TEST(MaintenanceStart, ports_differing_in_case_claim_one_target_until_the_job_ends)
{
    Harness harness;
    auto first = harness.start(serial("firmware", "/dev/cu.x3"));
    ASSERT_THAT(first, IsOk());
    harness.end_latest_executor();

    EXPECT_THAT(harness.start(serial("sd_resources", " /DEV/CU.X3\n")), ErrorMessage("另一个桌面烧录或格式化任务仍在进行中。"));
    EXPECT_EQ(harness.firmware->holder(), std::nullopt) << "the refused start gave its lease back";
    // The vision port of a Himax job is a target too.
    auto himax = serial("himax_firmware", "/dev/cu.y3");
    himax["visionPort"] = "/dev/CU.x3";
    EXPECT_THAT(harness.start(himax), ErrorMessage("另一个桌面烧录或格式化任务仍在进行中。"));

    auto const& id = (*first)["id"].get_ref<std::string const&>();
    record_job_update(*harness.state, id, Json { { "status", "succeeded" } }, "firmware");
    auto second = harness.start(serial("sd_resources", "/DEV/cu.X3"));
    ASSERT_THAT(second, IsOk());
    harness.end_latest_executor();
    auto registry = MUST(harness.state->registry.lock());
    EXPECT_EQ(registry->targets.at("serial:/DEV/CU.X3"), (*second)["id"].get<std::string>());
}

TEST(MaintenanceJobUpdate, merges_the_workers_records_by_the_rules)
{
    Harness harness;
    auto request = card_reader("SD1");
    request["marketplace"] = { { "robot_key", "rk" }, { "release", { { "v", 1 } } } };
    auto const id = MUST(harness.start(request))["id"].get<std::string>();
    auto const kept = *get_job(*harness.state, id);

    record_job_update(*harness.state, id, Json::array({ { { "status", "failed" } } }), "sd_resources");
    record_job_update(*harness.state, id, Json("failed"), "sd_resources");
    EXPECT_EQ(get_job(*harness.state, id), kept) << "only objects replace the record";

    record_job_update(*harness.state, id,
        Json { { "id", "other" }, { "kind", "firmware" }, { "status", "running" }, { "robot_key", "changed" }, { "release", nullptr },
            { "marketplace", "changed" }, { "worker_field", 7 } },
        "sd_resources");
    auto running = *get_job(*harness.state, id);
    EXPECT_EQ(running["id"], id);
    EXPECT_EQ(running["kind"], "sd_resources");
    EXPECT_EQ(running["robot_key"], "rk");
    EXPECT_EQ(running["release"], (Json { { "v", 1 } }));
    EXPECT_EQ(running["marketplace"], request["marketplace"]);
    EXPECT_EQ(running["worker_field"], 7);
    EXPECT_FALSE(running.contains("created_at_ms")) << "the worker's record replaces the old one";
    EXPECT_FALSE(running.contains("runtime_version_verified"));
    EXPECT_THAT(harness.start(card_reader("SD1")), ErrorMessage("另一个桌面烧录或格式化任务仍在进行中。"));

    // Without a status the job is over and its target is free.
    record_job_update(*harness.state, id, Json { { "phase", "done?" } }, "sd_resources");
    EXPECT_TRUE(get_active_jobs(*harness.state).empty());
    EXPECT_THAT(harness.start(card_reader("SD1")), IsOk());
}

TEST(MaintenanceJobUpdate, firmware_updates_write_the_job_file_but_the_queued_record_does_not)
{
    Harness harness;
    auto const id = MUST(harness.start(serial("firmware")))["id"].get<std::string>();
    auto const file = harness.jobs_directory() / (id + ".json");
    EXPECT_FALSE(fs::exists(file));

    record_job_update(*harness.state, id, Json { { "status", "running" }, { "progress", 40 } }, "firmware");
    auto running = *get_job(*harness.state, id);
    EXPECT_EQ(running["runtime_version_verified"], false);
    EXPECT_FALSE(running.contains("evidence"));
    EXPECT_EQ(Json::parse(kestrin::testing::read_file(file)), running);

    record_job_update(*harness.state, id, Json { { "status", "succeeded" }, { "runtime_version_verified", true } }, "firmware");
    auto succeeded = *get_job(*harness.state, id);
    EXPECT_EQ(succeeded["runtime_version_verified"], false);
    EXPECT_EQ(succeeded["evidence"], "last_write");
    auto const text = kestrin::testing::read_file(file);
    EXPECT_EQ(Json::parse(text), succeeded);
    EXPECT_EQ(text, shared::json::dump_pretty(succeeded));

    // Other kinds are kept in memory only.
    harness.end_latest_executor();
    auto const stm32 = MUST(harness.start(serial("stm32_firmware", "/dev/other")))["id"].get<std::string>();
    record_job_update(*harness.state, stm32, Json { { "status", "succeeded" } }, "stm32_firmware");
    EXPECT_FALSE(fs::exists(harness.jobs_directory() / (stm32 + ".json")));
    EXPECT_FALSE(get_job(*harness.state, stm32)->contains("evidence"));
}

TEST(MaintenanceJobUpdate, a_job_file_that_cannot_be_written_is_a_warning_only)
{
    Harness harness;
    kestrin::testing::write_file(harness.scratch / "data" / "cn" / "firmware", "a file where the directory belongs");
    auto const id = MUST(harness.start(serial("firmware")))["id"].get<std::string>();

    std::vector<std::string> lines;
    {
        shared::log::CaptureForTesting capture([&](shared::log::Level, std::string_view line) { lines.emplace_back(line); });
        fail_job(*harness.state, id, "firmware", "boom");
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Cannot persist firmware task " + id + ": cannot create record directory: "));
    EXPECT_EQ((*get_job(*harness.state, id))["status"], "failed");
}

TEST(MaintenanceJobUpdate, a_failure_appends_to_the_logs_and_frees_the_targets)
{
    Harness harness;
    auto const id = MUST(harness.start(card_reader("SD2")))["id"].get<std::string>();
    record_job_update(*harness.state, id, Json { { "status", "running" }, { "logs", { "erasing" } }, { "updated_at_ms", 1 } }, "sd_resources");
    fail_job(*harness.state, id, "sd_resources", "卡已拔出");
    auto failed = *get_job(*harness.state, id);
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["phase"], "failed");
    EXPECT_EQ(failed["error"], "卡已拔出");
    EXPECT_EQ(failed["logs"], (Json { "erasing", "失败：卡已拔出" }));
    EXPECT_GT(failed["updated_at_ms"].get<std::uint64_t>(), 1u);
    EXPECT_THAT(harness.start(card_reader("SD2")), IsOk());

    // An unknown job starts from an empty record.
    fail_job(*harness.state, "unknown", "work", "gone");
    EXPECT_EQ((*get_job(*harness.state, "unknown"))["logs"], (Json { "失败：gone" }));
    EXPECT_EQ((*get_job(*harness.state, "unknown"))["kind"], "work");
}

TEST(MaintenanceRegistry, a_poisoned_registry_refuses_starts_and_reads_as_empty)
{
    Harness harness;
    auto const id = MUST(harness.start(card_reader("SD3")))["id"].get<std::string>();
    try {
        auto registry = MUST(harness.state->registry.lock());
        throw std::runtime_error("holder failed");
    } catch (std::runtime_error const&) {
    }
    EXPECT_THAT(harness.start(card_reader("SD4")), ErrorMessage("桌面维护任务状态锁已损坏。"));
    EXPECT_THAT(harness.start(serial("firmware")), ErrorMessage("桌面维护任务状态锁已损坏。"));
    EXPECT_EQ(harness.firmware->holder(), std::nullopt);
    EXPECT_EQ(get_job(*harness.state, id), std::nullopt);
    EXPECT_EQ(get_active_job(*harness.state), std::nullopt);
    EXPECT_TRUE(get_active_jobs(*harness.state).empty());
    fail_job(*harness.state, id, "sd_resources", "dropped");
}

}
}
