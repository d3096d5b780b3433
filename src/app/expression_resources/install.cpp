#include "app/expression_resources/install.h"

#include "app/expression_resources/archive.h"
#include "app/expression_resources/installation.h"
#include "app/expression_resources/texts.h"

#include <mutex>

namespace kestrin::app::expression_resources {

namespace {

// Two installs would share the staging and backup directories and could lose the previous pack. The whole
// install runs on the blocking pool, so a plain mutex there serialises them without holding up the runtime.
std::mutex g_install_mutex;

using shared::json::find_member;
using shared::json::member_or_null;

ErrorOr<UnpackedPack> download_desktop_pack(ReleaseRegion const& region, shared::http::Client const& client,
    std::string const& base, Json const& archive, std::string const& version)
{
    auto const* name = find_member(archive, "name");
    if (!name || !name->is_string())
        return failure(texts::kArchiveWithoutName);
    auto const& file_name = name->get_ref<std::string const&>();
    if (file_name != fmt::format(fmt::runtime(texts::kResourcesArchiveName), version)
        && file_name != fmt::format(fmt::runtime(texts::kPreviewsArchiveName), version))
        return failure(texts::kArchiveNameInvalid);
    auto const url = base + "/" + file_name;
    TRY(region_asset_url(region, archive, url));
    auto bytes = TRY(download_verified(client, url, member_or_null(archive, "size"), member_or_null(archive, "sha256"), kMaxArchiveBytes));
    auto pack = TRY(unpack_archive(bytes));
    if (pack.catalog.version != version)
        return failure(texts::kArchiveVersionMismatch);
    return pack;
}

ErrorOr<UnpackedPack> download_mobile_pack(ReleaseRegion const& region, shared::http::Client const& client,
    std::string const& base, Json const& manifest, std::string const& version)
{
    auto const& mobile = member_or_null(manifest, "mobile");
    auto const& entry = member_or_null(mobile, "catalog");
    auto const catalog_url = fmt::format(fmt::runtime(texts::kMobileCatalogUrl), base);
    TRY(region_asset_url(region, entry, catalog_url));
    auto catalog_bytes = TRY(download_verified(client, catalog_url, member_or_null(entry, "size"), member_or_null(entry, "sha256"),
        kMaxMobileCatalogBytes));
    auto raw = TRY(shared::json::parse(catalog_bytes));
    auto catalog = TRY(read_catalog(catalog_bytes));
    if (catalog.version != version || catalog.schema_version != 1 || catalog.format != texts::kMobileFormat)
        return failure(texts::kMobileCatalogInvalid);

    auto const gif_directory = region.gif_directory(version);
    auto const& assets = member_or_null(mobile, "assets");
    auto const* announced = find_member(assets, "base_url");
    if (!announced)
        announced = find_member(assets, region.gif_directory_key());
    auto const* count = find_member(assets, "count");
    if (!announced || !announced->is_string() || announced->get_ref<std::string const&>() != gif_directory || !count
        || json_unsigned(*count) != catalog.expressions.size())
        return failure(texts::kGifDirectoryOrCount);

    PackFiles files;
    files.emplace(texts::kCatalogFile, catalog_bytes);
    std::uint64_t total = 0;
    auto const& raw_expressions = member_or_null(raw, "expressions");
    for (std::size_t index = 0; index < catalog.expressions.size(); ++index) {
        auto const& preview = catalog.expressions[index].preview;
        if (!preview.starts_with("gif/"))
            return failure(texts::kGifPath);
        auto const file_name = std::string_view(preview).substr(4);
        if (!file_name.ends_with(".gif")
            || !std::all_of(file_name.begin(), file_name.end(), [](char c) { return is_resource_id_char(static_cast<unsigned char>(c)); }))
            return failure(texts::kGifFileName);
        auto const url = gif_directory + std::string(file_name);
        auto const& raw_expression = raw_expressions.is_array() && index < raw_expressions.size() ? raw_expressions[index] : Json();
        auto bytes = TRY(download_verified(client, url, member_or_null(raw_expression, "preview_size"),
            member_or_null(raw_expression, "preview_sha256"), std::min(kMaxPreviewBytes, kMaxGifTotalBytes - total)));
        if (bytes.size() < 6 || !(bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")))
            return failure(texts::kGifFile);
        total += bytes.size();
        files.insert_or_assign(preview, std::move(bytes));
    }
    TRY(validate_catalog(catalog, files));
    return UnpackedPack { std::move(catalog), std::move(files) };
}

}

bool is_resource_id_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

ErrorOr<DesktopExpressionResources> install_release(ReleaseSettings const& settings, ErrorOr<std::filesystem::path> const& root,
    InstallRequest const& request)
{
    std::lock_guard lock(g_install_mutex);
    auto const& region = settings.region;
    auto const& version = request.expected_version;
    auto base = TRY(version_base(version, region));
    if (request.download_url != fmt::format(fmt::runtime(texts::kManifestUrl), base) || request.fallback_download_url)
        return failure(texts::kRequestOutsideRelease);
    auto client = TRY(regional_client(region, settings.client_options));
    auto manifest = TRY(fetch_json(client, request.download_url));
    auto const* manifest_version = find_member(manifest, "version");
    if (!manifest_version || !manifest_version->is_string() || manifest_version->get_ref<std::string const&>() != version)
        return failure(texts::kManifestMismatch);

    auto const* archive = find_member(member_or_null(manifest, "desktop"), "archive");
    auto pack = archive ? TRY(download_desktop_pack(region, client, base, *archive, version))
                        : TRY(download_mobile_pack(region, client, base, manifest, version));

    auto installed_root = TRY(root);
    TRY(write_installation(installed_root, pack.catalog, pack.files));
    return load_installed(installed_root);
}

}
