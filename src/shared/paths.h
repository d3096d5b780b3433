#pragma once
// Where the program finds itself, its data and log directories, a private directory for temporary files, and
// the search path for the outside tools it starts. Nothing is cached: every call reads the environment and the
// file system anew. Each function takes a `Context` so tests can supply their own environment and home.

#include "shared/env.h"
#include "shared/error.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shared::paths {

using PathList = std::vector<std::filesystem::path>;

// The outside facts the path rules read.
struct Context {
    env::Environment const& environment;
    // The user's home directory; nothing when it cannot be determined.
    std::optional<std::filesystem::path> home;
};

// The process's environment and home: $HOME when set and not empty, else the account database's entry.
Context process_context();

// The directory that holds the running executable, not canonicalised; "." when it cannot be determined.
std::filesystem::path app_root();

// The variable's value taken as a path unchanged (an empty value gives an empty path); `app_root()` when the
// variable is unset or not valid UTF-8.
std::filesystem::path env_path_or_app_root(std::string_view variable, Context const& = process_context());

// The per-user and system tool directories that exist, in their fixed order, each once.
PathList tool_path_candidates(Context const& = process_context());

// The tool directories followed by the entries of PATH, each once, joined with ":". Nothing when the list is
// empty or an entry holds ":".
std::optional<std::string> augmented_path(Context const& = process_context());

// The path with every symbolic link, "." and ".." resolved; nothing when it does not exist or cannot be read.
std::optional<std::filesystem::path> canonical_or_none(std::filesystem::path const&);

// Whether the path names a regular file, links followed; false when it cannot be examined.
bool regular_file_exists(std::filesystem::path const&);

// Whether two paths name the same entry, compared component by component without touching the disk: repeated
// and trailing separators and inner "." components do not count, a leading "." does, and ".." is never resolved.
bool same_entry(std::filesystem::path const& left, std::filesystem::path const& right);

// Appends `path` unless the same entry (by `same_entry`) is already in `list`.
void push_unique_path(PathList& list, std::filesystem::path const& path);

// `push_unique_path` when `path` names an existing directory (following symbolic links); otherwise nothing.
void push_existing_dir(PathList& list, std::filesystem::path const& path);

// ${XDG_DATA_HOME:-~/.local/share}/<identifier>. Fails when neither an absolute XDG_DATA_HOME nor a home is known.
ErrorOr<std::filesystem::path> app_data_dir(std::string_view identifier, Context const& = process_context());

// ${XDG_STATE_HOME:-~/.local/state}/<identifier>/logs, with the same failure.
ErrorOr<std::filesystem::path> app_log_dir(std::string_view identifier, Context const& = process_context());

// A directory only this user can enter, for temporary and cancel files: $XDG_RUNTIME_DIR when it is such a
// directory, else "private" in the directory that `fallback_parent` gives (asked only then, and created with
// its parents), made with mode 0700. The fallback parent is the caller's own directory, one that other users
// cannot write to, so nobody can take the name first. Fails with the fallback's error, or when "private" is a
// symbolic link, not ours, or open to others.
ErrorOr<std::filesystem::path> private_temp_dir(std::function<ErrorOr<std::filesystem::path>()> const& fallback_parent,
    Context const& = process_context());

}
