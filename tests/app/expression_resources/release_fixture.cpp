#include "release_fixture.h"

#include "app/expression_resources/texts.h"

namespace kestrin::app::expression_resources::testing {

Release desktop_release(std::string const& version, PackBuilder const& pack, std::string archive_name)
{
    if (archive_name.empty())
        archive_name = "lumivo-desktop-resources-" + version + ".tar.gz";
    Release release { version, {}, {} };
    auto archive = make_archive(entries_of(pack.pack()));
    release.manifest = {
        { "version", version },
        { "desktop", { { "archive", { { "name", archive_name }, { "dez_url", release.base_url() + "/" + archive_name },
                                         { "size", archive.size() }, { "sha256", sha256_hex(archive) } } } } },
    };
    release.files["/" + archive_name] = std::move(archive);
    return release;
}

Release mobile_release(std::string const& version, PackBuilder pack)
{
    Release release { version, {}, {} };
    auto& expressions = pack.catalog()["expressions"];
    for (auto& expression : expressions) {
        auto const preview = expression["preview"].get<std::string>();
        auto file = pack.files().find(preview);
        if (file == pack.files().end())
            continue;
        expression["preview_size"] = file->second.size();
        if (preview.starts_with("gif/"))
            release.files["/mobile/gif/" + preview.substr(4)] = file->second;
    }
    auto catalog = pack.catalog_text();
    release.files["/mobile_catalog.json"] = catalog;
    release.manifest = {
        { "version", version },
        { "mobile",
            { { "catalog", { { "dez_url", release.base_url() + "/mobile_catalog.json" }, { "size", catalog.size() }, { "sha256", sha256_hex(catalog) } } },
                { "assets", { { "dez_base_url", release.base_url() + "/mobile/gif/" }, { "count", expressions.size() } } } } },
    };
    return release;
}

void add_routes(Json& routes, std::filesystem::path const& directory, Release const& release)
{
    auto const base_path = "/Lumivox/sd/" + release.version;
    routes[base_path + "/ota-manifest.json"] = { { "body", release.manifest.dump() } };
    std::size_t index = 0;
    for (auto const& [path, bytes] : release.files)
        routes[base_path + path] = file_route(directory, release.version + "-" + std::to_string(index++), bytes);
}

std::string gif_bytes(std::size_t length, char seed) { return "GIF89a" + bytes_of(length - 6, seed); }

}
