#pragma once
// The table built from tests/fixtures/web_dist, and the files it was built from.

#include "support/test_support.h"
#include "web_assets/embedded.h"

#include <filesystem>
#include <map>
#include <string>

namespace kestrin::web_assets::testing {

inline std::filesystem::path fixture_dist() { return kestrin::testing::fixtures_dir() / "web_dist"; }

// Asset key → file content, read from the distribution directory.
inline std::map<std::string, std::string> fixture_files()
{
    std::map<std::string, std::string> files;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(fixture_dist())) {
        if (entry.is_regular_file())
            files["/" + entry.path().lexically_relative(fixture_dist()).generic_string()] = kestrin::testing::read_file(entry.path());
    }
    return files;
}

}
