#pragma once
// The account session as keychain items of one service, replaced so that an interruption at any point leaves
// either the old or the new session readable.
//
// Items (keys): "session" holds the manifest "<prefix>:<count>" of the current chunk set; "<prefix>-<i>" holds
// chunk i (500 characters of the session text); "cleanup" lists manifests of chunk sets that may be stale, one
// per line, at most 2000 bytes. Every operation deletes the listed sets it can, so leftovers of an interrupted
// write disappear at the next read, write or remove. Every failure is kUnavailable.

#include "platform/keychain/keychain.h"
#include "shared/error.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::account::secure_store {

inline constexpr char kUnavailable[] = "Secure account storage unavailable";

inline constexpr std::size_t kMaxValueBytes = 131072;
inline constexpr std::size_t kChunkCharacters = 500;
inline constexpr std::size_t kMaxChunks = 263;
inline constexpr std::size_t kMaxCleanupBytes = 2000;

// Get, set and remove of the items of one service.
class Store {
public:
    virtual ~Store() = default;
    // Nothing when the item does not exist.
    virtual ErrorOr<std::optional<std::string>> get(std::string_view key) = 0;
    virtual ErrorOr<void> set(std::string_view key, std::string_view text) = 0;
    // An absent item counts as removed.
    virtual ErrorOr<void> remove(std::string_view key) = 0;
};

// The Store on a keychain service; every keychain failure becomes kUnavailable.
class NativeStore final : public Store {
public:
    NativeStore(std::shared_ptr<platform::keychain::Keychain>, std::string service);
    ErrorOr<std::optional<std::string>> get(std::string_view key) override;
    ErrorOr<void> set(std::string_view key, std::string_view text) override;
    ErrorOr<void> remove(std::string_view key) override;

private:
    std::shared_ptr<platform::keychain::Keychain> m_keychain;
    std::string m_service;
};

struct Manifest {
    std::string prefix;
    std::size_t count { 0 };

    // "<prefix>:<count>", the count without sign.
    std::string text() const;
};

// Valid: 1 to 40 characters of hexadecimal digits and "-", ":", then 1 to 263 in decimal (one leading "+"
// allowed, nothing else around it).
ErrorOr<Manifest> manifest(std::string_view text);
// Removes chunks 0 to count-1, going on after a failed removal; fails when any failed.
ErrorOr<void> cleanup(Store&, std::string_view prefix, std::size_t count);
// Adds the manifest to the cleanup list unless it is listed; fails without writing when the list would
// exceed kMaxCleanupBytes.
ErrorOr<void> track_cleanup(Store&, std::string_view manifest_text);
// Deletes every listed chunk set except the one with prefix `keep`; the sets whose deletion failed stay
// listed (and the call fails), a list left empty is removed. A line that is no manifest is dropped and logged.
ErrorOr<void> finish_cleanup(Store&, std::optional<std::string_view> keep);
// The stored session, or nothing.
ErrorOr<std::optional<std::string>> read(Store&);
// Stores `value` (1 to kMaxValueBytes bytes) under the chunk prefix `new_prefix`.
ErrorOr<void> write(Store&, std::string_view value, std::string_view new_prefix);
// Removes the session.
ErrorOr<void> clear(Store&);

}
