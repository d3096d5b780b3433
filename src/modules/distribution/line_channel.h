#pragma once
// Cuts a child's standard output into lines for a polling reader. The reader thread feeds it bytes as they
// arrive; the polling thread takes the lines queued so far. Rules: a line longer than the limit (line end
// included), a read error or a last line without its line feed queues an error item (nothing) and stops; a
// blank line stops without an item (nothing after it is read); "\r\n" counts as a line end.
//
// The queue is bounded: while the lines queued and not yet taken hold `queue_limit` bytes, the reader thread
// waits in feed() (and so stops reading the pipe, which makes a fast child wait too). One line always fits into
// an empty queue, so the bound is the larger of `queue_limit` and one line.

#include "shared/spawn.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::distribution {

class LineChannel {
public:
    using Item = std::optional<std::string>;

    // Bytes of queued lines past which the reader waits: two lines at the sidecar's 4 MiB line limit.
    static constexpr std::size_t kQueueLimit = 8 * 1024 * 1024;

    explicit LineChannel(std::size_t line_limit, std::size_t queue_limit = kQueueLimit)
        : m_line_limit(line_limit)
        , m_queue_limit(queue_limit)
    {
    }

    // Blocks while the queue is full, until take() or release().
    void feed(std::string_view chunk);
    void finish(shared::process::StreamEnd);
    // Every item queued so far, in order.
    std::deque<Item> take();
    // From now on feed() never waits. Called before the child's readers are joined: nobody takes lines while the
    // join waits, and a reader waiting for room would hold it up for ever.
    void release();

    // What the queue holds now (line bytes), and whether the reader waits for room; for tests.
    std::size_t queued_bytes() const;
    bool reader_waiting() const;

private:
    void stop_with_error();
    void queue(std::unique_lock<std::mutex>&, std::string line);

    std::size_t const m_line_limit;
    std::size_t const m_queue_limit;
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    std::deque<Item> m_items;
    std::size_t m_queued_bytes { 0 };
    std::string m_partial;
    bool m_stopped { false };
    bool m_released { false };
    bool m_waiting { false };
};

// Releases a channel when it goes out of scope: declared after the child, so every way out of a runner lets the
// reader go before the child's destructor joins it.
struct LineChannelRelease {
    LineChannel& channel;
    ~LineChannelRelease() { channel.release(); }
};

}
