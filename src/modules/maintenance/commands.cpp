#include "modules/maintenance/commands.h"

#include "modules/maintenance/runner.h"
#include "shared/atomic.h"
#include "shared/ids.h"
#include "shared/log.h"
#include "shared/text.h"
#include "shared/thread.h"
#include "shell/app_handle.h"
#include "shell/arguments.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fmt/format.h>
#include <system_error>
#include <thread>

namespace kestrin::modules::maintenance::commands {

namespace {

namespace readers = shell::readers;
using shared::json::find_member;
using shared::json::member_or_null;
using shared::json::string_member;

constexpr std::size_t kRequestFields = 15;

// A field that may be missing or null, which reads as `fallback`.
template<typename Inner>
struct OrDefault {
    using Value = typename Inner::Value;
    static constexpr bool kOptional = true;
    Inner inner;
    Value fallback;

    ErrorOr<Value> read(Json const& value) const
    {
        if (value.is_null())
            return fallback;
        return inner.read(value);
    }
    std::string describe() const { return inner.describe() + "?"; }
};

template<typename Inner>
OrDefault<Inner> or_default(Inner inner, typename Inner::Value fallback = {})
{
    return { std::move(inner), std::move(fallback) };
}

struct U8 {
    using Value = std::uint8_t;
    ErrorOr<Value> read(Json const& value) const
    {
        auto number = readers::U64 {}.read(value);
        if (!number || *number > 0xff)
            return Error::from_message("expected an unsigned 8-bit integer, found " + readers::detail::found(value));
        return static_cast<Value>(*number);
    }
    std::string describe() const { return "u8"; }
};

auto const& request_reader()
{
    using Request = DesktopMaintenanceStartRequest;
    static auto const reader = readers::request<Request>("DesktopMaintenanceStartRequest", shell::UnknownKeys::Ignore,
        readers::field("kind", &Request::kind, readers::text()),
        readers::field("packagePath", &Request::package_path, or_default(readers::text())),
        readers::field("port", &Request::port, or_default(readers::text())),
        readers::field("visionPort", &Request::vision_port, or_default(readers::text())),
        readers::field("slotId", &Request::slot_id, or_default(U8 {}, std::uint8_t { 4 })),
        readers::field("transport", &Request::transport, or_default(readers::text(), std::string(default_transport()))),
        readers::field("volumeId", &Request::volume_id, or_default(readers::text())),
        readers::field("releaseVersion", &Request::release_version, or_default(readers::text())),
        readers::field("releaseAsset", &Request::release_asset, or_default(readers::text())),
        readers::field("releaseRegion", &Request::release_region, or_default(readers::text())),
        readers::field("includeStm32", &Request::include_stm32, or_default(readers::boolean())),
        readers::field("stm32ReleaseVersion", &Request::stm32_release_version, or_default(readers::text())),
        readers::field("stm32ReleaseAsset", &Request::stm32_release_asset, or_default(readers::text())),
        readers::field("composition", &Request::composition, or_default(readers::json())),
        readers::field("marketplace", &Request::marketplace, readers::optional(readers::json())));
    return reader;
}

constexpr std::string_view kUnsupportedKind = "桌面维护仅支持 ESP32 固件、STM32 底盘固件、HX 主固件、HX 芯片模型和 SD 官方资源。";
constexpr std::string_view kUnsupportedTransport = "不支持的桌面维护传输方式。";
constexpr std::string_view kSerialOnly = "固件与 HX 芯片模型只能通过设备串口烧录。";
constexpr std::string_view kBadSlot = "HX 芯片模型槽位仅支持 1 到 4。";
constexpr std::string_view kNoVolume = "请先选择 SD 读卡器。";
constexpr std::string_view kNoPort = "请先选择设备串口。";
constexpr std::string_view kNoVisionPort = "未检测到配对的 Himax 视觉串口 (A 口)。";
constexpr std::string_view kSamePorts = "ESP32 控制口与 Himax 视觉口不能相同。";
constexpr std::string_view kRegistryPoisoned = "桌面维护任务状态锁已损坏。";
constexpr std::string_view kTargetBusy = "另一个桌面烧录或格式化任务仍在进行中。";

Error failure(std::string_view text) { return Error::from_message(std::string(text)); }

bool is_himax(std::string_view kind) { return kind == "himax_firmware" || kind == "himax_model"; }

bool is_supported_transport(std::string_view transport) { return transport == "serial" || transport == "card_reader"; }

std::string ascii_upper(std::string_view text)
{
    std::string upper(text);
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c); });
    return upper;
}

ErrorOr<std::vector<std::string>> target_keys(DesktopMaintenanceStartRequest const& request, std::string_view kind)
{
    if (request.transport == "card_reader") {
        auto volume = shared::text::trim(request.volume_id);
        if (volume.empty())
            return failure(kNoVolume);
        return std::vector { "volume:" + std::string(volume) };
    }
    auto port = ascii_upper(shared::text::trim(request.port));
    if (port.empty())
        return failure(kNoPort);
    std::vector keys { "serial:" + port };
    if (!is_himax(kind))
        return keys;
    auto vision_port = ascii_upper(shared::text::trim(request.vision_port));
    if (vision_port.empty())
        return failure(kNoVisionPort);
    if (vision_port == port)
        return failure(kSamePorts);
    keys.push_back("serial:" + vision_port);
    return keys;
}

