#include "app/expression_resources/release.h"

#include "app/expression_resources/catalog.h"
#include "app/expression_resources/texts.h"
#include "config/build_settings.h"
#include "desktop_region/desktop_region.h"
#include "shared/text.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace kestrin::app::expression_resources {

namespace http = shared::http;

namespace {

constexpr std::string_view kCnReleasePath = "/Lumivox/sd/";

std::mutex g_settings_mutex;
std::optional<ReleaseSettings> g_settings_for_testing;

// One or more ASCII digits whose value fits 32 bits; leading zeros are allowed.
bool is_version_part(std::string_view part)
{
    if (part.empty())
        return false;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return false;
    }
    return true;
}

std::vector<std::string> split_hosts(std::string_view list)
{
    std::vector<std::string> hosts;
    for (auto host : shared::text::split(list, ',')) {
        if (!host.empty())
            hosts.emplace_back(host);
    }
    return hosts;
}

}

ReleaseRegion ReleaseRegion::cn(std::string download_host)
{
    ReleaseRegion region;
    region.kind = Kind::Cn;
    region.download_host = std::move(download_host);
    return region;
}

ReleaseRegion ReleaseRegion::for_this_build()
{
    if (desktop_region::build_region() == "cn")
        return cn(std::string(config::kExpressionCnDownloadHost));
    ReleaseRegion region;
    region.kind = Kind::Global;
    region.api_host = config::kExpressionGlobalApiHost;
    region.web_host = config::kExpressionGlobalWebHost;
    region.raw_host = config::kExpressionGlobalRawHost;
    region.asset_hosts = split_hosts(config::kExpressionGlobalAssetHosts);
    region.organisation = config::kExpressionGlobalOrganisation;
    region.repository = config::kExpressionGlobalRepository;
    return region;
}

std::string ReleaseRegion::pointer_url() const
{
    if (kind == Kind::Cn)
        return fmt::format("https://{}{}latest.json", download_host, kCnReleasePath);
    return fmt::format("https://{}/repos/{}/{}/releases/latest", api_host, organisation, repository);
}

std::string_view ReleaseRegion::pointer_version_key() const { return kind == Kind::Cn ? "version" : "tag_name"; }

std::string ReleaseRegion::download_base(std::string_view version) const
{
    if (kind == Kind::Cn)
        return fmt::format("https://{}{}{}", download_host, kCnReleasePath, version);
    return fmt::format("https://{}/{}/{}/releases/download/{}", web_host, organisation, repository, version);
}

std::string ReleaseRegion::gif_directory(std::string_view version) const
{
    if (kind == Kind::Cn)
        return download_base(version) + "/mobile/gif/";
    return fmt::format("https://{}/{}/{}/{}/official/mobile/gif/", raw_host, organisation, repository, version);
}

std::string_view ReleaseRegion::asset_url_key() const { return kind == Kind::Cn ? "dez_url" : "github_url"; }

std::string_view ReleaseRegion::gif_directory_key() const { return kind == Kind::Cn ? "dez_base_url" : "github_base_url"; }

std::string_view ReleaseRegion::source() const { return kind == Kind::Cn ? "dez" : "github"; }

bool ReleaseRegion::allows_redirect(shared::url::Url const& target, std::size_t visited) const
{
    auto const& host = target.host();
    if (!host)
        return false;
    if (kind == Kind::Cn) {
        if (*host != shared::text::ascii_lower(download_host) || !target.path().starts_with(kCnReleasePath))
            return false;
    } else {
        bool allowed = false;
        for (auto const& asset_host : asset_hosts)
            allowed = allowed || *host == shared::text::ascii_lower(asset_host);
        if (!allowed)
            return false;
    }
    return target.scheme() == "https" && !target.port() && target.username().empty() && target.password().empty()
        && visited <= kMaxVisitedUrls;
}

ReleaseSettings ReleaseSettings::for_this_build() { return { ReleaseRegion::for_this_build(), {} }; }

ReleaseSettings release_settings()
{
    std::lock_guard lock(g_settings_mutex);
    if (g_settings_for_testing)
        return *g_settings_for_testing;
    return ReleaseSettings::for_this_build();
}

ScopedReleaseSettingsForTesting::ScopedReleaseSettingsForTesting(ReleaseSettings settings)
{
    std::lock_guard lock(g_settings_mutex);
    g_settings_for_testing = std::move(settings);
}

ScopedReleaseSettingsForTesting::~ScopedReleaseSettingsForTesting()
{
    std::lock_guard lock(g_settings_mutex);
    g_settings_for_testing.reset();
}

