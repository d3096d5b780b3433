#pragma once
// Medians of timed benchmark iterations, kept by name for the summary a benchmark prints after its run.

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kestrin::bench {

// Seconds, by the name given to `timed`.
inline std::map<std::string, double>& medians()
{
    static std::map<std::string, double> values;
    return values;
}

// The median timed under `name`, in seconds; 0 when it did not run (filtered out).
inline double median_of(std::string const& name)
{
    auto const found = medians().find(name);
    return found == medians().end() ? 0.0 : found->second;
}

// Runs the benchmarks the command line selects; false (after saying which) when it holds arguments that are not
// Google Benchmark's.
inline bool run_benchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

// Times every iteration itself, so that the median can be reported beside Google Benchmark's mean; also shown
// as the counter "p50_us".
template<typename Function>
void timed(benchmark::State& state, std::string const& name, Function function)
{
    std::vector<double> seconds;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        function();
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (seconds.empty())
        return;
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    medians()[name] = seconds[seconds.size() / 2];
    state.counters["p50_us"] = seconds[seconds.size() / 2] * 1e6;
}

}
