#pragma once
// The system's store of secrets: generic passwords addressed by (service, account). On Linux the back end is
// the Secret Service (libsecret); tests use the in-memory fake. There is never a plaintext fallback: without a
// Secret Service every operation fails with `kUnavailable`.
//
// Errors carry one of two codes: `kUnavailable` when the store cannot be reached at all, `kFailed` for any
// other refusal (a locked collection that stays locked, a value that is not UTF-8, a refused write). A missing
// item is no error: `get` answers nothing and `remove` succeeds.

#include "shared/error.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform::keychain {

inline constexpr std::string_view kUnavailable = "keychain_unavailable";
inline constexpr std::string_view kFailed = "keychain_failed";

class Keychain {
public:
    virtual ~Keychain() = default;

    // Reaches the store without touching any item; fails with kUnavailable when there is none.
    virtual ErrorOr<void> open() = 0;
    // The secret, or nothing when no item exists.
    virtual ErrorOr<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
    // Creates or replaces the item.
    virtual ErrorOr<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Deletes the item; an absent item counts as deleted.
    virtual ErrorOr<void> remove(std::string_view service, std::string_view account) = 0;
};

// The keychain the program uses: the Secret Service, unless install() put another in its place.
std::shared_ptr<Keychain> installed();
// Replaces the program's keychain (tests); null restores the Secret Service.
void install(std::shared_ptr<Keychain>);

}
