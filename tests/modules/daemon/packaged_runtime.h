#pragma once
// The fake kestrin-runtime of tests/fixtures/runtime laid out as a packaged runtime ships: the program, the
// application runtime, the distribution sidecar, the default Application and its configuration templates.

#include <filesystem>

namespace kestrin::modules::daemon::testing {

// Writes the packaged runtime into `directory` (<resource dir>/server/<platform> for the program to find it).
void write_packaged_runtime(std::filesystem::path const& directory);

}
