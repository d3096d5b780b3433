#pragma once
// The Keychain on the freedesktop Secret Service (gnome-keyring, KeePassXC, ...) through libsecret. Items use the
// generic schema with the attributes "service" and "account" and are stored in the default collection. Calls
// block; run them on the blocking pool.

#include "platform/keychain/keychain.h"

namespace kestrin::platform::keychain {

class SecretServiceKeychain final : public Keychain {
public:
    ErrorOr<void> open() override;
    ErrorOr<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    ErrorOr<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
    ErrorOr<void> remove(std::string_view service, std::string_view account) override;
};

}
