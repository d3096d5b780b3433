#pragma once
// Cuts a child's standard output into lines for a polling reader. The reader thread feeds it bytes as they
// arrive; the polling thread takes the lines queued so far. Rules: a line longer than the limit (line end
// included), a read error or a last line without its line feed queues an error item (nothing) and stops; a
// blank line stops without an item (nothing after it is read); "\r\n" counts as a line end.

#include "shared/spawn.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::application_store {

class LineChannel {
public:
    using Item = std::optional<std::string>;

    explicit LineChannel(std::size_t line_limit)
        : m_line_limit(line_limit)
    {
    }

    void feed(std::string_view chunk);
    void finish(shared::process::StreamEnd);
    // Every item queued so far, in order.
    std::deque<Item> take();

private:
    void stop_with_error();

    std::size_t const m_line_limit;
    std::mutex m_mutex;
    std::deque<Item> m_items;
    std::string m_partial;
    bool m_stopped { false };
};

}
