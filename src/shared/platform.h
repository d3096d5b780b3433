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

// The path components of a native npm package built for this system: the operating system and processor as
// npm names them, the processor and the vendor-system part of the target triple.
inline constexpr std::string_view kNpmOperatingSystem = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kNpmArchitecture = "x64";
inline constexpr std::string_view kProcessor = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kNpmArchitecture = "arm64";
inline constexpr std::string_view kProcessor = "aarch64";
#endif
inline constexpr std::string_view kVendorSystem = "unknown-linux-musl";

}
