#pragma once
// The page's commands of the Feishu provider: connecting (after a verified sign-in), the capabilities the
// signed-in user's scopes allow, switching a capability, and showing and reviewing the outgoing message that
// waits for approval. Failures are one text: a Feishu error code, or the hub's connection-list texts.

#include "modules/local_mcp/commands/page_command.h"
#include "modules/local_mcp/feishu/capability.h"
#include "modules/local_mcp/feishu/runner.h"

namespace kestrin::modules::local_mcp::commands {

// Renames the first Feishu connection, or adds one; the ConnectionView as stored.
shared::async::Task<ErrorOr<shared::json::OrderedJson>> connect_feishu(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>, std::string name,
    feishu::FeishuTimings timings = {});
// The names of the granted capabilities, in their fixed order.
shared::async::Task<ErrorOr<std::vector<std::string>>> feishu_status(feishu::FeishuTimings timings = {});
// Switches one capability of the Feishu connection `id`; the ConnectionView as stored.
shared::async::Task<ErrorOr<shared::json::OrderedJson>> set_feishu_capability(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>, std::string id,
    feishu::Capability, bool enabled, feishu::FeishuTimings timings = {});
// The live pending message in its page form, or null (an expired one is dropped).
shared::async::Task<shared::json::OrderedJson> pending_feishu_message(std::shared_ptr<store::LocalMcpState>);
// Sends the pending message `id` when `approve` (true once sent), or drops it (false).
shared::async::Task<ErrorOr<bool>> review_feishu_message(shell::AppHandle&, std::shared_ptr<store::LocalMcpState>, std::string id, bool approve,
    feishu::FeishuTimings timings = {});

}
