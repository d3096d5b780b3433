#pragma once
// The lines of a text/event-stream body, taken as its bytes arrive. A line ends at a line feed, at a carriage
// return, or at the pair of them, also when the pair is split between two reads; one byte-order mark at the
// very start of the stream is dropped. Every byte is looked at once, and only the unfinished line is kept (the
// caller's cap on the body bounds it).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::local_mcp::remote {

class EventStreamLines {
public:
    // Takes bytes off the front of `input` until a line is complete and gives that line without its line end
    // (valid until the next call); nothing once `input` is used up with the line still unfinished.
    std::optional<std::string_view> next(std::string_view& input);

private:
    std::string m_line;
    bool m_line_given { false };
    bool m_started { false };         // past the place where a byte-order mark may stand
    std::size_t m_mark_matched { 0 }; // bytes of the mark seen so far at the start
    bool m_after_carriage_return { false };
};

}
