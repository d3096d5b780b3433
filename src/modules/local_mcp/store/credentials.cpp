#include "modules/local_mcp/store/credentials.h"

#include "shared/ids.h"
#include "shared/json.h"
#include "shared/text.h"
#include "shared/url.h"

namespace kestrin::modules::local_mcp::store {

using shared::json::Json;

Credential::Credential(std::shared_ptr<platform::keychain::Keychain> keychain, std::string account)
    : m_keychain(std::move(keychain))
    , m_account(std::move(account))
{
}

ErrorOr<std::optional<std::string>> Credential::get() const { return m_keychain->get(kCredentialService, m_account); }

ErrorOr<void> Credential::set(std::string_view secret) const { return m_keychain->set(kCredentialService, m_account, secret); }

ErrorOr<void> Credential::remove() const { return m_keychain->remove(kCredentialService, m_account); }

std::string PrivateEndpoint::to_secret() const
{
    Json record { { "endpoint", endpoint }, { "token", token ? Json(*token) : Json(nullptr) } };
    return shared::json::dump_compact(record);
}

ErrorOr<PrivateEndpoint> PrivateEndpoint::from_secret(std::string_view secret)
{
    auto const invalid = Error::from_message("Invalid private MCP credentials");
    auto record = shared::json::parse(secret);
    if (!record || !record->is_object())
        return invalid;
    auto endpoint = record->find("endpoint");
    if (endpoint == record->end() || !endpoint->is_string())
        return invalid;
    PrivateEndpoint result { endpoint->get<std::string>(), std::nullopt };
    if (auto token = record->find("token"); token != record->end() && !token->is_null()) {
        if (!token->is_string())
            return invalid;
        result.token = token->get<std::string>();
    }
    return result;
}

ErrorOr<Credential> credential(std::shared_ptr<platform::keychain::Keychain> keychain, std::string_view connection_id)
{
    // Building the entry does not reach the store: one that cannot be reached fails the read or write that
    // follows, with that operation's own text.
    if (!keychain)
        return Error::from_message("Cannot open the system credential store");
    auto account = shared::ids::parse_uuid(connection_id).value_or(shared::text::ascii_lower(connection_id));
    return Credential(std::move(keychain), std::move(account));
}

shared::async::Task<ErrorOr<void>> set_secret(Credential entry, std::string secret)
{
    co_return co_await shared::async::spawn_blocking([entry = std::move(entry), secret = std::move(secret)] { return entry.set(secret); });
}

shared::async::Task<ErrorOr<void>> remove_secret(Credential entry)
{
    co_return co_await shared::async::spawn_blocking([entry = std::move(entry)] { return entry.remove(); });
}

ErrorOr<ResolvedEndpoint> connection_endpoint(std::shared_ptr<platform::keychain::Keychain> keychain, Connection const& connection)
{
    std::optional<std::string> secret;
    if (connection.has_token) {
        auto entry = TRY(credential(std::move(keychain), connection.id));
        auto stored = entry.get();
        if (!stored || !*stored)
            return Error::from_message("MCP credentials unavailable");
        secret = std::move(**stored);
    }
    if (connection.private_endpoint) {
        if (!secret)
            return Error::from_message("Private MCP service URL unavailable");
        auto record = TRY(PrivateEndpoint::from_secret(*secret));
        return ResolvedEndpoint { std::move(record.endpoint), std::move(record.token) };
    }
    return ResolvedEndpoint { connection.endpoint, std::move(secret) };
}

ErrorOr<std::string> private_endpoint_origin(std::string_view url)
{
    auto parsed = shared::url::Url::parse(url);
    if (!parsed)
        return Error::from_message("Invalid MCP endpoint URL");
    if (parsed->scheme() != "https" || !parsed->host())
        return Error::from_message("A private MCP service URL must use HTTPS");
    std::string origin = "https://" + *parsed->host();
    // The parser already dropped a port of 443.
    if (auto port = parsed->port())
        origin += ":" + std::to_string(*port);
    return origin;
}

ErrorOr<PreparedEndpoint> prepare_endpoint(std::string_view url, std::optional<std::string> token, bool is_private)
{
    if (!is_private)
        return PreparedEndpoint { std::string(url), std::move(token) };
    auto origin = TRY(private_endpoint_origin(url));
    PrivateEndpoint record { std::string(url), std::move(token) };
    return PreparedEndpoint { std::move(origin), record.to_secret() };
}

}
