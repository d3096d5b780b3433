// The known-secret redactor over output that nearly matches eight long values (among them a key of 40 lines and
// a value of 8 long words, each printed with its end changed, a run of a repeated character that a value begins
// with, a JSON-escaped key cut in the middle), fed in reads of 8192 bytes as a stdio server's standard error is.
// Printed as a ratio to the same redactor over as much plain log text measured in the same run, at 256 KiB and
// 1 MiB (the cost per byte should not grow with the input); log text in Chinese against the same in English
// words; and the scrubbing of one error answer of a server with 200 values of 4 KiB, building the automaton for
// it against reading it with the automaton its start built. Also the building of a server start's automaton at
// the caps a server's environment has (32 values of 1 KiB and a credential of 2 KiB), in ASCII, in Chinese and
// heavy with quotes and backslashes: time and memory kept per KiB of values, each against the ASCII ones. And the
// near-matches percent-encoded in URLs (text full of `%` and `+`) as form encoders write them (a space as `+`)
// and as URL writers that keep `+` write them (every other byte but the unreserved ones as %XX), and
// base64-encoded in authorisation headers, against the near-matches as they are. And 50 and 200 backslash-led
// values whose rests are each other's suffixes, over runs of their character without a backslash before them,
// against plain log text through the same redactor, per byte. And form bodies of long runs of `+` (spaces as a form
// encoder writes them) with a value of `+` words alone between runs of spaces known beside the eight, against the
// same bodies through the eight alone.

#include "medians.h"
#include "shared/known_secrets.h"

#include <benchmark/benchmark.h>
#include <cctype>
#include <cstdio>
#include <fmt/format.h>
#include <malloc.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using kestrin::bench::median_of;
using kestrin::bench::timed;
using kestrin::shared::redact::KnownSecretRedactor;
using kestrin::shared::redact::KnownSecrets;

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

// The value of a turn, its last byte changed.
std::string nearly(std::size_t turn)
{
    auto value = secrets()[turn % secrets().size()];
    value.back() = value.back() == 'q' ? 'r' : 'q';
    return value;
}

