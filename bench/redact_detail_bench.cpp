// The key=value detail redactor over texts shaped to make it read values again and again: keys run together, keys
// inside one long stretch, backslash-led values in single-quoted strings after stray double quotes, quotes after
// keys, low quotes never closed, a quote and a long run of spaces before keys, 65 keys run together before a bare
// value over CJK text, values that open with escaped quotes at ever more depths and in every spelling, keys with
// white space around their = and short values, keys with a percent-encoded = run together, keys followed by long
// runs of spaces with and without an = among them, a long cookie, a long list of authorization parameters, many
// authorization values, keys inside a cookie's quoted pair value, open prefixed quotes, quotes facing either way,
// openings two strings deep among quotes escaped three deep, keys inside one value of another quote, every kind of
// value opened near the start and closed at the end, a short line of keys and quotes repeated, and the readings of
// writers' quoting and lists repeated or long: quoted shell words, environments as JSON, escaped parameters and cookies,
// AWS signatures, folded Set-Cookie headers, cookie lists, triple quotes, = and & encoded twice, padded credentials.
// Printed per byte as a ratio to plain log text through the same redactor measured in the same run, at 1 MiB and
// 16 MiB (the cost per byte should not grow with the input).

#include "medians.h"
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

std::string repeated(std::string_view unit, std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += unit;
    return text;
}

// The \u and \x spellings of every quote a value may open with.
std::vector<std::string> quote_escapes()
{
    std::vector<std::string> spellings;
    for (char32_t quote : U"\"'`\u201C\u2018\u201E\u201A\u2039\u203A\u00AB\u00BB\u300C\u300E\uFF08\u3010\u300A\u3008\uFF02\uFF07")
        spellings.push_back(fmt::format("u{:04x}", static_cast<std::uint32_t>(quote)));
    for (auto const* byte : { "x22", "x27", "x60" })
        spellings.emplace_back(byte);
    return spellings;
}

// Keys whose values open with escaped quotes, `spellings` after one backslash, then two, and so on, each depth once
// (`deepest` 0) or up to `deepest` and again from one; closed by one quote at the end.
std::string escaped_openings(std::size_t size, std::vector<std::string> const& spellings, std::size_t deepest)
{
    std::string text;
    for (std::size_t depth = 1; text.size() < size; depth = deepest > 0 && depth == deepest ? 1 : depth + 1) {
        for (auto const& spelling : spellings)
            text += "token=" + std::string(depth, '\\') + spelling + "x ";
    }
    return text + '"';
}

// `token=\"x token=\\\"x …`: a quote escaped one string deeper for each key.
std::string deeper_escaped_quotes(std::size_t size)
{
    std::string text;
    for (std::size_t depth = 1; text.size() < size; depth += 2)
        text += "token=" + std::string(depth, '\\') + "\"x ";
    return text;
}

// A value of each kind a quote opens, opened near the start, then `more`, then a long stretch without an end of any
// kind, then every close.
std::string opened_at_the_start(std::size_t size, std::string_view more = "")
{
    std::string text;
    for (std::string_view opening : { "\"", "'", "`", "\u201C", "\u2018", "\u201E", "\u201A", "\u2039", "\u203A", "\u00AB",
             "\u00BB", "\u300C", "\u300E", "\uFF08", "\u3010", "\u300A", "\u3008", "\uFF02", "\uFF07" })
        text += "token=" + std::string(opening) + "a ";
    text += std::string(more) + repeated("abcdefgh", size);
    return text + "\"'`\u201D\u2019\u201C\u2018\u203A\u2039\u00BB\u00AB\u300D\u300F\uFF09\u3011\u300B\u3009\uFF02\uFF07\u301E\n";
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
        { "\\u201c at every depth", escaped_openings(size, { "u201c" }, 0) },
        { "22 escapes at every depth", escaped_openings(size, quote_escapes(), 0) },
        { "22 escapes at depths 1-64", escaped_openings(size, quote_escapes(), 64) },
        { "deeper escaped quotes", deeper_escaped_quotes(size) },
        { "keys spaced around =", repeated("token = abc ", size) },
        { "keys with %3D run together", repeated("token%3D", size) },
        { "keys before long runs of spaces", repeated("password" + spaces, size) },
        { "keys, spaces, =, spaces", repeated("password" + spaces + "=" + spaces, size) },
        { "keys and = before spaces", repeated("password =" + spaces, size) },
        { "long cookie value", "cookie=" + repeated("sid=s3cr3t; ", size) + " end" },
        { "long parameter list", "authorization=Digest " + repeated(R"(realm="a, b", nc=00000001, )", size) + " end" },
        { "many authorization values", repeated(R"(authorization=Digest a="x", b=y authorization=Bearer abc )", size) },
        { "keys inside a quoted pair value", "cookie=a=\"" + repeated("cookie=b=1; ", size) + "\" end" },
        { "open prefixed quotes", repeated("password=b'", size) },
        { "quotes facing either way",
            repeated("secret=\u201Dabc7 def7\u201D token=\u2019abc7\u2019 password=\u301Dabc7 def7\u301F cookie=\u300Dabc7\u300D ", size) },
        { "openings two strings deep", repeated(R"(token=\\\"x \\\\\\\"y )", size) },
        { "keys inside one other quote", "secret=\u301D" + repeated("secret=\u301Dx ", size) + "\u301E end" },
        { "every quote opened at the start", opened_at_the_start(size) },
        { "every kind opened at the start",
            opened_at_the_start(size, R"(token=\a token=\"a token=\\\"a token=\u201ca token=\x27a cookie=a=b; c="d )"
                                      R"(authorization=Digest a="b", c="d secret=〝a token=b'a token=”a token%3Dtoken=)") },
        { "a short line of keys and quotes", repeated("cookie=\\\"token=\\token=token=\"secret='\n", size) },        { "cookie=a= repeated", repeated("cookie=a=", size) },
        { "cookie=a=\" repeated", repeated("cookie=a=\"", size) },
        { "token=br repeated", repeated("token=br ", size) },
        { "quoted shell words", repeated(R"(+ : '--password=it'\''s a long passphrase' )", size) },
        { "environments as JSON", repeated(R"(["POSTGRES_PASSWORD=my secret pw", "PATH=/usr/bin"], )", size) },
        { "escaped parameters", repeated(R"({"msg": "authorization=Digest username=\"alice\", response=\"fwzza9\""} )", size) },
        { "long escaped cookie", "cookie=" + repeated(R"(sid=\"x y\"; )", size) + " end" },
        { "AWS signatures", repeated("authorization=AWS4-HMAC-SHA256 Credential=AKIA/aws4_request, SignedHeaders=host;x-amz-date, Signature=abc ", size) },
        { "long signed header list", "authorization=AWS4-HMAC-SHA256 SignedHeaders=" + repeated("host;", size) + " end" },
        { "folded set-cookies", "set-cookie=" + repeated("a=1; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly, ", size) + "end" },
        { "long cookie list", "{Cookie=[" + repeated("a=1; b=2, ", size) + "c=3], Host=[x]}" },
        { "cookie lists", repeated("{Cookie=[a=1; b=2], Host=[x]} ", size) },
        { "triple quotes", repeated(R"(secret = """x y""" )", size) },
        { "open triple quotes", repeated("password='''", size) },
        { "escaped triple quotes", repeated(R"(secret = \"\"\"x y\"\"\" token=\\\"\\\"\\\"z )", size) },
        { "keys with %253D and deeper &s", repeated("token%253Dx%252526", size) },
        { "padded credentials", repeated("{Authorization=Basic dXNl=, Accept=x} ", size) },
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
