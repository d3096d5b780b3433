#include "modules/local_mcp/stdio/stderr.h"

#include "modules/local_mcp/stdio/process.h"
#include "shared/process.h"
#include "stdio_test_support.h"
#include "support/test_support.h"

#include <algorithm>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace kestrin::modules::local_mcp::stdio {
namespace {

using namespace std::chrono_literals;
using namespace kestrin::modules::local_mcp::stdio::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

SharedSecrets known(std::vector<std::string> const& secrets) { return std::make_shared<shared::redact::KnownSecrets const>(secrets); }

// Feeds `bytes` through a real pipe into a pump and returns the ring once the stream has ended.
std::vector<std::string> pumped(shared::async::Runtime& runtime, std::string const& bytes, std::vector<std::string> const& secrets = {})
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    auto ring = std::make_shared<StderrRing>();
    auto pump = pump_stderr(runtime.executor(), asio::posix::stream_descriptor(runtime.executor(), ends[0]), ring, known(secrets));
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto count = ::write(ends[1], bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 3000));
            if (count <= 0)
                break;
            done += static_cast<std::size_t>(count);
        }
        ::close(ends[1]);
    });
    writer.join();
    EXPECT_TRUE(eventually([&] { return pump.done(); }));
    return ring->lines();
}

// The raw lines of a byte stream fed in pieces of `piece` bytes.
std::vector<std::string> split(std::string_view bytes, std::size_t piece, std::vector<std::string> const& secrets = {})
{
    StderrLineSplitter splitter(known(secrets));
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < bytes.size(); start += piece) {
        for (auto& line : splitter.feed(bytes.substr(start, piece)))
            lines.push_back(std::move(line));
    }
    for (auto& line : splitter.finish())
        lines.push_back(std::move(line));
    return lines;
}

// The lines a pump would keep of the raw lines of a splitter.
std::vector<std::string> shown(std::vector<std::string> const& raw)
{
    static shared::redact::KnownSecrets const none({});
    std::vector<std::string> lines;
    for (auto const& line : raw) {
        if (auto kept = scrub_stderr_line(shared::process::decode_console_bytes(line), none))
            lines.push_back(std::move(*kept));
    }
    return lines;
}

// The lines a pump would keep of a byte stream fed in pieces of `piece` bytes.
std::vector<std::string> kept(std::string_view bytes, std::size_t piece, std::vector<std::string> const& secrets)
{
    return shown(split(bytes, piece, secrets));
}

// Whether a line shows a word of `secret` (split at ASCII white space) longer than three bytes.
bool shows_a_word_of(std::vector<std::string> const& lines, std::string_view secret)
{
    constexpr std::string_view white = " \t\r\n";
    for (std::size_t start = secret.find_first_not_of(white); start != std::string_view::npos;) {
        auto const end = std::min(secret.find_first_of(white, start), secret.size());
        auto const word = secret.substr(start, end - start);
        start = secret.find_first_not_of(white, end);
        if (word.size() <= 3)
            continue;
        if (std::ranges::any_of(lines, [&](std::string const& line) { return line.find(word) != std::string::npos; }))
            return true;
    }
    return false;
}

