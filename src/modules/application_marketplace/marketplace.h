#pragma once
// The official application catalogue for the page: asked of the distribution sidecar, kept as the store's
// marketplace.json after every good refresh, and served from that cache with a warning when a refresh fails.
// The store's install asks the cache whether a space and commit are official.

#include "modules/distribution/paths.h"
#include "modules/distribution/records.h"
#include "modules/distribution/sidecar.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::application_marketplace {

using distribution::ApplicationStorePaths;
using distribution::DistributionSidecar;
using distribution::OfficialMarketplaceSnapshot;

// The result of "application_marketplace_refresh": {catalogCommit, applications, fromCache, warning?,
// warningCode?, httpStatus}.
struct ApplicationMarketplaceView {
    std::string catalog_commit;
    std::vector<distribution::MarketplaceApplication> applications;
    bool from_cache { false };
    std::optional<std::string> warning;
    std::optional<std::string> warning_code;
    std::optional<std::uint16_t> http_status;
};
void to_json(shared::json::OrderedJson&, ApplicationMarketplaceView const&);

// The command's error: {httpStatus, code, message}.
struct ApplicationMarketplaceCommandError {
    std::optional<std::uint16_t> http_status;
    std::string code;
    std::string message;

    bool operator==(ApplicationMarketplaceCommandError const&) const = default;
};
void to_json(shared::json::OrderedJson&, ApplicationMarketplaceCommandError const&);

ApplicationMarketplaceCommandError command_error(std::string code, std::string message);

template<typename T>
using MarketplaceResult = ErrorOr<T, ApplicationMarketplaceCommandError>;

// Largest marketplace.json the reader accepts.
inline constexpr std::uintmax_t kCacheLimit = 8 * 1024 * 1024;

// The code reported for a failed refresh: the six codes the page knows, else "marketplace_refresh_failed".
std::string diagnostic_code(std::string_view code);

// The validated cached catalogue. Errors (code, message): "marketplace_cache_missing" / "marketplace_cache_invalid"
// with "应用广场缓存不可用", or the validator's own error.
ErrorOr<OfficialMarketplaceSnapshot> read_application_marketplace_cache(ApplicationStorePaths const&);

// The fresh catalogue (written to the cache first), else the cache with a warning, else the refresh's error.
MarketplaceResult<ApplicationMarketplaceView> refresh_application_marketplace(ApplicationStorePaths const&, DistributionSidecar const&);

// The refresh from the application data directory and the located sidecar; the sidecar run is bounded by
// `timeout` (distribution::kMarketplaceTimeout unless a test says otherwise).
MarketplaceResult<ApplicationMarketplaceView> refresh_task(std::filesystem::path const& app_data_dir, std::filesystem::path const& sidecar,
    std::chrono::nanoseconds timeout = distribution::kMarketplaceTimeout);

// True when the cached catalogue lists this space at this commit (byte for byte); false when the cache is unusable.
bool application_install_is_official(ApplicationStorePaths const&, std::string_view space_id, std::string_view commit);

// The body of "application_marketplace_refresh".
shared::async::Task<MarketplaceResult<ApplicationMarketplaceView>> application_marketplace_refresh(shell::AppHandle&);

}
