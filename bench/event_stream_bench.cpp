// The event-stream reader of the hub's remote client taking one long data line (512 KiB, the largest body a
// response may have) that arrives a byte at a time, against the same reader taking a line an eighth as long
// the same way. Linear reading gives a ratio near 1 between the long line and eight short ones; a reader that
// searched the unfinished line again on every read would give a ratio near 8.

#include "medians.h"
#include "modules/local_mcp/remote/event_stream.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>

namespace {

using kestrin::bench::median_of;
using kestrin::bench::timed;
using kestrin::modules::local_mcp::remote::EventStreamLines;

constexpr std::size_t kLongLine = 512 * 1024;

std::string event_of(std::size_t line_bytes) { return "data: " + std::string(line_bytes - 6, 'x') + "\r\n\r\n"; }

void one_byte_at_a_time(benchmark::State& state)
{
    auto const bytes = static_cast<std::size_t>(state.range(0));
    auto const stream = event_of(bytes);
    timed(state, std::to_string(bytes), [&] {
        EventStreamLines lines;
        std::size_t given = 0;
        for (char const& byte : stream) {
            std::string_view input(&byte, 1);
            while (auto line = lines.next(input))
                given += line->size();
        }
        benchmark::DoNotOptimize(given);
    });
}

BENCHMARK(one_byte_at_a_time)->Arg(kLongLine / 8)->Arg(kLongLine)->Unit(benchmark::kMillisecond);

}

int main(int argc, char** argv)
{
    if (!kestrin::bench::run_benchmarks(argc, argv))
        return 1;
    auto const short_line = median_of(std::to_string(kLongLine / 8));
    auto const long_line = median_of(std::to_string(kLongLine));
    std::printf("\nmedians, a line taken a byte at a time: %zu bytes %.3f ms, %zu bytes %.3f ms\n", kLongLine / 8, short_line * 1e3,
        kLongLine, long_line * 1e3);
    std::printf("ratio of the long line to eight short ones (1 is linear, 8 quadratic): %.3f\n",
        short_line > 0 ? long_line / (8 * short_line) : 0.0);
    return 0;
}