TEST(StderrCapture, lines_keep_their_first_1024_bytes_without_line_ends)
{
    std::string const secret = "s3cr3t-value-xyz";
    std::string const long_line = std::string(1024, 'a') + std::string(3976, 'b');
    struct Case {
        char const* label;
        std::string bytes;
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        { "5000-byte line", long_line + "\nnext\n", { std::string(1024, 'a'), "next" } },
        { "1024-byte line", std::string(1024, 'c') + "\r\n", { std::string(1024, 'c') } },
        { "CRLF", "one\r\ntwo\r\n", { "one", "two" } },
        { "only the last carriage return", "one\r\r\n", { "one\r" } },
        { "final line without line feed", "one\nlast", { "one", "last" } },
        { "empty lines stay for the scrubber", "\n\none\n", { "", "", "one" } },
        // The cut fell inside the secret: its first four bytes are kept, and must not show.
        { "secret across the cut", std::string(1020, ' ') + secret + " tail\n", { std::string(1020, ' ') + "[redacted]" } },
        { "cut outside any secret", std::string(1020, ' ') + "abcdefgh\n", { std::string(1020, ' ') + "abcd" } },
        { "secret start without a cut", "ends with s3cr\n", { "ends with s3cr" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        for (std::size_t piece : { std::size_t(7), std::size_t(8192) })
            EXPECT_EQ(split(test.bytes, piece, { secret }), test.lines) << "in pieces of " << piece;
    }
}

TEST(StderrCapture, the_pump_decodes_scrubs_and_drops_blank_lines)
{
    shared::async::Runtime runtime(1);
    std::string const secret = "s3cr3t-value-xyz";
    std::string words;
    for (int i = 0; i < 1000; ++i)
        words += "word ";
    struct Case {
        char const* label;
        std::string bytes;
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        // Kept to 1024 bytes, then shortened by the sanitizer; the next line is whole.
        { "5000-byte line", words + "\nnext\n", { words.substr(0, 179) + "...", "next" } },
        { "CRLF", "one\r\ntwo\r\n", { "one", "two" } },
        { "final line without line feed", "one\nlast", { "one", "last" } },
        { "blank lines", "\n   \n\t\r\none\n\n", { "one" } },
        { "surrounding white space", "  padded  \n", { "padded" } },
        { "invalid UTF-8", "bad \xff\xfe byte\n", { "bad \xEF\xBF\xBD\xEF\xBF\xBD byte" } },
        { "secret across the cut", std::string(1020, ' ') + secret + " tail\nafter " + secret + "\n", { "[redacted]", "after [redacted]" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        EXPECT_EQ(pumped(runtime, test.bytes, { secret }), test.lines);
    }
}

TEST(StderrCapture, the_ring_keeps_the_newest_twenty_lines_oldest_first)
{
    shared::async::Runtime runtime(1);
    std::string bytes;
    for (int i = 1; i <= 45; ++i)
        bytes += "line " + std::to_string(i) + "\n";
    auto lines = pumped(runtime, bytes);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "line 26");
    EXPECT_EQ(lines.back(), "line 45");

    StderrRing ring;
    EXPECT_EQ(latest_stderr_line(ring), std::nullopt);
    push_stderr_ring(ring, "a");
    push_stderr_ring(ring, "b");
    EXPECT_EQ(latest_stderr_line(ring), "b");
}

TEST(StderrCapture, secrets_are_the_longer_values_longest_first_without_repeats)
{
    Environment env { { "A", "abc" }, { "B", "abcd" }, { "C", "zzzzzz" }, { "D", "abcdefgh" }, { "F", "abcd" }, { "G", "wxyz" } };
    EXPECT_THAT(extract_redaction_secrets(env), ElementsAre("abcdefgh", "zzzzzz", "abcd", "wxyz"));
    EXPECT_THAT(extract_redaction_secrets({}), IsEmpty());
}

TEST(StderrCapture, environment_values_are_redacted)
{
    auto secrets = extract_redaction_secrets({ { "KEY", "sk-live-1234" }, { "PREFIX", "sk-live" }, { "SHORT", "abc" }, { "FOUR", "wxyz" } });
    struct Case {
        char const* line;
        std::optional<std::string> kept;
    };
    Case const cases[] = {
        { "auth sk-live-1234 failed", "auth [redacted] failed" },
        { "prefix sk-live only", "prefix [redacted] only" },
        { "wxyz and wxyz", "[redacted] and [redacted]" },
        { "abc stays", "abc stays" },
        { "   ", std::nullopt },
        { " sk-live-1234 ", "[redacted]" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.line);
        EXPECT_EQ(scrub_stderr_line(test.line, shared::redact::KnownSecrets(secrets)), test.kept);
    }
}

// The sanitizer joins words with single spaces, so a secret printed with any other spacing must be caught before.
TEST(StderrCapture, a_secret_is_redacted_whatever_its_spacing)
{
    struct Case {
        char const* secret;
        char const* line;
        std::optional<std::string> kept;
    };
    Case const cases[] = {
        { "correct horse battery", "auth with correct horse battery", "auth with [redacted]" },
        { "correct horse battery", "auth with correct  horse\tbattery", "auth with [redacted]" },
        { "correct horse battery", "auth with correct\t\thorse \v battery!", "auth with [redacted]!" },
        { "correct horse battery", "correct\u3000horse\u00a0battery ok", "[redacted] ok" },
        { "correct horse battery", "correct\x01horse\x1f" "battery", "[redacted]" },
        { "correct\thorse  battery", "auth with correct horse battery", "auth with [redacted]" },
        { " correct horse battery ", "x correct horse battery y", "x [redacted] y" },
        { "correct horse battery", "correcthorse battery", "correcthorse battery" },
        // Short words of a secret are not secrets of their own.
        { "correct horse battery", "correct horse and battery", "correct horse and battery" },
        { "correct horse battery", "correct horse correct  horse battery", "correct horse [redacted]" },
        // Escaped one level deeper than the backslash before it, which takes its first letter.
        { "tiger\tlily-4417", R"(seed \tiger\tlily-4417 loaded)", R"(seed \[redacted] loaded)" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.line);
        EXPECT_EQ(scrub_stderr_line(test.line, *make_redaction_secrets({ { "PASSPHRASE", test.secret } })), test.kept);
    }
}

TEST(StderrCapture, a_cut_inside_a_spaced_secret_hides_its_beginning)
{
    std::string const secret = "correct horse battery";
    for (std::string printed : { "correct  horse\tbattery", "correct\t horse battery" }) {
        SCOPED_TRACE(printed);
        auto lines = split(std::string(1014, ' ') + printed + " tail\n", 8192, { secret });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string(1014, ' ') + "[redacted]");
    }
}

// Secrets are replaced on the stream before it is cut into lines, so neither the line feeds printed inside a
// secret nor the reads that split it let a part of it through.
TEST(StderrCapture, a_secret_is_redacted_across_line_breaks_and_reads)
{
    shared::async::Runtime runtime(1);
    std::string const words = "alpha-7 bravo-8 charlie-9";
    std::string const key = "-----BEGIN TEST KEY-----\nMIIBVgIBADANBgkqhkiG9w0B\nAQEFAASCAUAwggE8AgEAAkEA\n-----END TEST KEY-----";
    std::string one_line = key;
    std::ranges::replace(one_line, '\n', ' ');
    std::string const two_lines = "SECRET-LINE-ONE\nSECRET-LINE-TWO";
    std::string const pad(1020, ' ');
    struct Case {
        char const* label;
        std::string secret;
        std::string bytes;
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        { "one line", words, "bad key: alpha-7 bravo-8 charlie-9\n", { "bad key: [redacted]" } },
        { "spaces, tabs and runs of them", words, "bad key: alpha-7  \t bravo-8\t\tcharlie-9 end\n", { "bad key: [redacted] end" } },
        { "a line feed between words", words, "bad key: alpha-7\nbravo-8\ncharlie-9\nnext\n", { "bad key: [redacted]", "next" } },
        { "CRLF between words", words, "bad key: alpha-7\r\nbravo-8\r\ncharlie-9\r\nnext\r\n", { "bad key: [redacted]", "next" } },
        { "a multi-line key printed as it is", key, "loaded key\n" + key + "\nready\n", { "loaded key", "[redacted]", "ready" } },
        { "a multi-line key printed on one line", key, "key " + one_line + " ok\n", { "key [redacted] ok" } },
        { "a multi-line value printed after a text", two_lines, "bad key: " + two_lines + "\n", { "bad key: [redacted]" } },
        { "a secret cut by the line-length cap", words, pad + "alpha-7 bravo-8 charlie-9 and more\nnext\n", { "[redacted]", "next" } },
        { "a multi-line key cut by the cap", key, pad + key + " tail\nnext\n", { "[redacted]", "tail", "next" } },
        { "the stream ends inside the secret", two_lines, "bad key: SECRET-LINE-ONE\n", { "bad key: [redacted]" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        auto const lines = pumped(runtime, test.bytes, { test.secret });
        EXPECT_EQ(lines, test.lines);
        EXPECT_FALSE(shows_a_word_of(lines, test.secret));
        for (std::size_t piece : { std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(8192) })
            EXPECT_EQ(kept(test.bytes, piece, { test.secret }), test.lines) << "in pieces of " << piece;
    }
    // A value that begins a longer one: the longer is replaced whole, even when the reads come byte by byte.
    auto const secrets = extract_redaction_secrets({ { "KEY", "sk-live\n1234" }, { "PREFIX", "sk-live" } });
    EXPECT_EQ(kept("auth sk-live\r\n1234 and sk-live\nx\n", 1, secrets), (std::vector<std::string> { "auth [redacted]", "and [redacted]", "x" }));
}

// The 1024-byte cut can fall inside a separator of several bytes: half a separator still counts as one.
TEST(StderrCapture, a_secret_with_wide_separators_is_redacted_at_every_cut)
{
    shared::async::Runtime runtime(1);
    std::string const secret = "open sesame now";
    std::string const printed = "open\u00a0sesame\u3000now";
    for (std::size_t start = kStderrLineBytes - printed.size() - 1; start <= kStderrLineBytes + 1; ++start) {
        SCOPED_TRACE(start);
        auto const bytes = "log:" + std::string(start - 4, ' ') + printed + std::string(40, ' ') + "and the rest\nnext\n";
        std::vector<std::string> const expected { start < kStderrLineBytes ? "log: [redacted]" : "log:", "next" };
        EXPECT_EQ(pumped(runtime, bytes, { secret }), expected);
        EXPECT_EQ(kept(bytes, 8192, { secret }), expected);
    }
    // A stream that never completes the secret holds none of it, whatever the cut keeps of its beginning.
    std::string const beginning = "open\u00a0sesame\u3000no";
    for (std::size_t start = kStderrLineBytes - beginning.size() + 1; start < kStderrLineBytes; ++start) {
        SCOPED_TRACE(start);
        auto const bytes = "log:" + std::string(start - 4, ' ') + beginning + "\n";
        auto const lines = kept(bytes, 8192, { secret });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("log: o")) << lines[0];
        EXPECT_EQ(lines[0].find("[redacted]"), std::string::npos) << lines[0];
    }
}

// What a server prints of its keys: spellings that differ from the value (JSON escapes at any depth, percent
// escapes, base64, a logger's cut, a prefix on each line, a part of the value alone) and other secrets overlapping
// it. Each is followed by a
// line of its own, so that a match breaks off in the middle of the stream; the controls show what must stay.
TEST(StderrCapture, what_a_server_prints_of_its_secrets_is_redacted_through_the_pump)
{
    shared::async::Runtime runtime(1);
    std::string const words = "alpha-7 bravo-8 charlie-9";
    std::string const key = "-----BEGIN TEST KEY-----\nMIIBVgIBADANBgkqhkiG9w0B\nAQEFAASCAUAwggE8AgEAAkEA\n-----END TEST KEY-----";
    auto const key_with = [&](std::string_view line_feed) {
        std::string out;
        for (char c : key)
            out += c == '\n' ? std::string(line_feed) : std::string(1, c);
        return out;
    };
    std::string const json_key = key_with("\\n");
    std::string const credential = R"({"type":"service_account","private_key":")" + json_key + R"(\n","client_email":"bot@example.test"})";
    std::vector<std::string> const overlapping { "alpha-Q7x9Lm2P", "Lm2P-wR4tZ8kD" };
    std::vector<std::string> const chained { "BEGIN KEY\nsesame", "sesame street now" };
    struct Case {
        char const* label;
        std::vector<std::string> secrets;
        std::string bytes;
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        { "a key logged as a JSON string", { key }, R"({"level":"info","msg":"loaded )" + json_key + "\"}\nnext\n", { R"({"level":"info","msg":"loaded [redacted]"})", "next" } },
        { "a key logged as JSON inside a JSON string", { key }, R"(log "{\"msg\": \"loaded )" + key_with("\\\\n") + R"(\"}")" "\nnext\n",
            { R"(log "{\"msg\": \"loaded [redacted]\"}")", "next" } },
        { "a key cut by a logger", { key }, "key: " + key.substr(0, 55) + "\u2026(truncated)\nnext\n", { "key: [redacted]", "[redacted]", "AQEFA\u2026(truncated)", "next" } },
        { "a JSON key cut by a logger", { key }, R"({"msg":")" + json_key.substr(0, 58) + "...\"}\nnext\n", { R"({"msg":"[redacted]\n[redacted]\nAQEFAA..."})", "next" } },
        { "a key body without its header", { key }, key.substr(25) + "\nnext\n", { "[redacted]", "[redacted]", "[redacted]", "next" } },
        { "a key with each line prefixed", { key }, "[srv] " + key_with("\n[srv] ") + "\nnext\n",
            { "[srv] [redacted]", "[srv] [redacted]", "[srv] [redacted]", "[srv] [redacted]", "next" } },
        { "a key from a JSON credential", { credential }, "loaded " + key + "\nnext\n",
            { "loaded -----BEGIN TEST KEY-----", "[redacted]", "[redacted]", "[redacted]", "next" } },
        { "the later word of two alone", { "user-7 Zk81pQ7x-Lm2Wv9Ry" }, "key Zk81pQ7x-Lm2Wv9Ry rejected\nnext\n", { "key [redacted] rejected", "next" } },
        { "non-ASCII letters as \\u escapes", { "Kennwort-Gr\u00f6\u00dfe-7781" }, R"({"pw":"Kennwort-Gr\u00f6\u00dfe-7781"})" "\n",
            { R"({"pw":"[redacted]"})" } },
        { "HTML characters as \\u escapes", { "p&ss<w0rd>" }, R"({"pw":"p\u0026ss\u003cw0rd\u003e"})" "\n", { R"({"pw":"[redacted]"})" } },
        { "a secret after a backslash", { "tiger-lily-4417" }, "seed \\tiger-lily-4417 loaded\n", { "seed \\[redacted] loaded" } },
        { "a tab escaped after a backslash", { "tiger\tlily-4417" }, "seed \\tiger\\tlily-4417 loaded\n", { "seed \\[redacted] loaded" } },
        { "an endless run of a secret", { "====" }, "pad " + std::string(1 << 20, '=') + "\nnext\n", { "pad [redacted]", "next" } },
        { "overlapping values", overlapping, "auth alpha-Q7x9Lm2P-wR4tZ8kD failed\nnext\n", { "auth [redacted] failed", "next" } },
        { "a value whose end begins another", chained, "BEGIN KEY\nsesame street now\nnext\n", { "[redacted]", "next" } },
        { "the same at the end of the stream", chained, "BEGIN KEY\nsesame street now", { "[redacted]" } },
        { "CRLF", { words }, "bad: alpha-7\r\nbravo-8\r\ncharlie-9\r\nnext\r\n", { "bad: [redacted]", "next" } },
        { "tabs, plain and escaped", { words }, "bad: alpha-7\tbravo-8\\tcharlie-9\tok\n", { "bad: [redacted] ok" } },
        { "a key in a query an HTTP client could not send", { "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY" },
            "Max retries exceeded with url: /v1/search?key=wJalrXUtnFEMI%2FK7MDENG%2fbPxRfiCYEXAMPLEKEY (Caused by x)\nnext\n",
            { "Max retries exceeded with url: /v1/search?key=[redacted] (Caused by x)", "next" } },
        { "a password in a connection URL", { "p@ss:w/rd!Xq9#zL-2024" }, "connect postgresql://app:p%40ss%3Aw%2Frd%21Xq9%23zL-2024@db.internal:5432/app failed\n",
            { "connect postgresql://app:[redacted]@db.internal:5432/app failed" } },
        { "a passphrase in a form body", { "correct horse battery staple" }, "body: passphrase=correct+horse+battery+staple&x=1\n",
            { "body: passphrase=[redacted]&x=1" } },
        { "a password in basic authorisation", { "Tr0ub4dor&3" }, "> Authorization: Basic c3ZjOlRyMHViNGRvciYz\r\n> Accept: */*\r\n",
            { "> Authorization: Basic c3ZjO[redacted]", "> Accept: */*" } },
        { "a URL's user information, + as written", { "q7+Zk3/Lm8+Pa2Xw9/Tb4+Hs6Rn2Vc5Q" },
            "Error: connect ECONNREFUSED postgres://app:q7+Zk3%2FLm8+Pa2Xw9%2FTb4+Hs6Rn2Vc5Q@db.internal:5432/app\nnext\n",
            { "Error: connect ECONNREFUSED postgres://app:[redacted]@db.internal:5432/app", "next" } },
        { "a URL requoted, + as written and spaces as %20", { "Zk8+mQ2 Tw9+Lp4/Ry7 wX" },
            "Max retries exceeded with url: /v1/search?key=Zk8+mQ2%20Tw9+Lp4/Ry7%20wX (Caused by x)\n",
            { "Max retries exceeded with url: /v1/search?key=[redacted] (Caused by x)" } },
        { "basic authorisation of an 8-byte password", { "hunter22" }, "> Authorization: Basic YWRtaW46aHVudGVyMjI=\r\n> Accept: */*\r\n",
            { "> Authorization: Basic YWRtaW46[redacted]=", "> Accept: */*" } },
        { "a stray % before a value's escapes", { "AB12/xyz-secret-9" }, "GET /q=%AB12%2Fxyz-secret-9 400\n", { "GET /q=%[redacted] 400" } },
        { "a value another shares after spaces", { "hunter22", "  hunter22" }, "login failed for hunter22 today\n", { "login failed for [redacted] today" } },
        { "a short value another shares after tabs and a word", { "4242", "\t\tpin 4242" }, "your pin 4242 expired\n", { "your pin [redacted] expired" } },
        { "a short value after a backslash, escaped deeper", { "\\\x01k-geheim-4" }, R"(seed \\\\u0001k-geheim-4 loaded)" "\n",
            { "seed [redacted] loaded" } },
        { "control: a first byte inside another word", { "sk-live-1234" }, "auth xsk-live-1234 ssk-live-1234\n", { "auth x[redacted] s[redacted]" } },
        { "control: a word ending like a secret's first", { "correct horse battery staple" }, "incorrect answer\n", { "incorrect answer" } },
        { "control: a word holding a secret's first", { "read write" }, "thread pool\n", { "thread pool" } },
        { "control: a one-letter first word", { "A long value" }, "A note\n", { "A note" } },
        { "control: an error template", { "error reporting on" }, "error -32602: Invalid params\n", { "error -32602: Invalid params" } },
        { "control: short words of a secret", { words }, "alpha-7x and alpha-7\nbravo-8 delta\n", { "alpha-7x and alpha-7", "bravo-8 delta" } },
        { "control: UTF-8 around a secret", { "\u5bc6\u94a5-1234" }, "\u4e2d\u6587 \u5bc6\u94a5-1234 \u5bc6\u94a5\n", { "\u4e2d\u6587 [redacted] \u5bc6\u94a5" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        auto const lines = pumped(runtime, test.bytes, test.secrets);
        EXPECT_EQ(lines, test.lines);
        // Reads of one and two bytes cut the characters and the escapes.
        for (std::size_t piece : { std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(8192) })
            EXPECT_EQ(kept(test.bytes, piece, test.secrets), test.lines) << "in pieces of " << piece;
    }
}

// A server that hangs after a line whose secret might go on: the line shows, redacted, while the server stays
// quiet.
TEST(StderrCapture, a_quiet_servers_last_line_is_released_redacted)
{
    shared::async::Runtime runtime(2);
    std::string const secret = "sk-live-0123456789ab\nsecond-line";
    auto child = MUST(process::spawn_process_tree(runtime.executor(), fixture_server(), { "stderr", "starting", "error: sk-live-0123456789ab" }, { { "API_KEY", secret } }));
    auto ring = std::make_shared<StderrRing>();
    auto pump = pump_stderr(runtime.executor(), std::move(*child->take_stderr()), ring, make_redaction_secrets({ { "API_KEY", secret } }));
    EXPECT_TRUE(eventually([&] { return ring->lines().size() >= 2; }));
    EXPECT_THAT(ring->lines(), ElementsAre("starting", "error: [redacted]"));
    EXPECT_FALSE(pump.done()) << "the server is still running";
    run_task(runtime, child->terminate());
    run_task(runtime, pump.finish(120ms));
    EXPECT_THAT(ring->lines(), ElementsAre("starting", "error: [redacted]"));
}

// A quiet server's progress lines ending in `%` reach the ring at the quiet time, beside a value that is
// percent-encoded elsewhere in the stream.
TEST(StderrCapture, a_quiet_servers_last_line_ending_in_a_percent_reaches_the_ring)
{
    shared::async::Runtime runtime(2);
    std::string const secret = "p@ss:w/rd!Xq9#zL-2024";
    auto child = MUST(process::spawn_process_tree(runtime.executor(), fixture_server(),
        { "stderr", "url postgresql://app:p%40ss%3Aw%2Frd%21Xq9%23zL-2024@db", "Indexing files: 50%", "Indexing files: 100%" }, {}));
    auto ring = std::make_shared<StderrRing>();
    auto pump = pump_stderr(runtime.executor(), std::move(*child->take_stderr()), ring, known({ secret }), StderrTiming { .idle_release = 50ms });
    EXPECT_TRUE(eventually([&] { return ring->lines().size() >= 3; }));
    EXPECT_THAT(ring->lines(), ElementsAre("url postgresql://app:[redacted]@db", "Indexing files: 50%", "Indexing files: 100%"));
    EXPECT_FALSE(pump.done()) << "the server is still running";
    run_task(runtime, child->terminate());
    run_task(runtime, pump.finish(120ms));
}

// The ring once a server that writes `parts`, pausing 0.5 s after each but the last, has ended; the pump releases
// after 100 ms of quiet.
std::vector<std::string> ring_of_parts(shared::async::Runtime& runtime, std::vector<std::string> const& parts, std::vector<std::string> const& secrets)
{
    std::vector<std::string> args { "stderr-parts" };
    args.insert(args.end(), parts.begin(), parts.end());
    auto child = MUST(process::spawn_process_tree(runtime.executor(), fixture_server(), args, {}));
    auto ring = std::make_shared<StderrRing>();
    auto pump = pump_stderr(runtime.executor(), std::move(*child->take_stderr()), ring, known(secrets), StderrTiming { .idle_release = 100ms });
    child->take_stdin().reset();
    EXPECT_TRUE(eventually([&] { return pump.done(); }, 20s));
    run_task(runtime, child->terminate());
    return ring->lines();
}

// A value of three lines, each a secret of its own, and a close after a pause before its last line. The pause gave
// out the value's first line with its line feed; the close decides the second line as a secret of its own, whose
// stretch begins where that replacement ended and holds none of its bytes, so it does not go on as it: it is a
// replacement and a line of its own, and the failure text's newest line is the one the stream gives at once up to
// the close. A control of what the redactor got right before a pause carried a line feed into a replacement; since
// then, it fails where a later stretch goes on as a replacement that it holds none of the bytes of.
TEST(StderrCapture, a_close_after_a_paused_line_of_a_value_gives_its_next_line_a_replacement_of_its_own)
{
    shared::async::Runtime runtime(2);
    std::string const lines[] = { "Zk81pQ7x-Lm2Wv9Ry", "Hs6Rn2Vc5Q-Tb4Pa2Xw", "Mq3Lk8Pv2Zr5-Xy9Qm3" };
    std::string const three = lines[0] + "\n" + lines[1] + "\n" + lines[2];
    std::vector<std::string> const parts { "starting\nerror: " + lines[0] + "\n" + lines[1] + "\n", lines[2] + "\nmore text\n" };
    auto child = MUST(process::spawn_process_tree(runtime.executor(), fixture_server(), { "stderr-parts", parts[0], parts[1] }, {}));
    auto ring = std::make_shared<StderrRing>();
    auto pump = pump_stderr(runtime.executor(), std::move(*child->take_stderr()), ring, known({ three }), StderrTiming { .idle_release = 100ms });
    // The first line of the value reaches the ring only at the quiet time.
    EXPECT_TRUE(eventually([&] { return ring->lines().size() >= 2; }));
    auto const finished = [](StderrPump pump, SharedStderrRing ring) -> shared::async::Task<std::optional<std::string>> {
        co_await pump.finish(0ms);
        co_return latest_stderr_line(*ring);
    };
    EXPECT_EQ(run_task(runtime, finished(pump, ring)), "[redacted]");
    EXPECT_THAT(ring->lines(), ElementsAre("starting", "error: [redacted]", "[redacted]"));
    run_task(runtime, child->terminate());
}

// Through the pump, a pause gives the lines the stream gives at once, however a secret under way ends: a value of
// three or four lines with pauses after its line feeds, a value printed only up to one of its lines, a value
// followed at once by a longer one that it begins, and a value whose reading begins with a separator, after the
// stream's own line feed.
TEST(StderrCapture, a_pause_gives_the_lines_of_the_stream_at_once_however_a_secret_under_way_ends)
{
    shared::async::Runtime runtime(2);
    std::string const lines[] = { "Zk81pQ7x-Lm2Wv9Ry", "Hs6Rn2Vc5Q-Tb4Pa2Xw", "Mq3Lk8Pv2Zr5-Xy9Qm3", "Wd3Kq9Hm2Zx8-Tr0ub4" };
    std::string const three = lines[0] + "\n" + lines[1] + "\n" + lines[2];
    std::string const four = three + "\n" + lines[3];
    struct Case {
        char const* label;
        std::vector<std::string> secrets;
        std::vector<std::string> parts;
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        { "three lines", { three }, { "starting\nerror: " + lines[0] + "\n" + lines[1] + "\n", lines[2] + "\nmore text\n" },
            { "starting", "error: [redacted]", "more text" } },
        { "four lines, a pause after the second and the third line feed", { four },
            { "starting\nerror: " + lines[0] + "\n" + lines[1] + "\n", lines[2] + "\n", lines[3] + "\nmore text\n" },
            { "starting", "error: [redacted]", "more text" } },
        { "a value's first two lines only", { three }, { "starting\nerror: " + lines[0] + "\n" + lines[1] + "\n", "more text\n" },
            { "starting", "error: [redacted]", "[redacted]", "more text" } },
        { "a value, then a longer one it begins", { "sk-9Qx2", "sk-9Qx2 quartz thunder pepper" }, { "sk-9Qx2\n", "sk-9Qx2 ok\n" },
            { "[redacted]", "[redacted] ok" } },
        { "a separator-led value after a line", { "\\nlktTnTJwnQN" }, { "loaded\n\\nlktTnTJwnQN\n" }, { "loaded", "[redacted]" } },
        { "the same with a pause", { "\\nlktTnTJwnQN" }, { "loaded\n", "\\nlktTnTJwnQN\n" }, { "loaded", "[redacted]" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        EXPECT_EQ(ring_of_parts(runtime, test.parts, test.secrets), test.lines);
    }
}

// A server that stops in the middle of a secret and goes on after the quiet time: nothing of the secret shows.
TEST(StderrCapture, a_pause_inside_a_secret_shows_none_of_it)
{
    shared::async::Runtime runtime(2);
    auto child = MUST(process::spawn_process_tree(runtime.executor(), fixture_server(), { "stderr-parts", "key: sk-li", "ve-1234\n" }, { { "API_KEY", "sk-live-1234" } }));
    auto ring = std::make_shared<StderrRing>();
    auto pump = pump_stderr(runtime.executor(), std::move(*child->take_stderr()), ring, make_redaction_secrets({ { "API_KEY", "sk-live-1234" } }),
        StderrTiming { .idle_release = 10ms });
    EXPECT_TRUE(eventually([&] { return !ring->lines().empty(); }));
    EXPECT_THAT(ring->lines(), ElementsAre("key: [redacted]"));
    run_task(runtime, child->terminate());
    run_task(runtime, pump.finish(120ms));
}

// The same at the splitter, the quiet time coming after every read.
TEST(StderrCapture, a_release_after_every_read_gives_out_finished_lines_only)
{
    struct Case {
        char const* label;
        std::string bytes;
        std::vector<std::string> lines;
    };
    std::string const secret = "sk-live-1234";
    Case const cases[] = {
        { "a word", "key: sk-live-1234 ok\nnext\n", { "key: [redacted] ok", "next" } },
        { "at the end", "key: sk-live-1234", { "key: [redacted]" } },
        { "a near miss", "key: sk-live-123\nsk-li", { "key: sk-live-123", "sk-li" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        for (std::size_t piece : { std::size_t(1), std::size_t(3) }) {
            StderrLineSplitter splitter(known({ secret }));
            std::vector<std::string> lines;
            auto take = [&](std::vector<std::string> more) { std::ranges::move(more, std::back_inserter(lines)); };
            for (std::size_t start = 0; start < test.bytes.size(); start += piece) {
                take(splitter.feed(std::string_view(test.bytes).substr(start, piece)));
                take(splitter.release());
            }
            take(splitter.finish());
            EXPECT_EQ(lines, test.lines) << "in pieces of " << piece;
        }
    }
}

// Where the pump must decide before a secret has ended (past the held bound, in a pause of the server, at a
// close), nothing of a secret under way reaches the ring; a short line of a value printed alone still shows once
// the next bytes or the end tell that the value did not go on. Each row runs through the real pump, the server
// pausing 0.5 s after each part, and through the splitter in reads of 1, 2, 5 and 8192 bytes with a release
// after each part.
TEST(StderrCapture, nothing_of_a_secret_under_way_shows_where_the_pump_decides_early)
{
    shared::async::Runtime runtime(2);
    std::mt19937 random(7);
    constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string big;
    for (int line = 0; line < 1200; ++line) {
        big += line ? "\n" : "";
        for (int index = 0; index < 64; ++index)
            big.push_back(kBase64[random() % kBase64.size()]);
    }
    std::string const token = "==tok-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    std::string const codes = "4417-9921\n8830-1174\n5521-0093\n7765-3381";
    std::string const password = "Tr0ub4dor&3\ncorrect-h0rse";
    std::string const key = "sk-live-0123456789ab\nsecond-line";
    enum class End { Stream, Close };
    struct Case {
        char const* label;
        std::vector<std::string> secrets;
        std::vector<std::string> parts;
        End end;
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        { "a value longer than the bound printed whole", { big }, { "key:\n" + big + "\nnext\n" }, End::Stream, { "key:", "[redacted]", "next" } },
        { "a run past the bound, then a value cut", { "====", token }, { std::string(66000, '=') + "tok-ABCDEFGHIJ", "KLMNOPQRSTUVWXYZ0123 end\n" }, End::Stream,
            { "[redacted] end" } },
        { "recovery codes with a pause after a line", { codes }, { "codes:\n4417-9921\n", "8830-1174\n5521-0093\n7765-3381\nnext\n" }, End::Stream,
            { "codes:", "[redacted]", "next" } },
        { "a two-line password with a pause after a line", { password }, { "Tr0ub4dor&3\n", "correct-h0rse\n" }, End::Stream, { "[redacted]" } },
        { "a close decides finished lines and drops the unfinished one", { key }, { "starting\nerror: sk-live-0123456789ab\nsecond-li" }, End::Close,
            { "starting", "error: [redacted]" } },
        { "a close keeps the line a value's line feed finished", { key }, { "starting\nerror: sk-live-0123456789ab\nsecond-line" }, End::Close,
            { "starting", "error: [redacted]" } },
        { "a close drops only what follows the value's line feed", { key }, { "starting\nerror: sk-live-0123456789ab\nsecond-line and more" },
            End::Close, { "starting", "error: [redacted]" } },
        { "a pause gives out the line a value's line feed finished", { key }, { "starting\nerror: sk-live-0123456789ab\nsecond-line", " more\n" },
            End::Stream, { "starting", "error: [redacted]", "more" } },
        { "a value's line feed ends its line without a pause too", { key }, { "starting\nerror: sk-live-0123456789ab\nsecond-line more\n" }, End::Stream,
            { "starting", "error: [redacted]", "more" } },
        { "a pause after a value's first line feed gives no line of its own", { key }, { "error: sk-live-0123456789ab\n", "second-line\nnext\n" },
            End::Stream, { "error: [redacted]", "next" } },
        { "control: the same without the pause", { key }, { "error: sk-live-0123456789ab\nsecond-line\nnext\n" }, End::Stream, { "error: [redacted]", "next" } },
        { "control: a short line of a value, then a pause and other text", { password }, { "Tr0ub4dor&3\n", "other\n" }, End::Stream,
            { "Tr0ub4dor&3", "other" } },
        { "control: a short line of a value at the end of the stream", { password }, { "Tr0ub4dor&3\n" }, End::Stream, { "Tr0ub4dor&3" } },
        { "control: a run within the bound, then a value cut", { "====", token }, { std::string(60000, '=') + "tok-ABCDEFGHIJ", "KLMNOPQRSTUVWXYZ0123 end\n" },
            End::Stream, { "[redacted] end" } },
        { "control: the codes in one write", { codes }, { "codes:\n" + codes + "\nnext\n" }, End::Stream, { "codes:", "[redacted]", "next" } },
        { "control: the password in one write", { password }, { password + "\n" }, End::Stream, { "[redacted]" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        std::vector<std::string> args { "stderr-parts" };
        args.insert(args.end(), test.parts.begin(), test.parts.end());
        auto child = MUST(process::spawn_process_tree(runtime.executor(), fixture_server(), args, {}));
        auto ring = std::make_shared<StderrRing>();
        // A close is decided by the close alone, not by a release before it.
        auto const quiet = test.end == End::Close ? std::chrono::milliseconds(std::chrono::hours(1)) : 250ms;
        auto pump = pump_stderr(runtime.executor(), std::move(*child->take_stderr()), ring, known(test.secrets), StderrTiming { .idle_release = quiet });
        if (test.end == End::Stream) {
            // The server ends once it has written every part.
            child->take_stdin().reset();
        } else {
            // One write: once its first line is in the ring, the pump has read all of it.
            EXPECT_TRUE(eventually([&] { return !ring->lines().empty(); }));
            run_task(runtime, pump.finish(0ms));
        }
        EXPECT_TRUE(eventually([&] { return pump.done(); }, 20s));
        EXPECT_EQ(ring->lines(), test.lines);
        run_task(runtime, child->terminate());

        for (std::size_t piece : { std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(8192) }) {
            StderrLineSplitter splitter(known(test.secrets));
            std::vector<std::string> raw;
            auto const take = [&](std::vector<std::string> more) { std::ranges::move(more, std::back_inserter(raw)); };
            for (std::size_t part = 0; part < test.parts.size(); ++part) {
                std::string_view const bytes = test.parts[part];
                for (std::size_t start = 0; start < bytes.size(); start += piece)
                    take(splitter.feed(bytes.substr(start, piece)));
                if (part + 1 < test.parts.size())
                    take(splitter.release());
            }
            take(test.end == End::Close ? splitter.close() : splitter.finish());
            EXPECT_EQ(shown(raw), test.lines) << "in pieces of " << piece;
        }
    }
}

// A helper of the server may hold the pipe open after the server is gone; what the close decides is in the
// ring when `finish` returns, so a failure text read at once carries it. The test holds the write end itself.
TEST(StderrCapture, a_close_is_complete_when_finish_returns)
{
    shared::async::Runtime runtime(2);
    std::string const secret = "sk-live-0123456789ab\nsecond-line";
    // A line of the value that may go on, and the whole value with nothing after it.
    std::string_view const writes[] = { "starting\nerror: sk-live-0123456789ab\n", "starting\nerror: sk-live-0123456789ab\nsecond-line" };
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        auto const bytes = writes[round % 2];
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        auto ring = std::make_shared<StderrRing>();
        // Only the close decides: the quiet time never runs out.
        auto pump = pump_stderr(runtime.executor(), asio::posix::stream_descriptor(runtime.executor(), ends[0]), ring, known({ secret }),
            StderrTiming { .idle_release = std::chrono::hours(1) });
        EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // One write: once its first line is in the ring, the pump has read all of it.
        EXPECT_TRUE(eventually([&] { return !ring->lines().empty(); }));
        // Read where the failed start reads it: in the coroutine that awaited `finish`, as soon as it returns.
        auto const finished = [](StderrPump pump, SharedStderrRing ring) -> shared::async::Task<std::optional<std::string>> {
            co_await pump.finish(20ms);
            co_return latest_stderr_line(*ring);
        };
        EXPECT_EQ(run_task(runtime, finished(pump, ring)), "error: [redacted]");
        EXPECT_TRUE(pump.done());
        // A pump that has ended is finished at once, however long the limit.
        run_task(runtime, pump.finish(std::chrono::hours(1)));
        ::close(ends[1]);
    }
}

TEST(StderrCapture, a_servers_standard_error_reaches_the_ring_scrubbed)
{
    shared::async::Runtime runtime(2);
    auto child = MUST(process::spawn_process_tree(runtime.executor(), fixture_server(),
        { "stderr", "starting", "key is k-98765", "" , "ready" }, { { "API_KEY", "k-98765" } }));
    auto ring = std::make_shared<StderrRing>();
    auto pump = pump_stderr(runtime.executor(), std::move(*child->take_stderr()), ring, make_redaction_secrets({ { "API_KEY", "k-98765" } }));
    static_cast<void>(eventually([&] { return ring->lines().size() >= 3; }));
    EXPECT_THAT(ring->lines(), ElementsAre("starting", "key is [redacted]", "ready"));
    run_task(runtime, child->terminate());
    run_task(runtime, pump.finish(120ms));
}

// The lines a replacement that holds a line feed leaves: it ends its line, and the stream's own line feed after it
// ends the value's last line, all of it inside the replacement, so no line of its own comes of it. Each row runs
// through the splitter in reads cut at every byte and in reads of one byte, with a release between the parts, and
// through the real pump, the server pausing 0.5 s after each part; a real empty line still comes out of the
// splitter, and the pump keeps no blank line.
TEST(StderrCapture, a_replacement_that_holds_a_line_feed_gives_no_empty_line_the_stream_did_not_have)
{
    shared::async::Runtime runtime(2);
    std::string const key = "sk-live-0123456789ab\nsecond-line";
    std::string const key3 = key + "\nthird-line-xyz";
    struct Case {
        char const* label;
        std::string secret;
        std::vector<std::string> parts;
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        { "the value's last line, then the stream's line feed", key, { "error: sk-live-0123456789ab\nsecond-line\nnext\n" }, { "error: [redacted]", "next" } },
        { "CRLF", key, { "error: sk-live-0123456789ab\r\nsecond-line\r\nnext\r\n" }, { "error: [redacted]", "next" } },
        { "words printed across line feeds", "alpha-7 bravo-8 charlie-9", { "bad key: alpha-7\nbravo-8\ncharlie-9\nnext\n" }, { "bad key: [redacted]", "next" } },
        { "three lines", key3, { "error: sk-live-0123456789ab\nsecond-line\nthird-line-xyz\nnext\n" }, { "error: [redacted]", "next" } },
        { "a pause after the value's first line feed", key, { "error: sk-live-0123456789ab\n", "second-line\nnext\n" }, { "error: [redacted]", "next" } },
        { "three lines, a pause after the first line feed", key3, { "error: sk-live-0123456789ab\n", "second-line\nthird-line-xyz\nnext\n" },
            { "error: [redacted]", "next" } },
        { "an empty line after the value", key, { "error: sk-live-0123456789ab\nsecond-line\n\nnext\n" }, { "error: [redacted]", "", "next" } },
        { "a value that ends in a line feed, then an empty line", key + "\n", { "error: sk-live-0123456789ab\nsecond-line\n\nnext\n" },
            { "error: [redacted]", "", "next" } },
        { "control: empty lines without a value", key, { "\n\nnext\n\n" }, { "", "", "next", "" } },
        { "control: an empty line after a value without a line feed", key, { "key sk-live-0123456789ab\n\nnext\n" }, { "key [redacted]", "", "next" } },
        { "control: text after the value on its last line", key, { "error: sk-live-0123456789ab\nsecond-line more\nnext\n" },
            { "error: [redacted]", " more", "next" } },
        { "control: the value ends the stream", key, { "error: sk-live-0123456789ab\nsecond-line" }, { "error: [redacted]" } },
        { "control: a pause after the value's last line", key, { "error: sk-live-0123456789ab\nsecond-line", " more\n" }, { "error: [redacted]", " more" } },
    };
    // The raw lines of the parts in reads of `piece` bytes, also broken at `cut`, with a release between the parts.
    auto const split_parts = [](std::string const& secret, std::vector<std::string> const& parts, std::size_t cut, std::size_t piece) {
        StderrLineSplitter splitter(known({ secret }));
        std::vector<std::string> raw;
        auto const take = [&](std::vector<std::string> more) { std::ranges::move(more, std::back_inserter(raw)); };
        std::size_t offset = 0;
        for (std::size_t part = 0; part < parts.size(); ++part) {
            std::string_view const bytes = parts[part];
            for (std::size_t start = 0; start < bytes.size();) {
                auto end = std::min(start + piece, bytes.size());
                if (offset + start < cut && cut < offset + end)
                    end = cut - offset;
                take(splitter.feed(bytes.substr(start, end - start)));
                start = end;
            }
            offset += bytes.size();
            if (part + 1 < parts.size())
                take(splitter.release());
        }
        take(splitter.finish());
        return raw;
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        std::size_t size = 0;
        for (auto const& part : test.parts)
            size += part.size();
        for (std::size_t cut = 0; cut <= size; ++cut)
            EXPECT_EQ(split_parts(test.secret, test.parts, cut, size), test.lines) << "cut at " << cut;
        EXPECT_EQ(split_parts(test.secret, test.parts, 0, 1), test.lines) << "in reads of one byte";
        EXPECT_EQ(ring_of_parts(runtime, test.parts, { test.secret }), shown(test.lines));
    }
}

}
}