Json queued_record(std::string const& id, std::string const& kind, DesktopMaintenanceStartRequest const& request)
{
    auto now = now_ms();
    auto const marketplace = request.marketplace.value_or(nullptr);
    return Json {
        { "id", id },
        { "kind", kind },
        { "port", request.port },
        { "vision_port", request.vision_port },
        { "package_path", request.package_path },
        { "transport", request.transport },
        { "volume_id", request.volume_id },
        { "source_type", request.release_version.empty() ? "local" : "release" },
        { "release_version", request.release_version },
        { "release_asset", request.release_asset },
        { "status", "queued" },
        { "phase", "queued" },
        { "progress", 0 },
        { "logs", Json::array() },
        { "error", nullptr },
        { "created_at_ms", now },
        { "updated_at_ms", now },
        { "marketplace", marketplace },
        { "robot_key", member_or_null(marketplace, "robot_key") },
        { "release", member_or_null(marketplace, "release") },
    };
}

std::uint64_t creation_key(Json const& record)
{
    auto const* found = find_member(record, "created_at_ms");
    if (!found || !found->is_number_integer())
        return 0;
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    auto value = found->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}

ErrorOr<DesktopMaintenanceStartRequest> read_start_request(Json const& value)
{
    if (!value.is_array())
        return request_reader().read(value);
    if (value.size() > kRequestFields)
        return Error::from_message(fmt::format("invalid length {}, expected struct DesktopMaintenanceStartRequest with at most {} elements",
            value.size(), kRequestFields));
    static constexpr std::array<char const*, kRequestFields> keys { "kind", "packagePath", "port", "visionPort", "slotId", "transport",
        "volumeId", "releaseVersion", "releaseAsset", "releaseRegion", "includeStm32", "stm32ReleaseVersion", "stm32ReleaseAsset",
        "composition", "marketplace" };
    Json fields = Json::object();
    for (std::size_t index = 0; index < value.size(); ++index)
        fields[keys[index]] = value[index];
    return request_reader().read(fields);
}

OrderedJson start_request_json(DesktopMaintenanceStartRequest const& request)
{
    OrderedJson out = OrderedJson::object();
    out["kind"] = request.kind;
    out["packagePath"] = request.package_path;
    out["port"] = request.port;
    out["visionPort"] = request.vision_port;
    out["slotId"] = request.slot_id;
    out["transport"] = request.transport;
    out["volumeId"] = request.volume_id;
    out["releaseVersion"] = request.release_version;
    out["releaseAsset"] = request.release_asset;
    out["releaseRegion"] = request.release_region;
    out["includeStm32"] = request.include_stm32;
    out["stm32ReleaseVersion"] = request.stm32_release_version;
    out["stm32ReleaseAsset"] = request.stm32_release_asset;
    out["composition"] = request.composition;
    out["marketplace"] = request.marketplace ? OrderedJson(*request.marketplace) : OrderedJson(nullptr);
    return out;
}

std::string_view default_transport() { return "serial"; }

std::uint64_t now_ms()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto count = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

bool is_active_job(Json const& record)
{
    auto status = string_member(record, "status");
    return status == "queued" || status == "running";
}

void run_on_detached_thread(std::shared_ptr<DesktopMaintenanceState> state, JobLaunch launch)
{
    auto const id = launch.id;
    auto const kind = launch.kind;
    auto shared_launch = std::make_shared<JobLaunch>(std::move(launch));
    auto started = shared::thread::start_detached(std::string(kLogTarget), "a maintenance job",
        [state, shared_launch] { run_maintenance_job(state, std::move(*shared_launch)); });
    // Without its thread the job would stay queued for ever, holding its targets.
    if (!started)
        fail_job(*state, id, kind, std::string("无法启动桌面维护执行器：") + started.error().message);
}

ErrorOr<Json> start_job(shell::AppHandle& app, std::shared_ptr<DesktopMaintenanceState> state, DesktopMaintenanceStartRequest request,
    std::string operation, std::string kind, JobExecutor executor)
{
    if (auto data_dir = app.app_data_dir()) {
        if (auto registry = state->registry.lock())
            (*registry)->jobs_directory = *data_dir / "cn" / "firmware" / "jobs";
    }

    // Taken before the registry is locked: the two locks are never held together.
    std::optional<Lease> lease;
    if (request.transport == "serial") {
        auto firmware = app.try_state<FirmwareState>();
        if (!firmware)
            return failure("Firmware state unavailable");
        auto taken = TRY(firmware->begin(kind == "firmware" || kind == "stm32_firmware" ? "flash" : "maintenance"));
        if (taken)
            lease.emplace(std::move(*taken));
    }

    auto keys = TRY(target_keys(request, kind));
    auto record = TRY([&]() -> ErrorOr<Json> {
        auto registry = state->registry.lock();
        if (!registry)
            return failure(kRegistryPoisoned);
        for (auto const& key : keys) {
            auto claim = (*registry)->targets.find(key);
            if (claim == (*registry)->targets.end())
                continue;
            auto holder = (*registry)->jobs.find(claim->second);
            if (holder != (*registry)->jobs.end() && is_active_job(holder->second))
                return failure(kTargetBusy);
        }
        auto id = shared::ids::uuid_v4_simple();
        auto record = queued_record(id, kind, request);
        (*registry)->jobs[id] = record;
        for (auto const& key : keys)
            (*registry)->targets[key] = id;
        return record;
    }());

    executor(std::move(state), JobLaunch {
        .id = record["id"].get<std::string>(),
        .kind = std::move(kind),
        .operation = std::move(operation),
        .request = std::move(request),
        .resource_dir = app.resource_dir(),
        .lease = std::move(lease),
    });
    return record;
}

