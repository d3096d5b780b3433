// The key=value detail redactor over the texts its test of steps reads (tests/shared/redact_shapes.h), shaped to make it
// read values again and again. Printed per byte as a ratio to plain log text through the same redactor measured in the
// same run, at 1 MiB and 16 MiB (the cost per byte should not grow with the input).

#include "medians.h"
#include "redact_shapes.h"
#include "shared/redact.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using kestrin::bench::median_of;
using kestrin::bench::timed;
using kestrin::testing::redact_shapes::Shape;

// Built once: each size's texts are read by the benchmarks and again for the summary.
std::vector<Shape> const& shapes_of(std::size_t size)
{
    static std::map<std::size_t, std::vector<Shape>> built;
    auto [found, inserted] = built.try_emplace(size);
    if (inserted)
        found->second = kestrin::testing::redact_shapes::shapes(size);
    return found->second;
}

constexpr std::size_t kSizes[] = { 1 << 20, 16 << 20 };
// Enough for a median that a machine busy with other work does not sway.
constexpr benchmark::IterationCount kIterations = 9;

void redact(benchmark::State& state, std::string const& name, std::string const& text)
{
    timed(state, name, [&] { benchmark::DoNotOptimize(kestrin::shared::redact::redact_detail(text, std::numeric_limits<std::size_t>::max())); });
}

[[maybe_unused]] bool const registered = [] {
    for (auto size : kSizes) {
        for (auto const& [shape, text] : shapes_of(size)) {
            auto const name = fmt::format("{} {}", shape, size);
            auto const run = [name, &text](benchmark::State& state) { redact(state, name, text); };
            benchmark::RegisterBenchmark(name.c_str(), run)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(kIterations);
        }
    }
    return true;
}();

}

int main(int argc, char** argv)
{
    if (!kestrin::bench::run_benchmarks(argc, argv))
        return 1;
    std::printf("\nmedians per byte, each shape against plain log text through the same redactor:\n");
    for (auto size : kSizes) {
        auto const plain = median_of(fmt::format("plain {}", size)) / double(size);
        for (auto const& [shape, text] : shapes_of(size)) {
            auto const time = median_of(fmt::format("{} {}", shape, size)) / double(text.size());
            std::printf("  %5zu KiB  %-30s %7.2f ns per byte   ratio %.2f\n", size >> 10, shape.c_str(), time * 1e9,
                plain > 0 ? time / plain : 0.0);
        }
    }
    return 0;
}
