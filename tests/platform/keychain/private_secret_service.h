#pragma once
// A private Secret Service (gnome-keyring on a D-Bus session bus of its own) for tests labelled `keyring`.
// Register it as a global test environment before any test talks to the keychain: it points this process's
// DBUS_SESSION_BUS_ADDRESS at the private bus, and libsecret connects there on first use.

#include <gtest/gtest.h>
#include <string>

namespace kestrin::testing {

class PrivateSecretService final : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

private:
    std::string m_directory;
};

}
