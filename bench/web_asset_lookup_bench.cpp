// How much a lookup in the embedded asset table costs beyond decompressing the same stream with the brotli
// decoder alone (into a buffer of the known size). Prints the ratio of the two after the usual report.

#include "web_assets/embedded.h"

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <cstdio>
#include <map>
#include <memory>

namespace {

using kestrin::web_assets::embedded_web_asset_table;

constexpr std::string_view kKey = KESTRIN_BENCH_ASSET_KEY;

std::string_view stored_stream()
{
    static auto const stored = embedded_web_asset_table().entries.find(kKey);
    if (!stored) {
        std::fprintf(stderr, "[bench] %s is not in the table\n", std::string(kKey).c_str());
        std::exit(1);
    }
    return *stored;
}

std::size_t content_size()
{
    static auto const size = embedded_web_asset_table().lookup(kKey).value_or("").size();
    return size;
}

void decoder_alone(benchmark::State& state)
{
    auto stored = stored_stream();
    auto const size = content_size();
    for (auto _ : state) {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
        std::size_t decoded_size = size;
        auto result = BrotliDecoderDecompress(stored.size(), reinterpret_cast<std::uint8_t const*>(stored.data()), &decoded_size, buffer.get());
        if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != size)
            state.SkipWithError("the decoder failed");
        benchmark::DoNotOptimize(buffer.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void table_lookup(benchmark::State& state)
{
    auto table = embedded_web_asset_table();
    auto const size = content_size();
    for (auto _ : state) {
        auto content = table.lookup(kKey);
        if (!content || content->size() != size)
            state.SkipWithError("the lookup failed");
        benchmark::DoNotOptimize(content->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(decoder_alone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(table_lookup)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's time per iteration so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override
    {
        for (auto const& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratio() const
    {
        auto decoder = m_seconds.find("decoder_alone/real_time");
        auto lookup = m_seconds.find("table_lookup/real_time");
        if (decoder == m_seconds.end() || lookup == m_seconds.end())
            return;
        std::printf("table lookup / brotli decoder alone: %.3f (%zu bytes from %zu stored)\n", lookup->second / decoder->second,
            content_size(), stored_stream().size());
    }

private:
    std::map<std::string, double> m_seconds;
};

}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    benchmark::Shutdown();
    return 0;
}
