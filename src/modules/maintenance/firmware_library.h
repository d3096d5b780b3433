#pragma once
// The local firmware library: <app data>/cn/firmware with packages/ (downloaded firmware, each a regular file
// named <64 lower-case hex digits of its SHA-256>.zip) and jobs/ (firmware job records, one JSON object per
// regular *.json file). Only regular files count; links and sub-directories are skipped, and a directory that
// is a link is refused. Blocking; run on the blocking pool.

#include "shared/error.h"
#include "shared/json.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace kestrin::modules::maintenance::firmware_library {

// The regular files directly inside `directory`, in listing order. A missing directory is an empty list; one
// that is not a directory gives "Invalid firmware directory"; other failures give the system's text.
ErrorOr<std::vector<std::filesystem::path>> list_directory(std::filesystem::path const& directory);

// The summaries {"id", "status", "updated_at_ms", "release"} of the finished jobs among the listed job files,
// newest first, at most 20. A file that is gone since the listing is skipped; any other read failure is the
// error, with the system's text. Files that are not JSON objects are skipped.
ErrorOr<shared::json::Json> job_history(std::vector<std::filesystem::path> const& files);

// Runs "local_packages" ({"hashes", "jobs": the 20 newest finished jobs}), "remove_download" (request "sha256";
// {"removed": true} or "Local package not found") or "clear_history" ({"cleared": n}, active jobs kept).
ErrorOr<shared::json::Json> execute(std::filesystem::path const& root, std::string_view action, shared::json::Json const& request);

}
