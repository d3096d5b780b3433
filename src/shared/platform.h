#pragma once
// Names of the platform this build runs on, where texts and records report it.

#include <string_view>

namespace kestrin::shared::platform {

// The operating system as records name it ("macos" on the other desktop build).
inline constexpr std::string_view kName = "linux";

}
