#pragma once
// Releases served by the test release server: a manifest and its files below the release's download base.

#include "pack_builder.h"
#include "release_server.h"

#include <map>
#include <string>

namespace kestrin::app::expression_resources::testing {

struct Release {
    std::string version;
    Json manifest;
    // Path below the download base ("/lumivo-desktop-resources-v1.0.0.tar.gz") → bytes.
    std::map<std::string, std::string> files;

    std::string base_url() const { return "https://dl.test/Lumivox/sd/" + version; }
    std::string manifest_url() const { return base_url() + "/ota-manifest.json"; }
};

// A desktop release of `pack` as one archive named `archive_name` (the resources name of the version when empty).
Release desktop_release(std::string const& version, PackBuilder const& pack, std::string archive_name = {});

// A mobile release: `pack` is a schema 1 catalogue whose previews are under gif/; each expression gets its
// "preview_size" and each GIF is served from the release's GIF directory.
Release mobile_release(std::string const& version, PackBuilder pack);

// Adds the routes of `release` to `routes`; large bodies are served from files in `directory`.
void add_routes(Json& routes, std::filesystem::path const& directory, Release const& release);

// A small GIF that differs per seed.
std::string gif_bytes(std::size_t length, char seed);

}
