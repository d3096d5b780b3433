#pragma once
// A stdio server's standard error, read in the background into a small ring of its newest lines. Every kept
// line is made safe to show: the values of the server's environment (typically keys) become "[redacted]" and
// the line then passes the hub's sanitizer for texts from outside tools.

#include "modules/local_mcp/stdio/launch.h"
#include "shared/async.h"
#include "shared/known_secrets.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::stdio {

inline constexpr std::size_t kStderrRingLines = 20;
inline constexpr std::size_t kStderrLineBytes = 1024;
inline constexpr std::size_t kStderrReadBuffer = 8192;
inline constexpr std::size_t kMinSecretBytes = 4;

// The newest lines of one connection's servers, oldest first. Shared by the pump and its readers.
class StderrRing {
public:
    void push(std::string line);
    std::optional<std::string> latest() const;
    std::vector<std::string> lines() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_lines;
};

using SharedStderrRing = std::shared_ptr<StderrRing>;

// The environment's values of at least 4 bytes, longest first (equal lengths in name order), repeats dropped.
std::vector<std::string> extract_redaction_secrets(Environment const&);
// The secrets of one server start, made once for its standard error and its error texts.
using SharedSecrets = std::shared_ptr<shared::redact::KnownSecrets const>;
SharedSecrets make_redaction_secrets(Environment const&);
// The line trimmed, its known secrets replaced by "[redacted]" (as `shared::redact::KnownSecretRedactor` does on a
// whole stream), then sanitized; nothing when nothing is left to show.
std::optional<std::string> scrub_stderr_line(std::string_view line, shared::redact::KnownSecrets const& secrets);
// Drops the oldest lines beyond 19, then appends.
void push_stderr_ring(StderrRing&, std::string line);
std::optional<std::string> latest_stderr_line(StderrRing const&);

// Cuts a byte stream into lines of at most 1024 kept bytes (the rest of a longer line is dropped), without
// line feeds and without one carriage return before them. Secrets are replaced by "[redacted]" on the whole
// stream before it is cut, so a secret printed across line feeds or across the cut is replaced whole and a
// replacement is never cut. A replacement that stands for a line feed ends its line, whether what follows it came
// at once or after a pause; the line feed that ends the value's last line then gives no line when nothing stands
// between the replacement and it, nor does a replacement that goes on over more of the value's line feeds, so
// every line given is one the stream had, empty ones among them. An empty line is lost in one case: where a release
// gave out a value's line with its line feed and the stream then breaks the value off with an empty line, the
// redactor's pieces read as the value's next line would, so it gives none.
class StderrLineSplitter {
public:
    explicit StderrLineSplitter(SharedSecrets secrets);
    // The complete lines the chunk finished, as raw bytes.
    std::vector<std::string> feed(std::string_view chunk);
    // The finished lines held back for a secret that might go on after them, redacted as they stand, for a
    // stream gone quiet; a line holding a part of a secret still under way stays held, and so does what follows
    // it and an unfinished line; later bytes are read on.
    std::vector<std::string> release();
    // Whether bytes are held back that may still belong to a secret.
    bool holding() const;
    // The lines the end of the stream finishes: what was held back, and the unfinished line if it holds bytes.
    std::vector<std::string> finish();
    // The same for a stream closed before its end, except that only the bytes after the stream's last line feed
    // (one that a replacement stands for among them) are dropped.
    std::vector<std::string> close();

private:
    void take(shared::redact::KnownSecretRedactor::Piece const&, std::vector<std::string>& lines);
    // Ends the line at a line feed of the stream, or at a replacement that holds one (`replaced`).
    void end_line(bool replaced, std::vector<std::string>& lines);
    std::vector<std::string> take_all(std::vector<shared::redact::KnownSecretRedactor::Piece> const&);
    std::string take_line();

    shared::redact::KnownSecretRedactor m_redactor;
    std::string m_line;
    bool m_overflow { false };
    // The line under way began where a replacement that holds a line feed ended the one before.
    bool m_after_replaced_line_feed { false };
};

// How long a pump holds finished lines that may go on with a secret while its server writes nothing more.
struct StderrTiming {
    std::chrono::milliseconds idle_release { 300 };
};

// How long `StderrPump::finish` waits, after closing the pipe, for the lines the close decides. The close ends
// the read at once; this bounds only a runtime too busy to run the pump.
inline constexpr std::chrono::milliseconds kStderrCloseGrace { 1000 };

// The running pump of one server: started by `pump_stderr`, ended by the session's close.
class StderrPump {
public:
    // Waits up to `limit` for the pump to reach the end of the stream; when it has not, closes the pipe (a helper
    // of the server may hold it open) and waits up to `kStderrCloseGrace` for the pump to end. Once this returns,
    // the lines that the end, a read failure or the close decided are in the ring. Returns at once for a pump
    // that has ended.
    shared::async::Task<void> finish(std::chrono::milliseconds limit);
    // Closes the pipe without waiting: the lines the close decides reach the ring later. For a session dropped
    // without its shutdown.
    void stop();
    bool done() const;

    struct State;
    explicit StderrPump(std::shared_ptr<State> state = nullptr)
        : m_state(std::move(state))
    {
    }

private:
    std::shared_ptr<State> m_state;
};

// Reads the pipe (8192-byte reads) until its end, a read failure or the close of `StderrPump::finish` or `stop`;
// each line is decoded lossily, scrubbed and pushed to the ring. Finished lines held back for a secret that might
// go on are released, redacted, once the server has written nothing for `timing.idle_release` (but not a line
// that holds a part of a secret still under way). A read failure or a close decides what is held as the end of
// the stream would, and drops only the unfinished line.
StderrPump pump_stderr(shared::async::asio::any_io_executor, shared::async::asio::posix::stream_descriptor, SharedStderrRing, SharedSecrets secrets,
    StderrTiming timing = {});

}
