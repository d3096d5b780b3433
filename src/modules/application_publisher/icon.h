#pragma once
// The application's icon as the catalogue will show it: the preview reads name, version, description and icon
// from the application directory's app.json; the import checks a chosen PNG, copies it into the directory under
// a content-derived name ("app-icon-<sha256>.png") and records it in app.json. Failures are bare codes the page
// translates: "icon_project_invalid", "icon_too_large", "icon_invalid_png", "icon_dimensions", "icon_save_failed".
// Everything here blocks; callers run it on the blocking pool.

#include "modules/application_publisher/state.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace kestrin::platform::dialogs {
class Dialogs;
}

namespace kestrin::modules::application_publisher::icon {

inline constexpr std::size_t kManifestLimit = 1024 * 1024;
inline constexpr std::size_t kIconLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kDecodeMemoryLimit = 32 * 1024 * 1024;
inline constexpr unsigned kMaxDimension = 2048;

struct IconPreview {
    std::string path; // the manifest's icon as written
    std::optional<std::string> data_url;
    std::string name;
    std::string version;
    std::string description;

    bool operator==(IconPreview const&) const = default;
};
// {"path", "dataUrl", "name", "version", "description"}.
void to_json(shared::json::OrderedJson&, IconPreview const&);

struct Project {
    std::filesystem::path directory; // canonical
    std::filesystem::path manifest_path;
    shared::json::OrderedJson manifest; // an object
};

// The file's bytes: "icon_project_invalid" when it cannot be opened or read, "icon_too_large" past `limit`.
ErrorOr<std::string> read_limited_file(std::filesystem::path const&, std::size_t limit);
// The canonical directory and its app.json (a regular entry inside it, not a link, at most 1 MiB, an object).
ErrorOr<Project> load_project(std::string const& directory);
// Writes the manifest through `temporary` (created exclusively, pretty, flushed) renamed over `manifest_path`;
// "icon_save_failed". The temporary file is the caller's to remove on failure.
ErrorOr<void> save_manifest(std::filesystem::path const& temporary, shared::json::OrderedJson const& manifest, std::filesystem::path const& manifest_path);
IconPreview build_preview(shared::json::OrderedJson const& manifest, std::optional<std::string> data_url);

// Passes a PNG whose first image decodes within the memory limit and measures 1 to 2048 pixels each way.
ErrorOr<void> check_png(std::string const& bytes);

// The preview; an unusable icon gives no data URL, never an error.
ErrorOr<IconPreview> read_preview(std::string const& directory);
// Imports the chosen PNG and answers the updated preview. A failure leaves app.json as it was.
ErrorOr<IconPreview> import_icon_file(std::string const& directory, std::filesystem::path const& chosen);

// The bodies of "application_publish_icon_preview" and "application_publish_choose_icon" (which holds the
// publisher's lease from before the dialog until the import ends; nothing when the dialog is dismissed).
shared::async::Task<ErrorOr<IconPreview>> application_publish_icon_preview(std::filesystem::path directory);
shared::async::Task<ErrorOr<std::optional<IconPreview>>> application_publish_choose_icon(std::shared_ptr<ApplicationPublisherState>,
    std::shared_ptr<platform::dialogs::Dialogs>, std::filesystem::path directory);

}
