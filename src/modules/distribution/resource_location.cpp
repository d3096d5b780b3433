#include "modules/distribution/resource_location.h"

#include "shared/paths.h"
#include "shared/platform.h"
#include "shell/app_handle.h"

namespace kestrin::modules::distribution {

namespace fs = std::filesystem;
using shared::paths::regular_file_exists;

namespace {

// The shell's own project directory in a development checkout.
constexpr char kShellProjectDirectory[] = "src-desktop";

}

std::vector<fs::path> candidate_roots(fs::path const& app_root, std::optional<fs::path> const& resource_dir)
{
    auto const platform = fs::path("server") / shared::platform::kRuntimeDirectory;
    shared::paths::PathList roots;
    if (resource_dir) {
        shared::paths::push_unique_path(roots, *resource_dir / platform);
        shared::paths::push_unique_path(roots, *resource_dir / "resources" / platform);
    }
    shared::paths::push_unique_path(roots, app_root / kShellProjectDirectory / "resources" / platform);
    shared::paths::push_unique_path(roots, app_root / "resources" / platform);
    return roots;
}

ErrorOr<fs::path> locate_application_distribution(fs::path const& app_root, std::optional<fs::path> const& resource_dir)
{
    for (auto const& root : candidate_roots(app_root, resource_dir)) {
        if (regular_file_exists(root / "kestrin-distribution"))
            return root / "kestrin-distribution";
    }
    return Error::from_message("Application distribution sidecar is unavailable");
}

ErrorOr<fs::path> locate_application_distribution(shell::AppHandle const& app)
{
    auto resource_dir = app.resource_dir();
    return locate_application_distribution(shared::paths::app_root(), resource_dir ? std::optional(*resource_dir) : std::nullopt);
}

ErrorOr<StoreResources> locate_application_store_resources(fs::path const& app_root, std::optional<fs::path> const& resource_dir)
{
    for (auto const& root : candidate_roots(app_root, resource_dir)) {
        if (regular_file_exists(root / "app-runtime" / "runtime.json") && regular_file_exists(root / "kestrin-distribution"))
            return StoreResources { root, root / "app-runtime", root / "kestrin-distribution" };
    }
    return Error::from_message("packaged Application Runtime and distribution sidecar are unavailable");
}

}
