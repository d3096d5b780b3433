#include "modules/local_mcp/store/stdio_launch.h"

#include "modules/local_mcp/store/credentials.h"

namespace kestrin::modules::local_mcp::store {

ErrorOr<std::optional<std::string>> load_stdio_secret(std::shared_ptr<platform::keychain::Keychain> keychain, std::string_view connection_id)
{
    auto entry = credential(std::move(keychain), connection_id);
    if (!entry)
        return stdio::launch_error("desktop_mcp_unavailable");
    auto secret = entry->get();
    if (!secret)
        return stdio::launch_error("desktop_mcp_unavailable");
    return std::move(*secret);
}

ErrorOr<stdio::StdioLaunchSpec> verify_connection_stdio_launch(std::shared_ptr<platform::keychain::Keychain> keychain, Connection const& connection)
{
    if (connection.provider != Provider::Stdio)
        return stdio::launch_error("desktop_mcp_unavailable");
    return stdio::verify_stored_launch(connection.stdio_command, connection.stdio_args, connection.stdio_env_keys,
        connection.approved_command_hash, connection.has_token,
        [&] { return load_stdio_secret(keychain, connection.id); });
}

}
