#pragma once
// A connection's secret in the keychain (service "Lumivox Local MCP", account the connection's id), and how a
// connection's real endpoint and token are resolved from it. The secret is a bearer token, a PrivateEndpoint
// record, or a stdio credential record; never stored anywhere else.

#include "modules/local_mcp/store/connection.h"
#include "platform/keychain/keychain.h"
#include "shared/async.h"
#include "shared/error.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::local_mcp::store {

inline constexpr char kCredentialService[] = "Lumivox Local MCP";

// One connection's keychain entry. Its operations fail with the keychain's error; `get` answers nothing when
// no entry exists.
class Credential {
public:
    Credential(std::shared_ptr<platform::keychain::Keychain>, std::string account);

    std::string const& account() const { return m_account; }
    ErrorOr<std::optional<std::string>> get() const;
    ErrorOr<void> set(std::string_view secret) const;
    ErrorOr<void> remove() const;

private:
    std::shared_ptr<platform::keychain::Keychain> m_keychain;
    std::string m_account;
};

// The full URL and optional token of a private HTTPS endpoint, stored as compact JSON {"endpoint", "token"}.
struct PrivateEndpoint {
    std::string endpoint;
    std::optional<std::string> token;

    // "token" is always written, null when there is none.
    std::string to_secret() const;
    // "endpoint" must be text; "token" may be absent, null or text; other keys are ignored.
    static ErrorOr<PrivateEndpoint> from_secret(std::string_view);
};

// Where to reach an HTTP connection.
struct ResolvedEndpoint {
    std::string url;
    std::optional<std::string> token;
};

// What to store for a new HTTP connection.
struct PreparedEndpoint {
    std::string endpoint;
    std::optional<std::string> secret;
};

// The entry of `connection_id` (any UUID form), without reaching the store; "Cannot open the system credential
// store" only when there is no keychain at all.
ErrorOr<Credential> credential(std::shared_ptr<platform::keychain::Keychain>, std::string_view connection_id);
// The URL and token of an HTTP connection. Failures: the credential's error, "MCP credentials unavailable"
// (also for a missing entry or a store that cannot be reached), "Private MCP service URL unavailable",
// "Invalid private MCP credentials".
ErrorOr<ResolvedEndpoint> connection_endpoint(std::shared_ptr<platform::keychain::Keychain>, Connection const&);
// Credential::set and Credential::remove on the blocking pool, where every keychain call belongs: the Secret
// Service is a D-Bus round trip away.
shared::async::Task<ErrorOr<void>> set_secret(Credential, std::string secret);
shared::async::Task<ErrorOr<void>> remove_secret(Credential);
// scheme://host[:port] of an HTTPS URL (port left out when 443). Failures: "Invalid MCP endpoint URL",
// "A private MCP service URL must use HTTPS".
ErrorOr<std::string> private_endpoint_origin(std::string_view url);
// Not private: the endpoint and the token as the secret. Private: the origin and a PrivateEndpoint secret.
ErrorOr<PreparedEndpoint> prepare_endpoint(std::string_view url, std::optional<std::string> token, bool is_private);

}
