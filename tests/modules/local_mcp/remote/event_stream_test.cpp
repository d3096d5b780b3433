#include "modules/local_mcp/remote/event_stream.h"

#include "support/test_support.h"

#include <vector>

namespace kestrin::modules::local_mcp::remote {
namespace {

using Lines = std::vector<std::string>;

// The lines given for `stream` when its bytes arrive in the pieces that end at `cuts`.
Lines lines_of(std::string_view stream, std::vector<std::size_t> const& cuts)
{
    EventStreamLines reader;
    Lines lines;
    std::size_t start = 0;
    for (auto cut : cuts) {
        auto input = stream.substr(start, cut - start);
        while (auto line = reader.next(input))
            lines.emplace_back(*line);
        EXPECT_TRUE(input.empty());
        start = cut;
    }
    return lines;
}

TEST(EventStreamLines, lines_end_where_the_format_says_however_the_bytes_arrive)
{
    struct Case {
        char const* name;
        std::string_view stream;
        Lines lines;
    };
    Case const cases[] = {
        { "line feeds", "a\nb\n", { "a", "b" } },
        { "CR LF", "a\r\nb\r\n", { "a", "b" } },
        { "lone carriage returns", "a\rb\r", { "a", "b" } },
        { "two carriage returns end an empty line", "a\r\rb\n", { "a", "", "b" } },
        { "LF then CR ends an empty line", "a\n\rb\n", { "a", "", "b" } },
        { "CR LF then LF ends an empty line", "a\r\n\nb\r", { "a", "", "b" } },
        { "an unfinished last line waits", "a\nb", { "a" } },
        { "a leading byte-order mark is dropped", "\xEF\xBB\xBF" "data: x\n\n", { "data: x", "" } },
        { "a mark alone on the first line", "\xEF\xBB\xBF\r\n", { "" } },
        { "only one mark is dropped", "\xEF\xBB\xBF\xEF\xBB\xBF" "a\n", { "\xEF\xBB\xBF" "a" } },
        { "a mark after the start is text", "a\n\xEF\xBB\xBF" "b\n", { "a", "\xEF\xBB\xBF" "b" } },
        { "part of a mark is text", "\xEF\xBB" "a\n\xEF\r", { "\xEF\xBB" "a", "\xEF" } },
        { "nothing", "", {} },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(lines_of(test.stream, { test.stream.size() }), test.lines);
        // Two reads, split at every byte: a CR LF cut between them is still one line end.
        for (std::size_t cut = 0; cut <= test.stream.size(); ++cut)
            EXPECT_EQ(lines_of(test.stream, { cut, test.stream.size() }), test.lines) << "cut at " << cut;
        std::vector<std::size_t> every_byte;
        for (std::size_t end = 1; end <= test.stream.size(); ++end)
            every_byte.push_back(end);
        EXPECT_EQ(lines_of(test.stream, every_byte), test.lines) << "a byte at a time";
    }
}

}
}
