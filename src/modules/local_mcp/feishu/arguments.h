#pragma once
// Rules shared by the document and workspace tools for the keys of a call's arguments.

#include <string>
#include <string_view>

namespace kestrin::modules::local_mcp::feishu {

// "bot_id", "product_id" and "client_ext_info": keys the robot's agent adds to every call.
bool is_ignored_argument_key(std::string_view key);

// A key as a refusal shows it: its ASCII letters, digits, "_" and "-", at most 40 of them, or "<invalid>".
std::string shown_key(std::string_view key);

}
