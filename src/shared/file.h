#pragma once
// Reading a whole file through a descriptor that is close-on-exec from its opening (std::ifstream opens without
// the flag, so a child started meanwhile would inherit the file).

#include "shared/error.h"

#include <filesystem>
#include <string>

namespace kestrin::shared::file {

// The file's bytes. The error's message is the system's text; errno still tells the cause (ENOENT: no file).
ErrorOr<std::string> read_whole(std::filesystem::path const& path);

}
