#pragma once
// Installing the release the page chose: only the manifest of this build's region and of the requested
// version is accepted, every piece is checked against the sizes and digests of that manifest, the catalogue
// is validated against what was downloaded, and the pack replaces the installed one. One install runs at a
// time in the process; a second one waits for the first.

#include "app/expression_resources/installed.h"
#include "app/expression_resources/release.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kestrin::app::expression_resources {

inline constexpr std::uint64_t kMaxArchiveBytes = 32 * 1024 * 1024;
inline constexpr std::uint64_t kMaxMobileCatalogBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxGifTotalBytes = 64 * 1024 * 1024;

struct InstallRequest {
    std::string download_url;
    std::optional<std::string> fallback_download_url;
    std::string expected_version;
};

// ASCII letters and digits, "-", "_" and ".".
bool is_resource_id_char(unsigned char);

// Installs the release at `root` (the resource root, or the failure to name it) and answers with the pack
// read back from disk. Blocks; serialised with every other install of the process.
ErrorOr<DesktopExpressionResources> install_release(ReleaseSettings const&, ErrorOr<std::filesystem::path> const& root,
    InstallRequest const&);

}
