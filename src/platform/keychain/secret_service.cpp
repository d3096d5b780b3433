#include "platform/keychain/secret_service.h"

#include "shared/text.h"

#include <cstring>
#include <libsecret/secret.h>

namespace kestrin::platform::keychain {

namespace {

// The schema of generic passwords; lookups match attributes only, so items written by other programs under
// the same service and account are found too.
SecretSchema const* generic_schema()
{
    static SecretSchema const schema = [] {
        SecretSchema value {};
        value.name = "org.freedesktop.Secret.Generic";
        value.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        value.attributes[0] = { "service", SECRET_SCHEMA_ATTRIBUTE_STRING };
        value.attributes[1] = { "account", SECRET_SCHEMA_ATTRIBUTE_STRING };
        value.attributes[2] = { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING };
        return value;
    }();
    return &schema;
}

// Errors of the Secret Service itself are refusals; anything below it (no session bus, no service on the
// bus, a broken connection) means there is no store to talk to.
Error to_error(GError* error)
{
    std::string message = error && error->message ? error->message : "unknown Secret Service error";
    bool const refused = error && error->domain == SECRET_ERROR;
    if (error)
        g_error_free(error);
    return Error::with_code(std::string(refused ? kFailed : kUnavailable), std::move(message));
}

}

ErrorOr<void> SecretServiceKeychain::open()
{
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service)
        return to_error(error);
    g_object_unref(service);
    return {};
}

ErrorOr<std::optional<std::string>> SecretServiceKeychain::get(std::string_view service, std::string_view account)
{
    std::string const service_text(service);
    std::string const account_text(account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(generic_schema(), nullptr, &error,
        "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    if (error)
        return to_error(error);
    if (!value)
        return std::optional<std::string> {};
    gsize length = 0;
    gchar const* bytes = secret_value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    if (!shared::text::is_valid_utf8(secret))
        return Error::with_code(std::string(kFailed), "stored secret is not UTF-8 text");
    return std::optional<std::string> { std::move(secret) };
}

ErrorOr<void> SecretServiceKeychain::set(std::string_view service, std::string_view account, std::string_view secret)
{
    std::string const service_text(service);
    std::string const account_text(account);
    std::string const label = service_text + " (" + account_text + ")";
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean const stored = secret_password_store_binary_sync(generic_schema(), SECRET_COLLECTION_DEFAULT,
        label.c_str(), value, nullptr, &error, "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored)
        return to_error(error);
    return {};
}

ErrorOr<void> SecretServiceKeychain::remove(std::string_view service, std::string_view account)
{
    std::string const service_text(service);
    std::string const account_text(account);
    GError* error = nullptr;
    // False without an error: nothing matched, which counts as removed.
    secret_password_clear_sync(generic_schema(), nullptr, &error,
        "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    if (error)
        return to_error(error);
    return {};
}

}
