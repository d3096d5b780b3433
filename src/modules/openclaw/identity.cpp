#include "modules/openclaw/identity.h"

#include "modules/openclaw/files.h"
#include "shared/text.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace kestrin::modules::openclaw {

namespace {

constexpr unsigned char kPublicKeyPrefix[] = { 0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00 };
constexpr unsigned char kPrivateKeyPrefix[] = { 0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20 };

std::string_view as_text(unsigned char const* bytes, std::size_t size) { return { reinterpret_cast<char const*>(bytes), size }; }

template<std::size_t N>
std::string_view as_text(std::array<std::uint8_t, N> const& bytes) { return as_text(bytes.data(), N); }

// A string holding key material that is cleansed when it goes.
struct Secret {
    std::string bytes;
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string der_with_prefix(std::string_view prefix, std::string_view key)
{
    std::string der(prefix);
    der.append(key);
    return der;
}

ErrorOr<StoredDeviceIdentity> read_stored(Json const& object)
{
    if (!object.is_object())
        return Error::from_message("expected an object");
    for (auto key : { "version", "deviceId", "publicKeyPem", "privateKeyPem", "createdAtMs" }) {
        if (!object.contains(key))
            return Error::from_message(fmt::format("missing field `{}`", key));
    }
    auto const& version = object["version"];
    auto const& created = object["createdAtMs"];
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 255)
        return Error::from_message("invalid `version`");
    if (!created.is_number_unsigned())
        return Error::from_message("invalid `createdAtMs`");
    for (auto key : { "deviceId", "publicKeyPem", "privateKeyPem" }) {
        if (!object[key].is_string())
            return Error::from_message(fmt::format("invalid `{}`", key));
    }
    return StoredDeviceIdentity { static_cast<std::uint8_t>(version.get<std::uint64_t>()), object["deviceId"].get<std::string>(),
        object["publicKeyPem"].get<std::string>(), object["privateKeyPem"].get<std::string>(), created.get<std::uint64_t>() };
}

ErrorOr<StoredDeviceIdentity> read_stored_file(std::filesystem::path const& path)
{
    if (!metadata_readable(path))
        return Error::from_message("no identity file");
    auto text = TRY(read_utf8_file(path));
    return parse_stored_device_identity(text);
}

// The identity the record holds, when it is usable as it stands or after a device id repair.
std::optional<DeviceIdentity> usable_identity(StoredDeviceIdentity const& stored)
{
    if (stored.version != 1)
        return std::nullopt;
    auto private_der = decode_pem_body(stored.private_key_pem);
    if (!private_der)
        return std::nullopt;
    Secret der { std::move(*private_der) };
    if (der.bytes.size() != 48 || std::string_view(der.bytes).substr(0, 16) != as_text(kPrivateKeyPrefix, 16))
        return std::nullopt;
    shared::crypto::Ed25519Seed seed {};
    std::copy(der.bytes.begin() + 16, der.bytes.end(), seed.begin());
    auto identity = device_identity_from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!identity)
        return std::nullopt;
    auto public_der = decode_pem_body(stored.public_key_pem);
    if (!public_der || public_der->size() != 44 || std::string_view(*public_der).substr(0, 12) != as_text(kPublicKeyPrefix, 12)
        || std::string_view(*public_der).substr(12) != as_text(identity->public_key))
        return std::nullopt;
    return std::move(*identity);
}

}

DeviceIdentity::~DeviceIdentity() { OPENSSL_cleanse(seed.data(), seed.size()); }

void to_json(OrderedJson& json, OpenClawChatDeviceIdentityStatus const& status)
{
    json = OrderedJson::object();
    json["stateDir"] = status.state_dir;
    json["kestrinStateDir"] = status.kestrin_state_dir;
    json["identityPath"] = status.identity_path;
    json["exists"] = status.exists;
    if (status.device_id)
        json["deviceId"] = *status.device_id;
    if (status.created_at_ms)
        json["createdAtMs"] = *status.created_at_ms;
}

std::filesystem::path device_identity_path(GatewayHost const& host)
{
    return openclaw_state_dir(host) / "kestrin-desktop" / "identity" / "device.json";
}

ErrorOr<DeviceIdentity> device_identity_from_seed(shared::crypto::Ed25519Seed const& seed)
{
    DeviceIdentity identity;
    identity.public_key = TRY(shared::crypto::ed25519_public_key(seed));
    identity.seed = seed;
    identity.device_id = shared::crypto::sha256_hex(as_text(identity.public_key));
    return identity;
}

std::string encode_pem(std::string_view label, std::string_view der)
{
    auto body = shared::crypto::base64_encode(der);
    std::string pem = fmt::format("-----BEGIN {}-----\n", label);
    for (std::size_t at = 0; at < body.size(); at += 64) {
        pem.append(body, at, 64);
        pem.push_back('\n');
    }
    pem.append(fmt::format("-----END {}-----\n", label));
    OPENSSL_cleanse(body.data(), body.size());
    return pem;
}

