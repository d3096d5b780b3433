#pragma once
// The page's account session per release region, kept in the keychain. The three operations run on the
// blocking pool under one process-wide lock; their failures are region::kInvalidRegion or
// secure_store::kUnavailable.

#include "shared/async.h"
#include "shared/error.h"

#include <optional>
#include <string>

namespace kestrin::modules::account {

// The stored session text, or nothing.
shared::async::Task<ErrorOr<std::optional<std::string>>> session_read(std::optional<std::string> region);
// Replaces the session with `value` under a fresh chunk prefix.
shared::async::Task<ErrorOr<void>> session_write(std::string value, std::optional<std::string> region);
// Removes the session; succeeds when none is stored.
shared::async::Task<ErrorOr<void>> session_remove(std::optional<std::string> region);

}
