#pragma once
// Where the packaged distribution sidecar and the store's packaged runtime are found: the first of the candidate
// directories (resource directory first, then the development fallbacks beside the executable) that holds them.

#include "shared/error.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::distribution {

// <resource>/server/<platform>, <resource>/resources/server/<platform> (only with a resource directory), then
// <app root>/src-desktop/resources/server/<platform> and <app root>/resources/server/<platform>; each once.
std::vector<std::filesystem::path> candidate_roots(std::filesystem::path const& app_root, std::optional<std::filesystem::path> const& resource_dir);

// <candidate>/kestrin-distribution of the first candidate where it is a file (links followed), else
// "Application distribution sidecar is unavailable".
ErrorOr<std::filesystem::path> locate_application_distribution(std::filesystem::path const& app_root,
    std::optional<std::filesystem::path> const& resource_dir);

// The same, from the running program's application root and the application's resource directory (left out
// when the shell cannot give one).
ErrorOr<std::filesystem::path> locate_application_distribution(shell::AppHandle const&);

struct StoreResources {
    std::filesystem::path resource_root;
    std::filesystem::path runtime_root; // <resource root>/app-runtime
    std::filesystem::path sidecar;
};

// The first candidate holding both app-runtime/runtime.json and kestrin-distribution, else
// "packaged Application Runtime and distribution sidecar are unavailable".
ErrorOr<StoreResources> locate_application_store_resources(std::filesystem::path const& app_root,
    std::optional<std::filesystem::path> const& resource_dir);

}
