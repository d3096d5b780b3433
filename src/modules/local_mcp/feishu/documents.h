#pragma once
// The two read-only document tools of every Feishu connection: their MCP definitions, the check of a call's
// arguments and its `lark-cli` command line, the document-link check against the Feishu and Lark document
// domains, and the shaping of the client's answer into a small result for the robot's agent.

#include "modules/local_mcp/feishu/error.h"
#include "shared/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::feishu {

using shared::json::Json;

// "search_documents" and "read_document", newly built on each call.
std::vector<Json> tool_definitions();

// The `lark-cli` words of a document tool call, or the refusal.
ErrorOr<std::vector<std::string>, Refusal> build_command_args(std::string_view tool, Json const& arguments);

// The https link of a docx or wiki document on one of the document domains (or a subdomain), without query and
// fragment; nothing when the text is no such link.
std::optional<std::string> normalize_document_url(std::string_view text);

// The agent's answer from the client's printed value: {"documents", "hasMore"} or {"markdown", "truncated"}.
FeishuResult<Json> summarize(std::string_view tool, Json const& printed);

// One search result as {"snippet", "title", "url"}; nothing when it carries no acceptable link.
std::optional<Json> document_entry(Json const& result);

}