std::optional<std::uint64_t> json_unsigned(Json const& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

ErrorOr<std::string> version_base(std::string_view version, ReleaseRegion const& region)
{
    if (!version.starts_with('v'))
        return failure(texts::kInvalidVersion);
    auto parts = shared::text::split(version.substr(1), '.');
    if (parts.size() != 3 || !std::all_of(parts.begin(), parts.end(), is_version_part))
        return failure(texts::kInvalidVersion);
    return region.download_base(version);
}

http::RedirectPolicy regional_redirect_policy(ReleaseRegion const& region)
{
    http::RedirectPolicy policy;
    policy.mode = http::RedirectMode::Follow;
    policy.max_redirects = kMaxVisitedUrls;
    policy.allow = [region](shared::url::Url const& target, std::size_t visited) { return region.allows_redirect(target, visited); };
    return policy;
}

ErrorOr<http::Client> regional_client(ReleaseRegion const& region, http::ClientOptions base)
{
    base.user_agent = std::string(texts::kUserAgent);
    base.timeout = kRequestTimeout;
    base.redirects = regional_redirect_policy(region);
    return http::Client::build(std::move(base));
}

ErrorOr<std::string> download_limited(http::Client const& client, std::string const& url, std::uint64_t largest_length)
{
    auto response = client.fetch({ .url = url }, largest_length);
    if (!response) {
        auto error = std::move(response).error();
        // The client's text says a redirect failed; the page also learns why.
        if (error.code == http::kRedirectError)
            error.message += fmt::format("：{}", texts::kRedirectOutsideRegion);
        return error;
    }
    TRY(http::check_status(*response));
    if (response->body_over_limit)
        return failure(texts::kDownloadTooLarge);
    return std::move(response->body);
}

ErrorOr<Json> fetch_json(http::Client const& client, std::string const& url)
{
    auto body = TRY(download_limited(client, url, kMaxJsonBytes));
    return shared::json::parse(body);
}

ErrorOr<std::string> download_verified(http::Client const& client, std::string const& url, Json const& size,
    Json const& digest, std::uint64_t largest_length)
{
    auto const expected_size = json_unsigned(size);
    if (!expected_size || *expected_size < 1 || *expected_size > largest_length)
        return failure(texts::kInvalidSize);
    auto bytes = TRY(download_limited(client, url, *expected_size));
    if (bytes.size() != *expected_size || !digest.is_string() || digest.get_ref<std::string const&>() != sha256_hex(bytes))
        return failure(texts::kSizeOrDigestMismatch);
    return bytes;
}

ErrorOr<void> region_asset_url(ReleaseRegion const& region, Json const& entry, std::string_view expected_url)
{
    if (!entry.is_object())
        return failure(texts::kAssetUrlMismatch);
    auto url = entry.find("url");
    if (url == entry.end())
        url = entry.find(region.asset_url_key());
    if (url == entry.end() || !url->is_string() || url->get_ref<std::string const&>() != expected_url)
        return failure(texts::kAssetUrlMismatch);
    return {};
}

void to_json(OrderedJson& json, DesktopExpressionResourceRelease const& release)
{
    json = {
        { "version", release.version },
        { "publishedAt", release.published_at },
        { "downloadUrl", release.download_url },
        { "fallbackDownloadUrl", release.fallback_download_url ? OrderedJson(*release.fallback_download_url) : OrderedJson(nullptr) },
        { "source", release.source },
    };
}

ErrorOr<DesktopExpressionResourceRelease> latest_release(ReleaseSettings const& settings)
{
    auto const& region = settings.region;
    auto client = TRY(regional_client(region, settings.client_options));
    auto pointer = TRY(fetch_json(client, region.pointer_url()));
    if (!pointer.is_object())
        return failure(texts::kPointerWithoutVersion);
    auto version = pointer.find(region.pointer_version_key());
    if (version == pointer.end() || !version->is_string())
        return failure(texts::kPointerWithoutVersion);
    auto base = TRY(version_base(version->get_ref<std::string const&>(), region));
    auto published_at = pointer.find("published_at");
    return DesktopExpressionResourceRelease {
        .version = version->get<std::string>(),
        .published_at = published_at != pointer.end() && published_at->is_string() ? published_at->get<std::string>() : std::string {},
        .download_url = fmt::format(fmt::runtime(texts::kManifestUrl), base),
        .fallback_download_url = std::nullopt,
        .source = std::string(region.source()),
    };
}

}
