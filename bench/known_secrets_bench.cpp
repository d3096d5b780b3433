// The known-secret redactor over output that nearly matches eight long values (among them a key of 40 lines and
// a value of 8 long words, each printed with its end changed, a run of a repeated character that a value begins
// with, a JSON-escaped key cut in the middle), fed in reads of 8192 bytes as a stdio server's standard error is. Printed as a ratio to the same redactor over as much plain
// log text measured in the same run, at 256 KiB and 1 MiB (the cost per byte should not grow with the input).

#include "medians.h"
#include "shared/known_secrets.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using kestrin::bench::median_of;
using kestrin::bench::timed;
using kestrin::shared::redact::KnownSecretRedactor;

constexpr std::size_t kRead = 8192;

std::string opaque(std::mt19937& random, std::size_t length)
{
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text.push_back(kAlphabet[random() % kAlphabet.size()]);
    return text;
}

std::vector<std::string> const& secrets()
{
    static std::vector<std::string> const values = [] {
        std::mt19937 random(11);
        std::vector<std::string> result;
        for (int i = 0; i < 4; ++i)
            result.push_back("sk-" + opaque(random, 61));
        // Words too short to be secrets of their own, and words that are.
        for (auto [count, length] : { std::pair(12, 10), std::pair(8, 14) }) {
            std::string words;
            for (int word = 0; word < count; ++word)
                words += (word ? " " : "") + opaque(random, static_cast<std::size_t>(length));
            result.push_back(words);
        }
        std::string key = "-----BEGIN TEST KEY-----";
        for (int line = 0; line < 40; ++line)
            key += "\n" + opaque(random, 64);
        result.push_back(key + "\n-----END TEST KEY-----");
        result.push_back(std::string(255, 'x') + "Z");
        return result;
    }();
    return values;
}

// Each value printed as it nearly is, over and over: its last byte changed, a multi-word value cut after most of
// its words, the key JSON-escaped and cut.
std::string const& near_matches(std::size_t size)
{
    static std::map<std::size_t, std::string> made;
    auto& text = made[size];
    if (!text.empty())
        return text;
    auto const& values = secrets();
    for (std::size_t turn = 0; text.size() < size; ++turn) {
        auto value = values[turn % values.size()];
        value.back() = value.back() == 'q' ? 'r' : 'q';
        if (turn % values.size() == 6) {
            std::string escaped;
            for (char c : value.substr(0, value.size() / 2))
                escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
            value = escaped;
        }
        text += fmt::format("{{\"level\":\"warn\",\"msg\":\"near {}\"}}\n", value);
    }
    text.resize(size);
    return text;
}

std::string const& plain_text(std::size_t size)
{
    static std::map<std::size_t, std::string> made;
    auto& text = made[size];
    if (!text.empty())
        return text;
    constexpr std::string_view kWords[] = { "loading", "tool", "server", "ready", "request", "answered", "in", "ms", "cache", "miss", "retry", "connection" };
    std::mt19937 random(5);
    for (std::size_t line = 0; text.size() < size; ++line) {
        text += fmt::format("[{:06}] ", line);
        for (int word = 0; word < 10; ++word)
            text += std::string(kWords[random() % std::size(kWords)]) + " ";
        text += "\n";
    }
    text.resize(size);
    return text;
}

std::size_t redact_stream(std::string_view bytes)
{
    KnownSecretRedactor redactor(secrets(), "[redacted]");
    std::size_t out = 0;
    for (std::size_t start = 0; start < bytes.size(); start += kRead) {
        for (auto const& piece : redactor.feed(bytes.substr(start, kRead)))
            out += piece.text.size();
    }
    for (auto const& piece : redactor.finish())
        out += piece.text.size();
    return out;
}

void near_match_stream(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0));
    auto const& text = near_matches(size);
    timed(state, fmt::format("near {}", size), [&] { benchmark::DoNotOptimize(redact_stream(text)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void plain_text_stream(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0));
    auto const& text = plain_text(size);
    timed(state, fmt::format("plain {}", size), [&] { benchmark::DoNotOptimize(redact_stream(text)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(near_match_stream)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_text_stream)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}

int main(int argc, char** argv)
{
    if (!kestrin::bench::run_benchmarks(argc, argv))
        return 1;
    std::printf("\nmedians, near-matches of eight long values against plain log text through the same redactor:\n");
    for (std::size_t size : { std::size_t(256 << 10), std::size_t(1 << 20) }) {
        auto const near = median_of(fmt::format("near {}", size));
        auto const plain = median_of(fmt::format("plain {}", size));
        std::printf("  %4zu KiB   near-matches %8.3f ms (%7.1f ms per MiB)   plain %8.3f ms   ratio %.2f\n", size >> 10, near * 1e3,
            near * 1e3 * double(1 << 20) / double(size), plain * 1e3, plain > 0 ? near / plain : 0.0);
    }
    return 0;
}
