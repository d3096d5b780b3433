#pragma once
// File helpers of the gateway chat's record files.

#include "shared/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kestrin::modules::openclaw {

// Whether the path's metadata can be read (following symbolic links).
bool metadata_readable(std::filesystem::path const&);
// The whole file as UTF-8 text; the error is the system's error text (or a note on invalid UTF-8).
ErrorOr<std::string> read_utf8_file(std::filesystem::path const&);
// Creates the directory and its missing ancestors; the error is the system's error text.
ErrorOr<void> create_directories(std::filesystem::path const&);
// Replaces `target` with `bytes` through a temporary file beside it and a rename, then flushes the directory;
// with `exact_mode` the file gets that mode. The error is the system's error text alone.
ErrorOr<void> write_record_file(std::filesystem::path const& target, std::string_view bytes, std::optional<mode_t> exact_mode = std::nullopt);

}
