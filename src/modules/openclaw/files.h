#pragma once
// File helpers of the gateway chat's record files.

#include "shared/error.h"

#include <filesystem>
#include <string>

namespace kestrin::modules::openclaw {

// Whether the path's metadata can be read (following symbolic links).
bool metadata_readable(std::filesystem::path const&);
// The whole file as UTF-8 text; the error is the system's error text (or a note on invalid UTF-8).
ErrorOr<std::string> read_utf8_file(std::filesystem::path const&);
// Creates the directory and its missing ancestors; the error is the system's error text.
ErrorOr<void> create_directories(std::filesystem::path const&);
// Replaces `target` with `bytes` through a 0600 temporary file beside it and a rename, then flushes the directory.
ErrorOr<void> write_private_file(std::filesystem::path const& target, std::string_view bytes);

}
