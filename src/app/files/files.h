#pragma once
// The page's file commands: save a text as a JSON file, export a work package from the daemon's work-package
// cache, and pick a firmware, model or resource package. Each call shows one native dialog and does its file
// work in one job on the blocking pool. Saving never truncates the file being replaced: the new contents are
// written beside it and renamed over it, so a failed write leaves the old file whole; a file the user may not
// write is refused as a direct write would be.

#include "platform/dialogs/dialogs.h"
#include "shared/async.h"
#include "shared/env.h"
#include "shared/error.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::app::files {

using platform::dialogs::Dialogs;
using shared::async::Task;

// "lumivox-work-packages" in TMPDIR when TMPDIR is set and not empty, else in /tmp. The daemon fills it.
std::filesystem::path work_package_cache_dir(shared::env::Environment const&);

// The one filter offered for a maintenance package kind (compared exactly), or nothing for an unknown kind.
std::optional<platform::dialogs::FileFilter> maintenance_package_filter(std::string_view kind);

// true once written, false when the dialog was cancelled.
Task<ErrorOr<bool>> save_text_file(std::shared_ptr<Dialogs>, std::string default_file_name, std::string contents);

// Copies a ZIP of the cache (which must belong to this user and be writable by nobody else) to a chosen place;
// true once copied, false when the dialog was cancelled.
Task<ErrorOr<bool>> save_work_package(std::shared_ptr<Dialogs>, std::filesystem::path cache_dir,
    std::string source_path, std::string default_file_name);

// The chosen file's path as text (invalid UTF-8 replaced), or nothing when the dialog was cancelled.
Task<ErrorOr<std::optional<std::string>>> pick_maintenance_package(std::shared_ptr<Dialogs>, std::string kind);

}
