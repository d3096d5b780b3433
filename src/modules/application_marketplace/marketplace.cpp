#include "modules/application_marketplace/marketplace.h"

#include "modules/distribution/resource_location.h"
#include "shared/atomic.h"
#include "shared/blocking.h"
#include "shared/file.h"
#include "shared/log.h"
#include "shell/app_handle.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>

namespace kestrin::modules::application_marketplace {

namespace fs = std::filesystem;
using shared::json::OrderedJson;

namespace {

constexpr char kRefreshFailed[] = "获取最新的广场内容失败";
constexpr char kCacheUnavailable[] = "应用广场缓存不可用";

OrderedJson status_json(std::optional<std::uint16_t> status) { return status ? OrderedJson(*status) : OrderedJson(nullptr); }

Error cache_error(char const* code) { return Error::with_code(code, kCacheUnavailable); }

ApplicationMarketplaceView view_of(OfficialMarketplaceSnapshot snapshot)
{
    ApplicationMarketplaceView view;
    view.catalog_commit = std::move(snapshot.catalog_commit);
    view.applications = std::move(snapshot.applications);
    return view;
}

}

void to_json(OrderedJson& json, ApplicationMarketplaceView const& view)
{
    json = OrderedJson::object();
    json["catalogCommit"] = view.catalog_commit;
    json["applications"] = OrderedJson::array();
    for (auto const& entry : view.applications)
        json["applications"].push_back(OrderedJson(entry));
    json["fromCache"] = view.from_cache;
    if (view.warning)
        json["warning"] = *view.warning;
    if (view.warning_code)
        json["warningCode"] = *view.warning_code;
    json["httpStatus"] = status_json(view.http_status);
}

void to_json(OrderedJson& json, ApplicationMarketplaceCommandError const& error)
{
    json = OrderedJson::object();
    json["httpStatus"] = status_json(error.http_status);
    json["code"] = error.code;
    json["message"] = error.message;
}

ApplicationMarketplaceCommandError command_error(std::string code, std::string message)
{
    return { std::nullopt, std::move(code), std::move(message) };
}

std::string diagnostic_code(std::string_view code)
{
    static constexpr std::string_view kKept[] = { "rate_limited", "remote_error", "catalog_invalid", "distribution_timed_out",
        "distribution_process_failed", "distribution_output_invalid" };
    if (std::ranges::find(kKept, code) != std::end(kKept))
        return std::string(code);
    return "marketplace_refresh_failed";
}

ErrorOr<OfficialMarketplaceSnapshot> read_application_marketplace_cache(ApplicationStorePaths const& paths)
{
    auto const file = paths.marketplace_cache();
    struct stat entry;
    if (::lstat(file.c_str(), &entry) != 0)
        return cache_error(errno == ENOENT ? "marketplace_cache_missing" : "marketplace_cache_invalid");
    if (!S_ISREG(entry.st_mode) || static_cast<std::uintmax_t>(entry.st_size) > kCacheLimit)
        return cache_error("marketplace_cache_invalid");
    auto text = shared::file::read_whole(file);
    if (!text)
        return cache_error("marketplace_cache_invalid");
    // Read through the same strict reader as any record from disk: a repeated key fails.
    auto document = shared::json::parse(*text, shared::json::DuplicateKeys::Refuse);
    if (!document)
        return cache_error("marketplace_cache_invalid");
    auto snapshot = OfficialMarketplaceSnapshot::from_json(*document);
    if (!snapshot)
        return cache_error("marketplace_cache_invalid");
    auto validated = distribution::validate_marketplace_snapshot(std::move(*snapshot));
    if (!validated)
        return Error::with_code(validated.error().code, validated.error().message);
    return std::move(*validated);
}

MarketplaceResult<ApplicationMarketplaceView> refresh_application_marketplace(ApplicationStorePaths const& paths, DistributionSidecar const& sidecar)
{
    auto const start = std::chrono::steady_clock::now();
    // The sidecar operation validates what it read; nothing unvalidated reaches the cache.
    auto fresh = sidecar.marketplace();
    if (fresh) {
        if (!shared::atomic::write_json_atomic(paths.marketplace_cache(), OrderedJson(*fresh)))
            return command_error("marketplace_cache_write_failed", "应用广场缓存写入失败");
        return view_of(std::move(*fresh));
    }

    auto const& failure = fresh.error();
    auto code = diagnostic_code(failure.code);
    auto cache = read_application_marketplace_cache(paths);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    shared::log::info("application-marketplace",
        fmt::format("refresh_failed code={} http_status={} elapsed_ms={} cache_available={}", code,
            failure.http_status ? fmt::format("Some({})", *failure.http_status) : std::string("None"), elapsed, cache.has_value()));
    if (!cache)
        return ApplicationMarketplaceCommandError { failure.http_status, code, kRefreshFailed };
    auto view = view_of(std::move(*cache));
    view.from_cache = true;
    view.warning = kRefreshFailed;
    view.warning_code = code;
    view.http_status = failure.http_status;
    return view;
}

MarketplaceResult<ApplicationMarketplaceView> refresh_task(fs::path const& app_data_dir, fs::path const& sidecar_path, std::chrono::nanoseconds timeout)
{
    ApplicationStorePaths paths(app_data_dir);
    // A hung sidecar must not hang the page: past the time-out the run fails and the cache takes over.
    auto sidecar = DistributionSidecar::create(sidecar_path, timeout);
    if (!sidecar)
        return command_error("distribution_unavailable", "Application distribution service is unavailable");
    return refresh_application_marketplace(paths, *sidecar);
}

bool application_install_is_official(ApplicationStorePaths const& paths, std::string_view space_id, std::string_view commit)
{
    auto cache = read_application_marketplace_cache(paths);
    if (!cache)
        return false;
    return std::ranges::any_of(cache->applications, [&](auto const& entry) { return entry.space_id == space_id && entry.commit == commit; });
}

shared::async::Task<MarketplaceResult<ApplicationMarketplaceView>> application_marketplace_refresh(shell::AppHandle& app)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        co_return command_error("application_data_unavailable", "Application data directory is unavailable");
    auto sidecar = distribution::locate_application_distribution(app);
    if (!sidecar)
        co_return command_error("distribution_unavailable", "Application distribution service is unavailable");
    auto job = [data_dir = *data_dir, sidecar = *sidecar] { return refresh_task(data_dir, sidecar); };
    co_return co_await shared::async::spawn_blocking_or(std::move(job), command_error("marketplace_task_failed", kRefreshFailed));
}

}
