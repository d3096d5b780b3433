#pragma once
// The publish event stream: the sidecar's standard-output lines while a publishing operation runs, each checked
// against the publisher's own rules and forwarded to the page as "application-publish-event"; the terminal line
// is kept for the run's result. The cancellation event stands in for a terminal line when the user cancels.

#include "modules/distribution/line_channel.h"
#include "shared/json.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::application_publisher {

inline constexpr char kPublishEvent[] = "application-publish-event";
// A line may be this long without its line end; the reader lets through two more bytes for "\r\n".
inline constexpr std::size_t kPublishLineLimit = 65536;
inline constexpr std::size_t kPublishLinesLimit = 256;

enum class TerminalKind { Result, Error };

struct PublishStreamState {
    std::optional<TerminalKind> terminal;
    shared::json::Json terminal_event;
    std::uint64_t line_count { 0 };
};

// Receives each accepted line with its sequence number (the line count after it).
using PublishEventSink = std::function<void(std::uint64_t sequence, shared::json::Json const& event)>;

// Takes the queued items in order; true at the first violation (that line is not forwarded; later items stay
// queued for the next call).
bool drain_publish_events(std::deque<distribution::LineChannel::Item>& items, PublishStreamState&, PublishEventSink const&);

// Not empty once trimmed, at most `limit` bytes, no NUL.
bool is_valid_event_text(std::string_view text, std::size_t limit);

// {"code":"operation_cancelled","message":"Application 发布操作已取消","ok":false,"type":"error"}, sent through the
// sink with `sequence` and returned.
shared::json::Json emit_cancelled_event(PublishEventSink const&, std::uint64_t sequence);

// The payload of "application-publish-event": {operationId, action, sequence, event}.
shared::json::OrderedJson publish_event_payload(std::string const& operation_id, std::string_view action, std::uint64_t sequence,
    shared::json::Json const& event);

}
