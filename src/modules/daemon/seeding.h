#pragma once
// The default Application's own configuration area in the application data directory: before the packaged
// runtime runs, its configuration templates are merged into the user's files (the user's values always win)
// and its example files are copied once; the runtime is then pointed at these places by environment variables.

#include "shared/error.h"
#include "shared/json.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::modules::daemon::service {

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// Creates the directory with its missing parents (mode 0777 less the umask); the system's error text when it
// cannot, also when a non-directory stands in its place.
ErrorOr<void> create_directory_tree(std::filesystem::path const&);

// Seeds D/kestrin-server-runtime from the runtime root R and returns the runtime's environment. Does nothing and
// returns an empty list unless R holds "default-application" or "kestrin-default-app". A user file is
// replaced through a temporary file, and only when its bytes change. The first failure ends the seeding; what
// was written before it stays.
ErrorOr<EnvironmentPairs> seed_default_application_config(std::filesystem::path const& runtime_root, std::filesystem::path const& data_dir);

// Adds to `target` every key of `defaults` it lacks, at any depth; only where both sides are objects.
void merge_json_defaults(shared::json::Json& target, shared::json::Json const& defaults);

// "读取配置失败 {}: {}" when the file cannot be read, "解析配置失败 {}: {}" when it is not one JSON value.
ErrorOr<shared::json::Json> read_json_file(std::filesystem::path const&);

// The pairs whose name is one of the eight server variables, exactly, in the given order; pairs that are not
// valid UTF-8 are skipped.
EnvironmentPairs inherited_server_environment(EnvironmentPairs const& environment);
// The same over the process's environment.
EnvironmentPairs inherited_server_environment();

}
