#pragma once
// The build channel compiled into the program. A test build leaves out the update feed.

#include <string_view>

namespace kestrin::lib::commands {

inline constexpr std::string_view kBuildChannel = "release\n";

// True when `channel`, trimmed of Unicode white space, is exactly "test".
bool is_test_channel(std::string_view channel);

// is_test_channel(kBuildChannel); callable from any thread.
bool is_test_build();

}
