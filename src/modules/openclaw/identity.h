#pragma once
// The desktop's own Ed25519 device identity for the gateway: one file, <state>/kestrin-desktop/identity/device.json,
// read strictly, repaired when only the device id is off, replaced by a new key pair when unusable. The file is
// only ever written whole through a 0600 temporary file and a rename, so the private key is never on disk
// under a wider mode and a crash never leaves half a file.

#include "modules/openclaw/discovery.h"
#include "shared/crypto.h"
#include "shared/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrin::modules::openclaw {

struct DeviceIdentity {
    std::string device_id; // 64 lower-case hexadecimal digits of SHA-256 over the public key
    shared::crypto::Ed25519PublicKey public_key {};
    shared::crypto::Ed25519Seed seed {};

    DeviceIdentity() = default;
    DeviceIdentity(DeviceIdentity const&) = default;
    DeviceIdentity& operator=(DeviceIdentity const&) = default;
    ~DeviceIdentity();
};

struct StoredDeviceIdentity {
    std::uint8_t version { 1 };
    std::string device_id;
    std::string public_key_pem;
    std::string private_key_pem;
    std::uint64_t created_at_ms { 0 };
};

struct OpenClawChatDeviceIdentityStatus {
    std::string state_dir;
    std::string kestrin_state_dir;
    std::string identity_path;
    bool exists { false };
    std::optional<std::string> device_id;
    std::optional<std::uint64_t> created_at_ms;
};
void to_json(OrderedJson&, OpenClawChatDeviceIdentityStatus const&);

std::filesystem::path device_identity_path(GatewayHost const&);
ErrorOr<DeviceIdentity> device_identity_from_seed(shared::crypto::Ed25519Seed const&);
std::string encode_pem(std::string_view label, std::string_view der);
ErrorOr<std::string> decode_pem_body(std::string_view pem);
// The file's record: an object with all five keys, none repeated; other keys ignored.
ErrorOr<StoredDeviceIdentity> parse_stored_device_identity(std::string_view text);
ErrorOr<void> write_device_identity(std::filesystem::path const&, StoredDeviceIdentity const&);
ErrorOr<DeviceIdentity> create_device_identity(std::filesystem::path const&);
// The usable identity: read, repaired or newly created. Only write failures reach the caller.
ErrorOr<DeviceIdentity> load_or_create_device_identity(GatewayHost const&);
// Never fails and never writes.
OpenClawChatDeviceIdentityStatus device_identity_status(GatewayHost const&);
// The Ed25519 signature of `text` with the identity's key.
ErrorOr<shared::crypto::Ed25519Signature> sign_with_identity(DeviceIdentity const&, std::string_view text);

// The two page commands' bodies; they emit the identity debug lines.
ErrorOr<OpenClawChatDeviceIdentityStatus> prepare_device_identity(shell::AppHandle&, GatewayHost const&, bool force_recreate);

}