// Each value printed as it nearly is, over and over: its last byte changed, a multi-word value cut after most of
// its words, the key JSON-escaped and cut.
std::string const& near_matches(std::size_t size)
{
    static std::map<std::size_t, std::string> made;
    auto& text = made[size];
    if (!text.empty())
        return text;
    for (std::size_t turn = 0; text.size() < size; ++turn) {
        auto value = nearly(turn);
        if (turn % secrets().size() == 6) {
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

// The same values as a form body writes them (every byte but the unreserved ones as %XX, a space as +), as a URL
// writer that keeps `+` writes them (a space as %20), and in base64, each with its end changed: text full of `%`
// and `+`, and long runs of base64.
enum class Encoding { Percent, PercentPlusKept, Base64 };

std::string percent_encoded(std::string_view value, bool plus_kept = false)
{
    std::string out;
    for (char c : value) {
        auto const byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || (plus_kept && c == '+'))
            out.push_back(c);
        else if (c == ' ' && !plus_kept)
            out.push_back('+');
        else
            out += fmt::format("%{:02X}", byte);
    }
    return out;
}

std::string base64_encoded(std::string_view value)
{
    constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < value.size(); at += 3) {
        std::uint32_t bits = 0;
        auto const count = std::min<std::size_t>(3, value.size() - at);
        for (std::size_t index = 0; index < 3; ++index)
            bits = (bits << 8) | (index < count ? static_cast<unsigned char>(value[at + index]) : 0);
        for (std::size_t index = 0; index <= count; ++index)
            out.push_back(kDigits[(bits >> (18 - 6 * index)) & 63]);
    }
    return out;
}

std::string const& encoded_near_matches(Encoding encoding, std::size_t size)
{
    static std::map<std::pair<Encoding, std::size_t>, std::string> made;
    auto& text = made[{ encoding, size }];
    if (!text.empty())
        return text;
    for (std::size_t turn = 0; text.size() < size; ++turn) {
        auto const value = nearly(turn);
        if (encoding == Encoding::Percent)
            text += fmt::format("GET /v1/search?q=near+{}&page=2 HTTP/1.1\n", percent_encoded(value));
        else if (encoding == Encoding::PercentPlusKept)
            text += fmt::format("connect ECONNREFUSED postgres://app:{}@db.internal:5432/app\n", percent_encoded(value, true));
        else
            text += fmt::format("Authorization: Basic {}\n", base64_encoded("svc:" + value));
    }
    text.resize(size);
    return text;
}

enum class Language { English, Chinese };

std::string const& plain_text(std::size_t size, Language language = Language::English)
{
    static std::map<std::pair<std::size_t, Language>, std::string> made;
    auto& text = made[{ size, language }];
    if (!text.empty())
        return text;
    constexpr std::string_view kWords[] = { "loading", "tool", "server", "ready", "request", "answered", "in", "ms", "cache", "miss", "retry", "connection" };
    constexpr std::string_view kChinese[] = { "加载", "工具", "服务器", "就绪", "请求", "已应答", "用时", "毫秒", "缓存", "未命中", "重试", "连接" };
    std::mt19937 random(5);
    for (std::size_t line = 0; text.size() < size; ++line) {
        text += fmt::format("[{:06}] ", line);
        for (int word = 0; word < 10; ++word)
            text += std::string(language == Language::English ? kWords[random() % std::size(kWords)] : kChinese[random() % std::size(kChinese)]) + " ";
        text += "\n";
    }
    text.resize(size);
    return text;
}

std::shared_ptr<KnownSecrets const> const& known()
{
    static auto const made = std::make_shared<KnownSecrets const>(secrets());
    return made;
}

std::size_t redact_stream(std::string_view bytes, std::shared_ptr<KnownSecrets const> const& secrets = known())
{
    KnownSecretRedactor redactor(secrets, "[redacted]");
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

void percent_near_match_stream(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0));
    auto const& text = encoded_near_matches(Encoding::Percent, size);
    timed(state, fmt::format("percent {}", size), [&] { benchmark::DoNotOptimize(redact_stream(text)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void percent_plus_kept_near_match_stream(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0));
    auto const& text = encoded_near_matches(Encoding::PercentPlusKept, size);
    timed(state, fmt::format("percent-kept {}", size), [&] { benchmark::DoNotOptimize(redact_stream(text)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void base64_near_match_stream(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0));
    auto const& text = encoded_near_matches(Encoding::Base64, size);
    timed(state, fmt::format("base64 {}", size), [&] { benchmark::DoNotOptimize(redact_stream(text)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void plain_text_stream(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0));
    auto const& text = plain_text(size);
    timed(state, fmt::format("plain {}", size), [&] { benchmark::DoNotOptimize(redact_stream(text)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void chinese_text_stream(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0));
    auto const& text = plain_text(size, Language::Chinese);
    timed(state, fmt::format("chinese {}", size), [&] { benchmark::DoNotOptimize(redact_stream(text)); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// `count` backslash-led values whose rests are each other's suffixes: a backslash and 12 + i times one character.
std::shared_ptr<KnownSecrets const> const& suffix_values(std::size_t count)
{
    static std::map<std::size_t, std::shared_ptr<KnownSecrets const>> made;
    auto& secrets = made[count];
    if (!secrets) {
        std::vector<std::string> values;
        for (std::size_t index = 0; index < count; ++index)
            values.push_back("\\" + std::string(12 + index, 'k'));
        secrets = std::make_shared<KnownSecrets const>(values);
    }
    return secrets;
}

// Text that nearly matches a chain of `count`: runs of its character longer than every rest, without the
// backslash the values need before them.
std::string const& suffix_near_matches(std::size_t count, std::size_t size)
{
    static std::map<std::pair<std::size_t, std::size_t>, std::string> made;
    auto& text = made[{ count, size }];
    if (!text.empty())
        return text;
    while (text.size() < size)
        text += fmt::format("warn: pattern {} rejected\n", std::string(12 + count + 7, 'k'));
    text.resize(size);
    return text;
}

void suffix_near_match_stream(benchmark::State& state)
{
    auto const count = static_cast<std::size_t>(state.range(0));
    auto const& text = suffix_near_matches(count, 1 << 20);
    timed(state, fmt::format("suffix near {}", count), [&] { benchmark::DoNotOptimize(redact_stream(text, suffix_values(count))); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void suffix_plain_text_stream(benchmark::State& state)
{
    auto const count = static_cast<std::size_t>(state.range(0));
    auto const& text = plain_text(1 << 20);
    timed(state, fmt::format("suffix plain {}", count), [&] { benchmark::DoNotOptimize(redact_stream(text, suffix_values(count))); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The eight values and one of 32 words of `+` alone between runs of 16 spaces: each `+` of a run of them may begin
// that value, go on with it as written, or stand for one of its spaces.
std::shared_ptr<KnownSecrets const> const& plus_word_values()
{
    static auto const made = [] {
        auto values = secrets();
        std::string value = "+";
        for (int word = 0; word < 32; ++word)
            value += std::string(16, ' ') + "+";
        values.push_back(value);
        return std::make_shared<KnownSecrets const>(values);
    }();
    return made;
}

// Form bodies whose fields hold runs of 512 spaces, the length that costs most with the value above known.
std::string const& plus_runs()
{
    static std::string const text = [] {
        std::string made;
        while (made.size() < (1 << 20))
            made += "POST /v1/notes body=" + std::string(512, '+') + "&draft=1\n";
        made.resize(1 << 20);
        return made;
    }();
    return text;
}

void plus_runs_with_plus_words(benchmark::State& state)
{
    timed(state, "plus runs, plus words", [&] { benchmark::DoNotOptimize(redact_stream(plus_runs(), plus_word_values())); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plus_runs().size()));
}

void plus_runs_without(benchmark::State& state)
{
    timed(state, "plus runs", [&] { benchmark::DoNotOptimize(redact_stream(plus_runs())); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plus_runs().size()));
}

// A server's environment of 200 values of 4 KiB, and one error answer it gave.
std::vector<std::string> const& environment()
{
    static std::vector<std::string> const values = [] {
        std::mt19937 random(13);
        std::vector<std::string> result;
        for (int i = 0; i < 200; ++i)
            result.push_back(opaque(random, 4096));
        return result;
    }();
    return values;
}

std::string const kErrorAnswer = "error -32603: tool \"search\" failed: upstream answered 401 Unauthorized for https://api.example.test/v2/search";

void error_answer_building(benchmark::State& state)
{
    auto const& values = environment();
    timed(state, "error built", [&] { benchmark::DoNotOptimize(kestrin::shared::redact::redact_known_secrets(kErrorAnswer, KnownSecrets(values), "[redacted]")); });
}

void error_answer_built(benchmark::State& state)
{
    static KnownSecrets const made(environment());
    timed(state, "error read", [&] { benchmark::DoNotOptimize(kestrin::shared::redact::redact_known_secrets(kErrorAnswer, made, "[redacted]")); });
}

enum class Script { Ascii, Chinese, Quotes };

// What a server start's environment holds at most: 32 values of 1 KiB (words of several lengths) and a JSON
// credential of 2 KiB, written in one script.
std::vector<std::string> const& capped_values(Script script)
{
    static std::map<Script, std::vector<std::string>> made;
    auto& values = made[script];
    if (!values.empty())
        return values;
    constexpr std::string_view kChinese[] = { "加载", "工具", "服务器", "就绪", "请求", "已应答", "密钥", "令牌" };
    std::mt19937 random(17);
    auto character = [&] {
        switch (script) {
        case Script::Ascii:
            return opaque(random, 1);
        case Script::Chinese:
            return std::string(kChinese[random() % std::size(kChinese)]);
        case Script::Quotes:
            return std::string(random() % 2 ? "\"" : "\\") + opaque(random, 1);
        }
        return std::string();
    };
    auto value = [&](std::size_t size) {
        std::string text;
        while (text.size() < size)
            text += random() % 9 == 0 ? " " : character();
        return text;
    };
    for (int index = 0; index < 32; ++index)
        values.push_back(value(1024));
    values.push_back(R"({"type":"service_account","private_key":")" + value(1900) + R"(\n"})");
    return values;
}

std::size_t kib_of(std::vector<std::string> const& values)
{
    std::size_t bytes = 0;
    for (auto const& value : values)
        bytes += value.size();
    return bytes / 1024;
}

// Bytes in use on the heap, large blocks (mapped apart) included.
std::size_t allocated()
{
    auto const info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::map<Script, double>& kept_bytes()
{
    static std::map<Script, double> values;
    return values;
}

constexpr std::string_view name_of(Script script)
{
    return script == Script::Ascii ? "ASCII" : script == Script::Chinese ? "Chinese" : "quote-heavy";
}

void start_building(benchmark::State& state)
{
    auto const script = static_cast<Script>(state.range(0));
    auto const& values = capped_values(script);
    timed(state, fmt::format("build {}", name_of(script)), [&] {
        auto const before = allocated();
        KnownSecrets const built(values);
        kept_bytes()[script] = static_cast<double>(allocated() - before);
        benchmark::DoNotOptimize(&built);
    });
}

BENCHMARK(near_match_stream)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(percent_near_match_stream)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(percent_plus_kept_near_match_stream)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(base64_near_match_stream)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(suffix_near_match_stream)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(suffix_plain_text_stream)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(plus_runs_with_plus_words)->Unit(benchmark::kMillisecond);
BENCHMARK(plus_runs_without)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_text_stream)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(chinese_text_stream)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(error_answer_building)->Unit(benchmark::kMillisecond);
BENCHMARK(error_answer_built)->Unit(benchmark::kMicrosecond);
BENCHMARK(start_building)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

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
    auto const near = median_of(fmt::format("near {}", 1 << 20));
    for (auto [encoding, label] : { std::pair { "percent", "percent-encoded," }, std::pair { "percent-kept", "percent-encoded with + kept," },
             std::pair { "base64", "base64-encoded," } }) {
        auto const encoded = median_of(fmt::format("{} {}", encoding, 1 << 20));
        std::printf("near-matches %s 1 MiB: %8.3f ms against the near-matches as they are %8.3f ms   ratio %.2f\n", label, encoded * 1e3,
            near * 1e3, near > 0 ? encoded / near : 0.0);
    }
    std::printf("backslash-led values that are each other's suffixes, near-matches against plain log text through the same redactor, 1 MiB:\n");
    for (std::size_t count : { std::size_t(50), std::size_t(200) }) {
        auto const suffix_near = median_of(fmt::format("suffix near {}", count)) / double(suffix_near_matches(count, 1 << 20).size());
        auto const suffix_plain = median_of(fmt::format("suffix plain {}", count)) / double(plain_text(1 << 20).size());
        std::printf("  %3zu values   near-matches %7.2f ns per byte   plain %7.2f ns per byte   ratio %.2f\n", count, suffix_near * 1e9,
            suffix_plain * 1e9, suffix_plain > 0 ? suffix_near / suffix_plain : 0.0);
    }
    auto const plus_words = median_of("plus runs, plus words");
    auto const plus_alone = median_of("plus runs");
    std::printf("form bodies of runs of + (1 MiB), a value of + words between runs of spaces known: %8.3f s per MiB against %8.3f s "
                "through the eight values alone   ratio %.0f\n",
        plus_words, plus_alone, plus_alone > 0 ? plus_words / plus_alone : 0.0);
    auto const english = median_of(fmt::format("plain {}", 1 << 20));
    auto const chinese = median_of(fmt::format("chinese {}", 1 << 20));
    std::printf("log text in Chinese against English words, 1 MiB: %8.3f ms against %8.3f ms   ratio %.2f\n", chinese * 1e3, english * 1e3,
        english > 0 ? chinese / english : 0.0);
    auto const building = median_of("error built");
    auto const reading = median_of("error read");
    std::printf("one error answer, 200 values of 4 KiB: automaton built for it %8.3f ms, built at the start %8.4f ms   ratio %.0f\n", building * 1e3,
        reading * 1e3, reading > 0 ? building / reading : 0.0);
    std::printf("a server start's automaton at the caps (32 values of 1 KiB, a credential of 2 KiB), per KiB of values:\n");
    auto const ascii_time = median_of("build ASCII");
    auto const ascii_kib = static_cast<double>(kib_of(capped_values(Script::Ascii)));
    for (auto script : { Script::Ascii, Script::Chinese, Script::Quotes }) {
        auto const kib = static_cast<double>(kib_of(capped_values(script)));
        auto const time = median_of(fmt::format("build {}", name_of(script)));
        auto const kept = kept_bytes()[script];
        std::printf("  %-11.*s %5.0f KiB   built in %8.3f ms (%6.1f us per KiB)   keeps %8.1f KiB (%5.1f KiB per KiB)   time ratio %.2f   memory ratio %.2f\n",
            static_cast<int>(name_of(script).size()), name_of(script).data(), kib, time * 1e3, time * 1e6 / kib, kept / 1024, kept / 1024 / kib,
            ascii_time > 0 ? (time / kib) / (ascii_time / ascii_kib) : 0.0,
            kept_bytes()[Script::Ascii] > 0 ? (kept / kib) / (kept_bytes()[Script::Ascii] / ascii_kib) : 0.0);
    }
    return 0;
}
