#pragma once
// Outgoing Feishu messages wait for the desktop user's approval: "request_send_message" only prepares a
// message (sender, recipient's name, text) that the hub parks in its one pending slot; the page shows it, and
// only the user's approval of that very message, within 180 s and by the same signed-in user, builds the send.

#include "modules/local_mcp/feishu/error.h"
#include "modules/local_mcp/feishu/runner.h"
#include "shared/async.h"
#include "shared/json.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kestrin::modules::local_mcp::feishu {

struct PendingMessage {
    std::string sender_open_id;
    std::string sender;       // the user's name, else the open id
    std::string recipient_id; // ou_... or oc_...
    std::string recipient;    // the looked-up display name, as returned
    std::string text;
    std::chrono::steady_clock::time_point created;
    std::string id; // UUID version 4, lower-case hyphenated; also the send's idempotency key
    std::string connection_id;

    // The same connection, sender, recipient and text.
    bool matches(PendingMessage const&) const;
    // Live while at most 179 whole seconds have passed since its creation.
    bool is_live(std::chrono::steady_clock::time_point now) const;
    // {"id", "sender", "recipientId", "recipient", "text"}.
    shared::json::OrderedJson page_form() const;
    // What the agent is told: the message waits for confirmation on the desktop.
    shared::json::Json pending_result() const;
    // The words of the send, or "feishu_recipient_unavailable" for a recipient of neither form.
    FeishuResult<std::vector<std::string>> send_args() const;
};

// The local sign-in check (the sender), then the recipient's lookup; `now` gives the creation instant.
shared::async::Task<FeishuResult<PendingMessage>> prepare_pending_message(std::string recipient_id, std::string text, std::string connection_id,
    std::function<std::chrono::steady_clock::time_point()> now, FeishuTimings timings = {});

}
