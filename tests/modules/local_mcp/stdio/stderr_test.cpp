#include "modules/local_mcp/stdio/stderr.h"

#include "modules/local_mcp/stdio/process.h"
#include "stdio_test_support.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <unistd.h>

namespace kestrin::modules::local_mcp::stdio {
namespace {

using namespace std::chrono_literals;
using namespace kestrin::modules::local_mcp::stdio::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds `bytes` through a real pipe into a pump and returns the ring once the stream has ended.
std::vector<std::string> pumped(shared::async::Runtime& runtime, std::string const& bytes, std::vector<std::string> secrets = {})
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    auto ring = std::make_shared<StderrRing>();
    auto pump = pump_stderr(runtime.executor(), asio::posix::stream_descriptor(runtime.executor(), ends[0]), ring, std::move(secrets));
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
std::vector<std::string> split(std::string_view bytes, std::size_t piece, std::vector<std::string> secrets = {})
{
    StderrLineSplitter splitter(std::move(secrets));
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < bytes.size(); start += piece) {
        for (auto& line : splitter.feed(bytes.substr(start, piece)))
            lines.push_back(std::move(line));
    }
    if (auto rest = splitter.finish())
        lines.push_back(std::move(*rest));
    return lines;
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
        EXPECT_EQ(scrub_stderr_line(test.line, secrets), test.kept);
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
        { "correct horse battery", "correct horse and battery", "correct horse and battery" },
        { "correct horse battery", "correcthorse battery", "correcthorse battery" },
        { "correct horse battery", "correct horse correct  horse battery", "correct horse [redacted]" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.line);
        EXPECT_EQ(scrub_stderr_line(test.line, extract_redaction_secrets({ { "PASSPHRASE", test.secret } })), test.kept);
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

TEST(StderrCapture, a_servers_standard_error_reaches_the_ring_scrubbed)
{
    shared::async::Runtime runtime(2);
    auto child = MUST(process::spawn_process_tree(runtime.executor(), fixture_server(),
        { "stderr", "starting", "key is k-98765", "" , "ready" }, { { "API_KEY", "k-98765" } }));
    auto ring = std::make_shared<StderrRing>();
    auto pump = pump_stderr(runtime.executor(), std::move(*child->take_stderr()), ring, extract_redaction_secrets({ { "API_KEY", "k-98765" } }));
    static_cast<void>(eventually([&] { return ring->lines().size() >= 3; }));
    EXPECT_THAT(ring->lines(), ElementsAre("starting", "key is [redacted]", "ready"));
    run_task(runtime, child->terminate());
    run_task(runtime, pump.finish(120ms));
}

}
}