ErrorOr<std::string> decode_pem_body(std::string_view pem)
{
    std::string body;
    std::size_t start = 0;
    while (start <= pem.size()) {
        auto end = pem.find('\n', start);
        auto line = shared::text::trim(pem.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty() && !line.starts_with("-----"))
            body.append(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (body.empty())
        return Error::from_message("Device identity PEM content is empty.");
    auto decoded = shared::crypto::base64_decode_strict(body);
    OPENSSL_cleanse(body.data(), body.size());
    if (!decoded)
        return Error::from_message("Failed to decode device identity PEM: " + decoded.error().message);
    return std::move(*decoded);
}

ErrorOr<StoredDeviceIdentity> parse_stored_device_identity(std::string_view text)
{
    auto parsed = TRY(shared::json::parse(text, shared::json::DuplicateKeys::Refuse));
    return read_stored(parsed);
}

ErrorOr<void> write_device_identity(std::filesystem::path const& path, StoredDeviceIdentity const& stored)
{
    auto parent = path.parent_path();
    if (parent.empty())
        return Error::from_message("Device identity path is missing a parent directory.");
    if (auto created = openclaw::create_directories(parent); !created)
        return Error::from_message("Failed to create device identity directory: " + created.error().message);
    OrderedJson record = OrderedJson::object();
    record["version"] = stored.version;
    record["deviceId"] = stored.device_id;
    record["publicKeyPem"] = stored.public_key_pem;
    record["privateKeyPem"] = stored.private_key_pem;
    record["createdAtMs"] = stored.created_at_ms;
    Secret text { shared::json::dump_pretty(record) };
    // The record's strings hold the key too; nlohmann cannot cleanse them, so clear them here.
    for (auto& [key, value] : record.items()) {
        if (value.is_string())
            OPENSSL_cleanse(value.get_ref<std::string&>().data(), value.get_ref<std::string&>().size());
    }
    if (auto written = write_record_file(path, text.bytes, 0600); !written)
        return Error::from_message("Failed to write device identity file: " + written.error().message);
    return {};
}

ErrorOr<DeviceIdentity> create_device_identity(std::filesystem::path const& path)
{
    Secret random { shared::crypto::random_bytes(32) };
    shared::crypto::Ed25519Seed seed {};
    std::copy(random.bytes.begin(), random.bytes.end(), seed.begin());
    auto identity = device_identity_from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!identity)
        return Error::from_message("Failed to create device identity: " + identity.error().message);

    Secret private_der { der_with_prefix(as_text(kPrivateKeyPrefix, 16), as_text(identity->seed)) };
    StoredDeviceIdentity stored;
    stored.version = 1;
    stored.device_id = identity->device_id;
    stored.public_key_pem = encode_pem("PUBLIC KEY", der_with_prefix(as_text(kPublicKeyPrefix, 12), as_text(identity->public_key)));
    stored.private_key_pem = encode_pem("PRIVATE KEY", private_der.bytes);
    stored.created_at_ms = current_time_millis();
    auto written = write_device_identity(path, stored);
    OPENSSL_cleanse(stored.private_key_pem.data(), stored.private_key_pem.size());
    TRY(written);
    return std::move(*identity);
}

ErrorOr<DeviceIdentity> load_or_create_device_identity(GatewayHost const& host)
{
    auto path = device_identity_path(host);
    auto stored = read_stored_file(path);
    if (!stored)
        return create_device_identity(path);
    auto identity = usable_identity(*stored);
    if (identity && stored->device_id != identity->device_id) {
        // Only the device id is off (say, written in upper case): keep the keys and the creation time.
        stored->device_id = identity->device_id;
        auto written = write_device_identity(path, *stored);
        OPENSSL_cleanse(stored->private_key_pem.data(), stored->private_key_pem.size());
        TRY(written);
        return std::move(*identity);
    }
    OPENSSL_cleanse(stored->private_key_pem.data(), stored->private_key_pem.size());
    if (identity)
        return std::move(*identity);
    return create_device_identity(path);
}

OpenClawChatDeviceIdentityStatus device_identity_status(GatewayHost const& host)
{
    auto state_dir = openclaw_state_dir(host);
    auto path = device_identity_path(host);
    OpenClawChatDeviceIdentityStatus status;
    status.state_dir = path_text(state_dir);
    status.kestrin_state_dir = path_text(state_dir / "kestrin-desktop");
    status.identity_path = path_text(path);
    if (!metadata_readable(path))
        return status;
    auto text = read_utf8_file(path);
    if (!text)
        return status;
    Secret contents { std::move(*text) };
    status.exists = true;
    if (auto stored = parse_stored_device_identity(contents.bytes)) {
        status.device_id = stored->device_id;
        status.created_at_ms = stored->created_at_ms;
        OPENSSL_cleanse(stored->private_key_pem.data(), stored->private_key_pem.size());
    }
    return status;
}

ErrorOr<shared::crypto::Ed25519Signature> sign_with_identity(DeviceIdentity const& identity, std::string_view text)
{
    return shared::crypto::ed25519_sign(identity.seed, text);
}

ErrorOr<OpenClawChatDeviceIdentityStatus> prepare_device_identity(shell::AppHandle& app, GatewayHost const& host, bool force_recreate)
{
    ErrorOr<DeviceIdentity> identity = Error {};
    if (force_recreate) {
        emit_debug(app, "info", "identity", "Force recreating Kestrin Desktop device identity");
        identity = create_device_identity(device_identity_path(host));
    } else {
        emit_debug(app, "info", "identity", "Preparing Kestrin Desktop device identity");
        identity = load_or_create_device_identity(host);
    }
    if (!identity)
        return std::move(identity).error();
    emit_debug(app, "info", "identity", "Device identity ready: " + identity->device_id);
    return device_identity_status(host);
}

}