ErrorOr<Json> start(shell::AppHandle& app, std::shared_ptr<DesktopMaintenanceState> state, DesktopMaintenanceStartRequest request,
    JobExecutor executor)
{
    static constexpr std::array<std::string_view, 5> kinds { "firmware", "stm32_firmware", "himax_firmware", "himax_model", "sd_resources" };
    if (std::ranges::find(kinds, request.kind) == kinds.end())
        return failure(kUnsupportedKind);
    if (!is_supported_transport(request.transport))
        return failure(kUnsupportedTransport);
    if (request.kind != "sd_resources" && request.transport != "serial")
        return failure(kSerialOnly);
    if (request.kind == "himax_model" && (request.slot_id < 1 || request.slot_id > 4))
        return failure(kBadSlot);
    auto kind = request.kind;
    return start_job(app, std::move(state), std::move(request), "install", std::move(kind), std::move(executor));
}

ErrorOr<Json> start_work(shell::AppHandle& app, std::shared_ptr<DesktopMaintenanceState> state, DesktopMaintenanceStartRequest request,
    JobExecutor executor)
{
    request.kind = "work";
    if (!is_supported_transport(request.transport))
        return failure(kUnsupportedTransport);
    return start_job(app, std::move(state), std::move(request), "install_work", "work", std::move(executor));
}

void record_job_update(DesktopMaintenanceState& state, std::string const& id, Json record, std::string const& kind)
{
    if (!record.is_object())
        return;
    record["id"] = id;
    record["kind"] = kind;
    auto registry = state.registry.lock();
    if (!registry)
        return;
    auto stored = (*registry)->jobs.find(id);
    if (stored != (*registry)->jobs.end() && stored->second.is_object()) {
        for (auto const* key : { "marketplace", "robot_key", "release" }) {
            if (auto const* kept = find_member(stored->second, key))
                record[key] = *kept;
        }
    }
    if (kind == "firmware") {
        record["runtime_version_verified"] = false;
        if (member_or_null(record, "status") == "succeeded")
            record["evidence"] = "last_write";
        if (auto const& directory = (*registry)->jobs_directory) {
            auto written = shared::atomic::write_json_atomic(*directory / (id + ".json"), record);
            if (!written)
                shared::log::debug(kLogTarget, fmt::format("Cannot persist firmware task {}: {}", id, written.error().message));
        }
    }
    bool active = is_active_job(record);
    (*registry)->jobs[id] = std::move(record);
    if (!active)
        std::erase_if((*registry)->targets, [&](auto const& claim) { return claim.second == id; });
}

void fail_job(DesktopMaintenanceState& state, std::string const& id, std::string const& kind, std::string const& message)
{
    Json record = Json::object();
    if (auto registry = state.registry.lock()) {
        auto stored = (*registry)->jobs.find(id);
        if (stored != (*registry)->jobs.end() && stored->second.is_object())
            record = stored->second;
    }
    Json logs = Json::array();
    if (auto const* found = find_member(record, "logs"); found && found->is_array())
        logs = *found;
    logs.push_back("失败：" + message);
    record["status"] = "failed";
    record["phase"] = "failed";
    record["error"] = message;
    record["logs"] = std::move(logs);
    record["updated_at_ms"] = now_ms();
    record_job_update(state, id, std::move(record), kind);
}

std::optional<Json> get_job(DesktopMaintenanceState& state, std::string const& id)
{
    auto registry = state.registry.lock();
    if (!registry)
        return std::nullopt;
    auto found = (*registry)->jobs.find(id);
    if (found == (*registry)->jobs.end())
        return std::nullopt;
    return found->second;
}

std::optional<Json> get_active_job(DesktopMaintenanceState& state)
{
    auto active = get_active_jobs(state);
    if (active.empty())
        return std::nullopt;
    return std::move(active.back());
}

std::vector<Json> get_active_jobs(DesktopMaintenanceState& state)
{
    std::vector<Json> active;
    if (auto registry = state.registry.lock()) {
        for (auto const& [id, record] : (*registry)->jobs) {
            if (is_active_job(record))
                active.push_back(record);
        }
    }
    std::ranges::stable_sort(active, {}, creation_key);
    return active;
}

}
