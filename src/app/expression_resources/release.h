#pragma once
// Where expression packs are published, and how they are fetched: the release region's documents and
// download locations, the version text, an HTTP client whose redirects stay inside the region's download
// area, bounded and verified downloads, and the newest release for the page. Everything here blocks; the
// commands run it on the blocking pool.

#include "shared/error.h"
#include "shared/http.h"
#include "shared/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::app::expression_resources {

using shared::json::Json;
using shared::json::OrderedJson;

inline constexpr std::uint64_t kMaxJsonBytes = 1024 * 1024;
inline constexpr std::size_t kMaxVisitedUrls = 4;
inline constexpr std::chrono::seconds kRequestTimeout { 60 };

// The publication rules of one release region: "cn" (the maker's download server) or "global" (releases of
// a repository on a code-hosting service). Host names are bare names, reached over https on its default port.
struct ReleaseRegion {
    enum class Kind { Cn, Global };
    Kind kind { Kind::Cn };
    // Region cn.
    std::string download_host;
    // Region global.
    std::string api_host;
    std::string web_host;
    std::string raw_host;
    std::vector<std::string> asset_hosts;
    std::string organisation;
    std::string repository;

    static ReleaseRegion cn(std::string download_host);
    // The region this build serves, with the hosts it was configured with.
    static ReleaseRegion for_this_build();

    std::string pointer_url() const;
    std::string_view pointer_version_key() const;
    // "https://host/Lumivox/sd/v1.2.3" and the like, for a version text already checked.
    std::string download_base(std::string_view version) const;
    // Ends with "/".
    std::string gif_directory(std::string_view version) const;
    std::string_view asset_url_key() const;
    std::string_view gif_directory_key() const;
    std::string_view source() const;
    // Whether a redirect may go to `target` after `visited` URLs were requested.
    bool allows_redirect(shared::url::Url const& target, std::size_t visited) const;
};

// What the release functions work with; tests give their own region and client settings (CA file,
// connect-to entries).
struct ReleaseSettings {
    ReleaseRegion region;
    shared::http::ClientOptions client_options;

    static ReleaseSettings for_this_build();
};

// The settings the commands use: this build's, unless a test installed others.
ReleaseSettings release_settings();
class ScopedReleaseSettingsForTesting {
public:
    explicit ScopedReleaseSettingsForTesting(ReleaseSettings);
    ~ScopedReleaseSettingsForTesting();
    ScopedReleaseSettingsForTesting(ScopedReleaseSettingsForTesting const&) = delete;
    ScopedReleaseSettingsForTesting& operator=(ScopedReleaseSettingsForTesting const&) = delete;
};

// The value of a JSON integer without sign (built or parsed), else nothing.
std::optional<std::uint64_t> json_unsigned(Json const&);

// The download base of release `version` ("v" and three unsigned 32-bit decimal parts), or "资源版本号无效".
ErrorOr<std::string> version_base(std::string_view version, ReleaseRegion const&);

// The redirect rule of the region: https only, an allowed host (in region cn under /Lumivox/sd/), no port of
// its own, no user name or password, and at most four URLs visited before the hop.
shared::http::RedirectPolicy regional_redirect_policy(ReleaseRegion const&);

// `base` with the user agent, the 60-second limit for each whole request and the region's redirect rule.
ErrorOr<shared::http::Client> regional_client(ReleaseRegion const&, shared::http::ClientOptions base);

// The body of a GET, at most `largest_length` bytes. A declared length above the limit is refused before the
// body; a longer body stops the transfer ("资源超过下载大小限制"). HTTP failures are the client's texts; a refused
// redirect's text ends with "：资源重定向超出区域下载范围".
ErrorOr<std::string> download_limited(shared::http::Client const&, std::string const& url, std::uint64_t largest_length);

// One JSON value of at most 1 MiB.
ErrorOr<Json> fetch_json(shared::http::Client const&, std::string const& url);

// A download whose declared size (1 to `largest_length`) and lower-case SHA-256 come from a manifest or
// catalogue entry; missing values are JSON null.
ErrorOr<std::string> download_verified(shared::http::Client const&, std::string const& url, Json const& size,
    Json const& digest, std::uint64_t largest_length);

// Nothing when the entry's "url" (else its region key) is exactly `expected_url`; else "资源地址与发行区域或版本不匹配".
ErrorOr<void> region_asset_url(ReleaseRegion const&, Json const& entry, std::string_view expected_url);

struct DesktopExpressionResourceRelease {
    std::string version;
    std::string published_at;
    std::string download_url;
    std::optional<std::string> fallback_download_url;
    std::string source;
};
void to_json(OrderedJson&, DesktopExpressionResourceRelease const&);

// The newest release as the region's release pointer names it.
ErrorOr<DesktopExpressionResourceRelease> latest_release(ReleaseSettings const&);

}
