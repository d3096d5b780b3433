#pragma once
// Names of the platform this build runs on, where texts and records report it.

#include <string_view>

namespace kestrin::shared::platform {

// The operating system as records name it ("macos" on the other desktop build).
inline constexpr std::string_view kName = "linux";

// The directory of the runtime's resources for this system and processor.
#if defined(__x86_64__)
inline constexpr std::string_view kRuntimeDirectory = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kRuntimeDirectory = "linux-aarch64";
#else
#error "no runtime directory name for this processor"
#endif

}
