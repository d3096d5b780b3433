#include "shared/known_secrets.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>

namespace kestrin::shared::redact {
namespace {

using Kind = KnownSecretRedactor::Kind;

// The output of `bytes` fed in pieces of `piece` bytes, then the end of the stream; replacements as "#".
std::string redacted(std::vector<std::string> const& secrets, std::string_view bytes, std::size_t piece)
{
    KnownSecretRedactor redactor(secrets, "#");
    std::string out;
    auto take = [&](std::vector<KnownSecretRedactor::Piece> const& pieces) {
        for (auto const& each : pieces)
            out += each.kind == Kind::Replacement ? "#" : each.text;
    };
    for (std::size_t start = 0; start < bytes.size(); start += piece)
        take(redactor.feed(bytes.substr(start, piece)));
    take(redactor.finish());
    return out;
}

TEST(KnownSecrets, every_spelling_of_a_secret_is_replaced_in_any_pieces)
{
    std::string const key = "-----BEGIN TEST KEY-----\nMIIBVgIBADANBgkqhkiG9w0B\nAQEFAASCAUAwggE8AgEAAkEA\n-----END TEST KEY-----";
    std::string const json_key = R"(-----BEGIN TEST KEY-----\nMIIBVgIBADANBgkqhkiG9w0B\nAQEFAASCAUAwggE8AgEAAkEA\n-----END TEST KEY-----)";
    struct Case {
        char const* label;
        std::vector<std::string> secrets;
        std::string bytes;
        std::string expected;
    };
    Case const cases[] = {
        { "exact", { "sk-live-1234" }, "auth sk-live-1234 failed", "auth # failed" },
        { "inside another word", { "sk-live-1234" }, "xsk-live-1234y", "x#y" },
        { "a first byte inside another word", { "sk-live-1234" }, "ssk-live-1234", "s#" },
        { "repeated start", { "correct horse battery" }, "correct correct horse battery", "# #" },
        { "spacing", { "correct horse battery" }, "a correct \t horse\r\nbattery b", "a # b" },
        { "wide separators", { "correct horse battery" }, "correct\u3000horse\u00a0battery", "#" },
        { "JSON-escaped key", { key }, R"({"msg":"loaded )" + json_key + R"("})", R"({"msg":"loaded #"})" },
        { "JSON-escaped CRLF and tabs", { "alpha-7 bravo-8 charlie-9" }, R"(x alpha-7\r\nbravo-8\tcharlie-9 y)", "x # y" },
        { "escaped quotes and slashes", { "a\"b/c\\d" }, R"("a\"b\/c\\d")", "\"#\"" },
        { "a backslash printed as it is", { R"(line\none)" }, R"(v=line\none.)", "v=#." },
        { "a backslash printed escaped", { R"(line\none)" }, R"(v=line\\none.)", "v=#." },
        { "key cut by a logger", { key }, key.substr(0, 55) + "...(truncated)", "#...(truncated)" },
        { "JSON key cut by a logger", { key }, json_key.substr(0, 58) + "\\u2026", "#\\u2026" },
        { "overlapping values", { "alpha-Q7x9Lm2P", "Lm2P-wR4tZ8kD" }, "x alpha-Q7x9Lm2P-wR4tZ8kD y", "x # y" },
        { "overlapping multi-line values", { "BEGIN KEY\nsesame", "sesame street now" }, "BEGIN KEY\nsesame street now!", "#!" },
        { "one value inside another", { "sk-live\n1234", "sk-live" }, "auth sk-live\r\n1234 and sk-live\nx", "auth # and #\nx" },
        { "adjacent values", { "wxyz" }, "wxyzwxyz", "##" },
        { "whole words that break off", { "alpha-7 bravo-8 charlie-9" }, "alpha-7\nbravo-8 delta", "# delta" },
        { "whole words at the end", { "alpha-7 bravo-8 charlie-9" }, "alpha-7 bravo-8", "#" },
        { "part of a first word", { "alpha-7 bravo-8" }, "alpha-7x alph", "alpha-7x alph" },
        { "a word that goes on", { "correct horse battery" }, "correcthorse battery", "correcthorse battery" },
        { "first line of several, partly", { "BEGIN KEY\nsesame" }, "BEGIN KEYS", "BEGIN KEYS" },
        { "first line of several, whole", { "BEGIN KEY\nsesame" }, "BEGIN KEY\nother", "#\nother" },
        { "too long a separator run", { "alpha beta" }, "alpha" + std::string(1100, ' ') + "beta", "#" + std::string(1100, ' ') + "beta" },
        { "UTF-8", { "中文密钥" }, "钥 中文密钥 中文", "钥 # 中文" },
        { "no words", { " \n " }, "a \n b", "a \n b" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        for (std::size_t piece : { std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(8192) })
            EXPECT_EQ(redacted(test.secrets, test.bytes, piece), test.expected) << "in pieces of " << piece;
    }
}

TEST(KnownSecrets, held_bytes_are_released_as_at_the_end_and_matching_goes_on)
{
    KnownSecretRedactor redactor({ "alpha-7 bravo-8 charlie-9" }, "#");
    EXPECT_EQ(redactor.feed("error: alpha-7\n"), (std::vector<KnownSecretRedactor::Piece> { { Kind::Text, "error: " } }));
    EXPECT_TRUE(redactor.holding());
    EXPECT_EQ(redactor.release(), (std::vector<KnownSecretRedactor::Piece> { { Kind::Replacement, "#" }, { Kind::Text, "\n" } }));
    EXPECT_FALSE(redactor.holding());
    // The server goes on with the secret after the pause: the rest of it is replaced too.
    auto rest = redactor.feed("bravo-8 charlie-9 done");
    std::ranges::move(redactor.finish(), std::back_inserter(rest));
    EXPECT_EQ(rest, (std::vector<KnownSecretRedactor::Piece> { { Kind::Replacement, "#" }, { Kind::Text, " done" } }));

    // Half a character that may be a separator, or a backslash that may begin an escape, is held and then given out.
    KnownSecretRedactor waiting({ "open sesame" }, "#");
    EXPECT_EQ(waiting.feed("open\xE3\x80"), std::vector<KnownSecretRedactor::Piece> {});
    EXPECT_EQ(waiting.release(), (std::vector<KnownSecretRedactor::Piece> { { Kind::Text, "open\xE3\x80" } }));
    EXPECT_EQ(waiting.feed("a\\"), (std::vector<KnownSecretRedactor::Piece> { { Kind::Text, "a" } }));
    EXPECT_EQ(waiting.finish(), (std::vector<KnownSecretRedactor::Piece> { { Kind::Text, "\\" } }));
}

TEST(KnownSecrets, the_beginning_of_a_secret_at_the_end_of_a_text_is_measured)
{
    KnownSecretRedactor redactor({ "open sesame now", "s3cr3t-value" }, "#");
    EXPECT_EQ(redactor.beginning_at_end("log: open\u00a0sesa"), std::string_view("open\u00a0sesa").size());
    EXPECT_EQ(redactor.beginning_at_end("log: open\xE3\x80"), 6u);
    EXPECT_EQ(redactor.beginning_at_end("log: s3cr"), 4u);
    EXPECT_EQ(redactor.beginning_at_end("log: nothing"), 0u);
    EXPECT_EQ(redactor.beginning_at_end("log: 中\xE6\x96"), 0u);
}

}
}
