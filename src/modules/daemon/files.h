#pragma once
// File-system checks shared by the runtime's discovery and its configuration seeding.

#include "shared/error.h"
#include "shared/file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrin::modules::daemon::files {

// Any kind of entry, a dangling link included.
inline bool exists_at_all(std::filesystem::path const& path)
{
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

// The whole file; the system's error text when it cannot be read.
inline ErrorOr<std::string> read_bytes(std::filesystem::path const& path)
{
    return shared::file::read_whole(path);
}

}
