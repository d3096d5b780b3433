#pragma once
// The one live connection of the process: reuse it while it is connected, replace a dead one, approve this
// device's pending pairing request through `openclaw devices` when the gateway asks for pairing, and close it.

#include "modules/openclaw/connection.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::openclaw {

// A copy of the live connection, connecting when there is none. Announces failures as status "error", except
// those of a gateway that is merely not reachable.
shared::async::Task<ErrorOr<GatewayConnection, GatewayFailure>> ensure_gateway_connection(shell::AppHandle&, std::shared_ptr<OpenClawChatState>);
// Takes the connection out of the state and queues its close; never fails.
shared::async::Task<void> disconnect_gateway(std::shared_ptr<OpenClawChatState>);

// The gateway is not running or not reachable yet (full Unicode lower-casing).
bool is_gateway_unavailable_error(std::string_view);
// The same for a failed connect: a gateway that closed or dropped the socket or let a wait of the handshake
// expire is not reachable yet, one that sent a frame that is not JSON is; a read error and a failure without an
// end are judged by their text.
bool is_gateway_unavailable(GatewayFailure const&);
// The gateway refused an unpaired device (ASCII lower-casing).
bool error_requires_pairing(std::string_view);
// The same for a failed connect: only the gateway's own words can ask for pairing, so a connection that ended
// did not (unless it ended on a refused protocol, whose text holds the gateway's last refusal).
bool requires_pairing(GatewayFailure const&);

struct PairingCandidate {
    std::string request_id;
    std::optional<std::string> device_id;
    std::optional<std::string> role;

    bool operator==(PairingCandidate const&) const = default;
};

// Whether `text` can be passed to `openclaw` as one argument word: not empty, not starting with "-", without
// white space or control characters.
bool is_plain_argument_word(std::string_view text);

// Appends every candidate of `value` and its descendants, parents first, object members by name.
void collect_pairing_candidates(Json const& value, std::vector<PairingCandidate>& candidates);
// The first candidate for this device with role absent or "operator". Request ids that could be read as an
// option or split into several words ("-..." or holding white space or control characters) are skipped.
std::optional<PairingCandidate> pairing_candidate_for(std::vector<PairingCandidate> const&, std::string_view device_id);
// Approves this device's pending request; blocking (two runs of `openclaw`).
ErrorOr<std::string> auto_approve_current_device_pairing(shell::AppHandle&, GatewayHost const&);

// The connect command's answer: the connection's status with "实时连接已建立".
shared::async::Task<ErrorOr<OpenClawChatGatewayStatus>> connect_command(shell::AppHandle&, std::shared_ptr<OpenClawChatState>);
// The disconnect command: emits and returns "disconnected" with "已断开实时连接".
shared::async::Task<OpenClawChatGatewayStatus> disconnect_command(shell::AppHandle&, std::shared_ptr<OpenClawChatState>);

}
