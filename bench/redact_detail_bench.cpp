// The key=value detail redactor over the texts its test of steps reads (tests/shared/redact_shapes.h), shaped to make it
// read values again and again. Printed per byte as a ratio to plain log text through the same redactor, timed in turn
// with each text, at 1 MiB and 16 MiB (the cost per byte should not grow with the input).

#include "medians.h"
#include "redact_shapes.h"
#include "shared/redact.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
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
using kestrin::bench::medians;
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

double seconds_to_redact(std::string const& text)
{
    auto const start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(kestrin::shared::redact::redact_detail(text, std::numeric_limits<std::size_t>::max()));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The name under which plain text timed beside the text named `name` is kept.
std::string beside(std::string const& name)
{
    return name + " beside";
}

// Times the text and plain text of its size in turn, each iteration both: the ratio between them holds on a machine
// whose speed drifts over a run, as one with busy neighbours does.
void redact(benchmark::State& state, std::string const& name, std::string const& text, std::string const& plain)
{
    std::vector<double> seconds;
    std::vector<double> plain_seconds;
    for (auto _ : state) {
        seconds.push_back(seconds_to_redact(text));
        plain_seconds.push_back(seconds_to_redact(plain));
    }
    if (seconds.empty())
        return;
    medians()[name] = median(seconds);
    medians()[beside(name)] = median(plain_seconds);
    state.counters["p50_us"] = medians()[name] * 1e6;
}

std::string const& plain_of(std::vector<Shape> const& shapes)
{
    auto const plain = std::ranges::find(shapes, std::string("plain"), &Shape::name);
    return plain->text;
}

[[maybe_unused]] bool const registered = [] {
    for (auto size : kSizes) {
        auto const& plain = plain_of(shapes_of(size));
        for (auto const& [shape, text] : shapes_of(size)) {
            auto const name = fmt::format("{} {}", shape, size);
            auto const run = [name, &text, &plain](benchmark::State& state) { redact(state, name, text, plain); };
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
    std::printf("\nmedians per byte, each shape against plain log text through the same redactor timed in turn:\n");
    for (auto size : kSizes) {
        auto const plain_size = double(plain_of(shapes_of(size)).size());
        for (auto const& [shape, text] : shapes_of(size)) {
            auto const name = fmt::format("{} {}", shape, size);
            auto const time = median_of(name) / double(text.size());
            auto const plain = median_of(beside(name)) / plain_size;
            std::printf("  %5zu KiB  %-30s %7.2f ns per byte   ratio %.2f\n", size >> 10, shape.c_str(), time * 1e9,
                plain > 0 ? time / plain : 0.0);
        }
    }
    return 0;
}
