#pragma once
// Maintenance jobs: the page's start request, the process-wide job registry, and the claim of device targets
// and of the firmware lease.
//
// A start checks the request, takes the firmware lease for serial jobs, claims the job's targets (a serial port,
// the Himax vision port, or an SD card reader's volume), records a "queued" job and hands it to an executor,
// which runs the maintenance worker (see runner.h). The worker then replaces the record with whole records that
// `record_job_update` merges in, and the page polls the registry. Records stay in memory for the life of the
// process; only ESP32 firmware jobs are also written to <application data>/cn/firmware/jobs/<id>.json.

#include "modules/maintenance/firmware_commands.h"
#include "shared/error.h"
#include "shared/guarded.h"
#include "shared/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::maintenance::commands {

using shared::json::Json;
using shared::json::OrderedJson;
using maintenance::firmware_commands::FirmwareState;
using maintenance::firmware_commands::Lease;

// The page's start request. Read from an object with camelCase keys (unknown keys ignored) or from an array of
// at most 15 values in field order; absent or null values take the defaults below, and "kind" is required.
struct DesktopMaintenanceStartRequest {
    std::string kind;
    std::string package_path;
    std::string port;
    std::string vision_port;
    std::uint8_t slot_id { 4 };
    std::string transport { "serial" };
    std::string volume_id;
    std::string release_version;
    std::string release_asset;
    std::string release_region;
    bool include_stm32 { false };
    std::string stm32_release_version;
    std::string stm32_release_asset;
    Json composition;
    std::optional<Json> marketplace;
};

ErrorOr<DesktopMaintenanceStartRequest> read_start_request(Json const&);
// All 15 camelCase keys in field order; an absent marketplace is null.
OrderedJson start_request_json(DesktopMaintenanceStartRequest const&);

std::string_view default_transport();
// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();
// Whether "status" is exactly "queued" or "running"; false for anything that is not an object.
bool is_active_job(Json const& record);

struct Registry {
    // <application data>/cn/firmware/jobs, once a start has resolved the application data directory.
    std::optional<std::filesystem::path> jobs_directory;
    std::map<std::string, Json> jobs;
    // Target key ("serial:<PORT>" or "volume:<id>") → the id of the job that claimed it.
    std::map<std::string, std::string> targets;
};

// The managed state: one registry behind one lock, shared by the commands and every job's executor.
struct DesktopMaintenanceState {
    shared::Guarded<Registry> registry;
};

// What a job's executor receives.
struct JobLaunch {
    std::string id;
    std::string kind;
    // "install" or "install_work".
    std::string operation;
    DesktopMaintenanceStartRequest request;
    // The packaged resource directory, resolved when the job started (the executor never touches the shell).
    ErrorOr<std::filesystem::path> resource_dir;
    // Held until the executor ends; nothing for card-reader jobs.
    std::optional<Lease> lease;
};

using JobExecutor = std::move_only_function<void(std::shared_ptr<DesktopMaintenanceState>, JobLaunch)>;

// Runs `run_maintenance_job` on a new detached thread.
void run_on_detached_thread(std::shared_ptr<DesktopMaintenanceState>, JobLaunch);

// Claims the lease and the targets, records the queued job and hands it to `executor`; the new record, or the
// failure text.
ErrorOr<Json> start_job(shell::AppHandle&, std::shared_ptr<DesktopMaintenanceState>, DesktopMaintenanceStartRequest,
    std::string operation, std::string kind, JobExecutor executor = run_on_detached_thread);

// The two start commands: their validation, then `start_job`.
ErrorOr<Json> start(shell::AppHandle&, std::shared_ptr<DesktopMaintenanceState>, DesktopMaintenanceStartRequest,
    JobExecutor executor = run_on_detached_thread);
ErrorOr<Json> start_work(shell::AppHandle&, std::shared_ptr<DesktopMaintenanceState>, DesktopMaintenanceStartRequest,
    JobExecutor executor = run_on_detached_thread);

// Merges a record from the worker into the registry. Anything but an object is ignored; an update is dropped
// when the registry's lock is poisoned.
void record_job_update(DesktopMaintenanceState&, std::string const& id, Json record, std::string const& kind);
// Marks the job failed with `message`, appending "失败：<message>" to its logs.
void fail_job(DesktopMaintenanceState&, std::string const& id, std::string const& kind, std::string const& message);

// The polling side; a poisoned lock reads as an empty registry.
std::optional<Json> get_job(DesktopMaintenanceState&, std::string const& id);
// The active record with the largest creation key ("created_at_ms", 0 when missing or not a count).
std::optional<Json> get_active_job(DesktopMaintenanceState&);
// Every active record, by ascending creation key.
std::vector<Json> get_active_jobs(DesktopMaintenanceState&);

}
