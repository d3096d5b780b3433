// The key=value detail redactor over texts shaped to make it read values again and again: keys run together, keys
// inside one long stretch, backslash-led values in single-quoted strings after stray double quotes, quotes after
// keys, low quotes never closed, a quote and a long run of spaces before keys, 65 keys run together before a bare
// value over CJK text, keys with white space around their = and short values, keys with a percent-encoded = run
// together, keys followed by long runs of spaces with and without an = among them. Printed per byte as a ratio to
// plain log text through the same redactor measured in the same run, at 1 MiB and 16 MiB (the cost per byte should
// not grow with the input).

#include "medians.h"
#include "shared/redact.h"

#include <benchmark/benchmark.h>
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

std::string repeated(std::string_view unit, std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += unit;
    return text;
}

std::vector<std::pair<std::string, std::string>> shapes(std::size_t size)
{
    // Each key's value runs on over the others and the CJK text to the line's end.
    std::string keys_before_cjk_value;
    for (int key = 0; key < 65; ++key)
        keys_before_cjk_value += "password=";
    keys_before_cjk_value += "\u00e9" + repeated("\u5bc6\u94a5\u503c", 9 << 10) + "\n";
    std::string const spaces(4096, ' ');
    return {
        { "plain", repeated("worker 12 failed to connect to db.internal:5432, retrying in 5 s\n", size) },
        { "keys run together", repeated("token=", size) },
        { "keys in one stretch", "\"" + repeated("token=\\a password=x ", size) },
        { "stray quote, single-quoted", repeated("'x&\" , y', 'token=\\a b', ", size) },
        { "quotes after keys", repeated("password=\"", size) },
        { "low quotes", repeated("password=\u201e ", size) },
        { "quote, spaces, keys", "\"" + std::string(size / 2, ' ') + repeated(" token=\\a", size / 2) },
        { "65 keys, bare value over CJK", repeated(keys_before_cjk_value, size) },
        { "keys spaced around =", repeated("token = abc ", size) },
        { "keys with %3D run together", repeated("token%3D", size) },
        { "keys before long runs of spaces", repeated("password" + spaces, size) },
        { "keys, spaces, =, spaces", repeated("password" + spaces + "=" + spaces, size) },
        { "keys and = before spaces", repeated("password =" + spaces, size) },
    };
}

// Built once: each size's texts are read by the benchmarks and again for the summary.
std::vector<std::pair<std::string, std::string>> const& shapes_of(std::size_t size)
{
    static std::map<std::size_t, std::vector<std::pair<std::string, std::string>>> built;
    auto [found, inserted] = built.try_emplace(size);
    if (inserted)
        found->second = shapes(size);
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
