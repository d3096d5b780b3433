#include "modules/local_mcp/remote/event_stream.h"

namespace kestrin::modules::local_mcp::remote {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}

std::optional<std::string_view> EventStreamLines::next(std::string_view& input)
{
    if (m_line_given) {
        m_line.clear();
        m_line_given = false;
    }
    // The mark may arrive a byte at a time; what matched of it before a mismatch is text of the first line.
    while (!m_started && !input.empty()) {
        if (input.front() != kByteOrderMark[m_mark_matched]) {
            m_line.append(kByteOrderMark.substr(0, m_mark_matched));
            m_started = true;
            break;
        }
        input.remove_prefix(1);
        m_started = ++m_mark_matched == kByteOrderMark.size();
    }
    while (!input.empty()) {
        if (m_after_carriage_return) {
            m_after_carriage_return = false;
            if (input.front() == '\n') {
                input.remove_prefix(1);
                continue;
            }
        }
        auto const end = input.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            m_line.append(input);
            input = {};
            return std::nullopt;
        }
        m_line.append(input.substr(0, end));
        m_after_carriage_return = input[end] == '\r';
        input.remove_prefix(end + 1);
        m_line_given = true;
        return std::string_view(m_line);
    }
    return std::nullopt;
}

}
