#pragma once
// Rules shared by the Feishu tools for the keys and values of a call's arguments.

#include "modules/local_mcp/feishu/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::local_mcp::feishu {

// "bot_id", "product_id" and "client_ext_info": keys the robot's agent adds to every call.
bool is_ignored_argument_key(std::string_view key);

// A key as a refusal shows it: its ASCII letters, digits, "_" and "-", at most 40 of them, or "<invalid>".
std::string shown_key(std::string_view key);

// The refusal of a value that is not plain text: one that starts with "@", is "-" alone or holds markdown's "![".
std::optional<Refusal> plain_text_refusal(std::string_view argument, std::string_view value);

}
