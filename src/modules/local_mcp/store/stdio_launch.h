#pragma once
// The checks a stored stdio connection passes before every start of its server: its record against the
// approved command hash, and its environment against the keychain secret.

#include "modules/local_mcp/stdio/launch.h"
#include "modules/local_mcp/store/connection.h"
#include "platform/keychain/keychain.h"
#include "shared/error.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::local_mcp::store {

// The connection's secret; nothing when it has no keychain entry; "desktop_mcp_unavailable" when the keychain
// cannot be opened or read.
ErrorOr<std::optional<std::string>> load_stdio_secret(std::shared_ptr<platform::keychain::Keychain>, std::string_view connection_id);
// The verified launch of a stdio record; "desktop_mcp_unavailable" for any other provider.
ErrorOr<stdio::StdioLaunchSpec> verify_connection_stdio_launch(std::shared_ptr<platform::keychain::Keychain>, Connection const&);

}
