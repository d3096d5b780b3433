#pragma once
// The live gateway connection: the handle that commands, the reader and the writer share, the managed state that
// holds at most one of them, and how a connection ends. The handshake that opens one is in handshake.h; Beast
// stays in the .cpp files.

#include "modules/openclaw/discovery.h"
#include "modules/openclaw/events.h"
#include "modules/openclaw/identity.h"
#include "shared/async.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::openclaw {

namespace asio = boost::asio;

// A WebSocket message for the writer: a text frame, or a close frame (no code, no reason).
struct OutgoingMessage {
    enum class Kind { Text, Close };
    Kind kind { Kind::Text };
    std::string text;
};

// An unbounded queue of outgoing messages: senders never wait; one receiver (the writer task).
class OutgoingChannel {
public:
    explicit OutgoingChannel(asio::any_io_executor);
    // False when the receiver has gone; the message is dropped.
    bool push(OutgoingMessage);
    // Every sender has gone: the receiver ends once the queue is empty.
    void close_senders();
    void close_receiver();
    // The next message; nothing when the senders have gone and the queue is empty.
    shared::async::Task<std::optional<OutgoingMessage>> receive();

private:
    std::mutex m_mutex;
    std::deque<OutgoingMessage> m_queue;
    bool m_senders_closed { false };
    bool m_receiver_closed { false };
    asio::experimental::concurrent_channel<void(boost::system::error_code)> m_wake;
};

// How a connection, or the attempt to open one, ended. The page sees a text made from it and the step it ended in
// (`GatewayFailure`); whether a failed connect tries the next protocol version, asks for pairing, only means the
// gateway is not reachable yet or goes through the command line, whether a request may reconnect, and the status
// the reader leaves are decided from it. The text rules still read the words from outside that an end carries:
// the client's own text of a read error and the gateway's last refusal of an unsupported protocol.
enum class ConnectionEnd {
    Closed,      // a close frame: the gateway's, or the answer to ours
    Dropped,     // the transport went away without a close frame (end of file, reset, broken pipe)
    ReadFailed,  // any other read error; its text is the client's own
    Malformed,   // a frame that is not JSON, or nested too deep
    TimedOut,    // a wait of the handshake expired
    Unsupported, // the gateway refused every protocol version this side speaks
};

// Where a connection ended: opening the socket, waiting for the challenge, waiting for the answer to the connect
// request, or reading the live connection.
enum class ConnectionStep { Open, Challenge, Hello, Live };

struct EndReason {
    ConnectionStep step { ConnectionStep::Live };
    ConnectionEnd kind { ConnectionEnd::Closed };

    bool operator==(EndReason const&) const = default;
};

// A failed handshake or request: the text callers and the page see, and how the connection ended when that is
// the cause. A failure without an end is known by its text alone (the gateway's own refusal, a client, identity
// or command-line error).
struct GatewayFailure : Error {
    explicit GatewayFailure(std::string message, std::optional<EndReason> end_of_connection = std::nullopt)
        : Error { {}, std::move(message) }
        , end(end_of_connection)
    {
    }
    // The end's text, built from the step and the kind; `detail` is the client's or the parser's own words for a
    // read failure, a drop or a malformed frame, and the last refusal for an unsupported protocol.
    GatewayFailure(EndReason, std::string_view detail);

    // True when the connection ended this way.
    bool ended(ConnectionEnd kind) const { return end && end->kind == kind; }

    std::optional<EndReason> end;
};

// What a request's one-shot slot receives: the reply value, or an error text (with the connection's end when
// the reader answered it as it ended).
struct PendingReply {
    bool ok { false };
    Json value;
    std::string error;
    std::optional<ConnectionEnd> end;
};
using ReplySlot = asio::experimental::concurrent_channel<void(boost::system::error_code, PendingReply)>;

// Request id → reply slot of the request waiting for it. Closed by the reader as it ends, so no request can wait
// on a connection that will never answer.
class PendingMap {
public:
    // Keeps the slot for the reply; once the map is closed, answers it at once with the end instead and returns false.
    bool insert(std::string id, std::shared_ptr<ReplySlot>);
    std::shared_ptr<ReplySlot> take(std::string const& id);
    // Answers every waiting request with `end` and every later one as it is inserted.
    void close(PendingReply const& end);
    std::size_t size();

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<ReplySlot>> m_entries;
    std::optional<PendingReply> m_end;
};

// Run id → session key of the runs this connection streams.
struct RunMap {
    std::mutex mutex;
    std::map<std::string, std::string> entries;

    void insert(std::string run_id, std::string session_key);
    std::optional<std::string> find(std::string const& run_id);
    void remove(std::string const& run_id);
    void clear();
};

// The connection's status slot.
class StatusSlot {
public:
    explicit StatusSlot(GatewayStatus initial)
        : m_status(initial)
    {
    }
    GatewayStatus get() const;
    void set(GatewayStatus);
    // Sets `to` only when the slot holds `from`; true when it did.
    bool exchange_if(GatewayStatus from, GatewayStatus to);

private:
    mutable std::mutex m_mutex;
    GatewayStatus m_status;
};

// A cheap handle; copies share the outgoing channel, the two maps and the status slot. When the last copy goes,
// the outgoing channel closes and the writer ends.
class GatewayConnection {
public:
    GatewayConnection(std::shared_ptr<OutgoingChannel>, std::shared_ptr<PendingMap>, std::shared_ptr<RunMap>, std::shared_ptr<StatusSlot>);

    // The status slot reads "connected".
    bool is_alive() const { return m_status->get() == GatewayStatus::Connected; }
    // Queues a close frame; dropped silently when the writer has gone.
    void close() const;
    // Queues a text frame; false when the writer has gone.
    bool send_text(std::string text) const;

    PendingMap& pending() const { return *m_pending; }
    RunMap& runs() const { return *m_runs; }
    StatusSlot& status() const { return *m_status; }
    // Copies of one connection compare equal.
    bool same_as(GatewayConnection const& other) const { return m_status == other.m_status; }

private:
    struct Sender;
    std::shared_ptr<Sender> m_sender;
    std::shared_ptr<PendingMap> m_pending;
    std::shared_ptr<RunMap> m_runs;
    std::shared_ptr<StatusSlot> m_status;
};

// The gateway chat's managed state: at most one live connection, behind an async mutex that is held only for
// short steps, never across a connect. Also the outside facts the chat reads (the process's, unless a test
// gives its own).
class OpenClawChatState {
public:
    explicit OpenClawChatState(asio::any_io_executor, GatewayHost = GatewayHost::process());

    shared::async::AsyncMutex& mutex() { return m_mutex; }
    // Only under mutex().
    std::optional<GatewayConnection>& slot() { return m_slot; }
    GatewayHost const& host() const { return m_host; }
    asio::any_io_executor executor() const { return m_executor; }

private:
    asio::any_io_executor m_executor;
    shared::async::AsyncMutex m_mutex;
    std::optional<GatewayConnection> m_slot;
    GatewayHost m_host;
};

}
