#pragma once
// The keychain service that holds a release region's account session.

#include "shared/error.h"

#include <optional>
#include <string>

namespace kestrin::modules::account::region {

inline constexpr char kInvalidRegion[] = "Invalid account region";

// Absent or "GLOBAL": the global service; "CN": the same with ".cn" appended. Any other text (compared
// case-sensitively, so "cn" too) fails with kInvalidRegion.
ErrorOr<std::string> service(std::optional<std::string> const& region);

}
