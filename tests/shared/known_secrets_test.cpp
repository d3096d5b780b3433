#include "shared/known_secrets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <span>

namespace kestrin::shared::redact {
namespace {

using Kind = KnownSecretRedactor::Kind;
using Pieces = std::vector<KnownSecretRedactor::Piece>;

std::string joined(Pieces const& pieces)
{
    std::string out;
    for (auto const& each : pieces)
        out += each.kind == Kind::Replacement ? "#" : each.text;
    return out;
}

// The output of `bytes` fed in pieces of `piece` bytes, then the end of the stream; replacements as "#".
std::string redacted(std::vector<std::string> const& secrets, std::string_view bytes, std::size_t piece)
{
    KnownSecretRedactor redactor(secrets, "#");
    std::string out;
    for (std::size_t start = 0; start < bytes.size(); start += piece)
        out += joined(redactor.feed(bytes.substr(start, piece)));
    return out + joined(redactor.finish());
}

// A stream of one secret, and what it must give.
struct Row {
    char const* label;
    std::string secret;
    std::string bytes;
    std::string expected;
};

// Each row's bytes fed whole, and cut in two at every byte, give what it expects.
void expect_whole_and_cut_anywhere(std::span<Row const> rows)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(redacted({ row.secret }, row.bytes, 8192), row.expected);
        for (std::size_t cut = 1; cut < row.bytes.size(); ++cut) {
            KnownSecretRedactor redactor({ row.secret }, "#");
            auto const out = joined(redactor.feed(row.bytes.substr(0, cut))) + joined(redactor.feed(row.bytes.substr(cut))) + joined(redactor.finish());
            EXPECT_EQ(out, row.expected) << "cut at " << cut;
        }
    }
}

std::string const kKey = "-----BEGIN TEST KEY-----\nMIIBVgIBADANBgkqhkiG9w0B\nAQEFAASCAUAwggE8AgEAAkEA\n-----END TEST KEY-----";

// The key with its line feeds written as `escape`.
std::string key_with(std::string_view escape)
{
    std::string out;
    for (char c : kKey)
        out += c == '\n' ? std::string(escape) : std::string(1, c);
    return out;
}

TEST(KnownSecrets, every_spelling_of_a_secret_and_of_its_long_lines_and_words_is_replaced_in_any_pieces)
{
    std::string const credential = R"({"type":"service_account","private_key":")" + key_with("\\n") + R"(\n","client_email":"bot@example.test"})";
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
        { "repeated start", { "correct horse battery" }, "correct correct horse battery", "correct #" },
        { "spacing", { "correct horse battery" }, "a correct \t horse\r\nbattery b", "a # b" },
        { "wide separators", { "correct horse battery" }, "correct\u3000horse\u00a0battery", "#" },
        { "JSON-escaped key", { kKey }, R"({"msg":"loaded )" + key_with("\\n") + R"("})", R"({"msg":"loaded #"})" },
        { "JSON-escaped twice", { kKey }, R"({"log":"{\"msg\":\"loaded )" + key_with("\\\\n") + R"(\"}"})", R"({"log":"{\"msg\":\"loaded #\"}"})" },
        { "JSON-escaped CRLF and tabs", { "alpha-7 bravo-8 charlie-9" }, R"(x alpha-7\r\nbravo-8\tcharlie-9 y)", "x # y" },
        { "escaped quotes and slashes", { "a\"b/c\\d" }, R"("a\"b\/c\\d")", "\"#\"" },
        { "a backslash printed as it is", { R"(line\none)" }, R"(v=line\none.)", "v=#." },
        { "a backslash printed escaped", { R"(line\none)" }, R"(v=line\\none.)", "v=#." },
        { "a secret after a backslash", { "tiger-lily-4417" }, R"(seed \tiger-lily-4417 loaded)", R"(seed \# loaded)" },
        { "a secret ending in a backslash", { "ends-with-backslash\\" }, R"({"path":"ends-with-backslash\\"})", R"({"path":"#"})" },
        { "\\u escapes", { "Kennwort-Gr\u00f6\u00dfe-7781" }, R"(pw Kennwort-Gr\u00f6\u00dfe-7781 ok)", "pw # ok" },
        { "\\u escapes of ASCII", { "p&ss<w0rd>" }, R"(p\u0026ss\u003cw0rd\u003E)", "#" },
        { "a surrogate pair, escaped twice", { "key-\U0001F600-value" }, R"(key-\\ud83d\\ude00-value)", "#" },
        { "a \\u escape that is not one", { "key\\u12-value" }, R"(key\u12-value)", "#" },
        { "a key cut by a logger", { kKey }, kKey.substr(0, 55) + "...(truncated)", "#\n#\nAQEFA...(truncated)" },
        { "a key body without its header", { kKey }, kKey.substr(25), "#\n#\n#" },
        { "prefixed lines", { kKey }, "[srv] -----BEGIN TEST KEY-----\n[srv] MIIBVgIBADANBgkqhkiG9w0B\n[srv] AQEFAASCAUAwggE8AgEAAkEA\n",
            "[srv] #\n[srv] #\n[srv] #\n" },
        { "a key from a JSON credential", { credential }, "loaded MIIBVgIBADANBgkqhkiG9w0B\nAQEFAASCAUAwggE8AgEAAkEA\n", "loaded #\n#\n" },
        { "a JSON credential as it is", { credential }, "cred=" + credential, "cred=#" },
        { "the later word of two", { "user-7 Zk81pQ7x-Lm2Wv9Ry" }, "key Zk81pQ7x-Lm2Wv9Ry rejected", "key # rejected" },
        { "overlapping values", { "alpha-Q7x9Lm2P", "Lm2P-wR4tZ8kD" }, "x alpha-Q7x9Lm2P-wR4tZ8kD y", "x # y" },
        { "overlapping multi-line values", { "BEGIN KEY\nsesame", "sesame street now" }, "BEGIN KEY\nsesame street now!", "#!" },
        { "one value inside another", { "sk-live\n1234", "sk-live" }, "auth sk-live\r\n1234 and sk-live\nx", "auth # and #\nx" },
        { "adjacent values", { "wxyz" }, "wxyzwxyz", "##" },
        { "UTF-8", { "中文密钥" }, "钥 中文密钥 中文", "钥 # 中文" },
        // What must stay as it is: ordinary text that shares short words or a beginning with a secret.
        { "control: a word ending like a secret's first", { "correct horse battery staple" }, "incorrect answer", "incorrect answer" },
        { "control: a word holding a secret's first", { "read write" }, "thread pool", "thread pool" },
        { "control: a one-letter first word", { "A long value" }, "A note", "A note" },
        { "control: an error template", { "error reporting on" }, "error -32602: Invalid params", "error -32602: Invalid params" },
        { "control: short words of a secret", { "alpha-7 bravo-8 charlie-9" }, "alpha-7\nbravo-8 delta", "alpha-7\nbravo-8 delta" },
        { "control: a short first line", { "BEGIN KEY\nsesame" }, "BEGIN KEY\nother", "BEGIN KEY\nother" },
        { "control: a word that goes on", { "correct horse battery" }, "correcthorse battery", "correcthorse battery" },
        { "control: too long a separator run", { "alpha beta" }, "alpha" + std::string(1100, ' ') + "beta", "alpha" + std::string(1100, ' ') + "beta" },
        { "control: no words", { " \n " }, "a \n b", "a \n b" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        for (std::size_t piece : { std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(8192) })
            EXPECT_EQ(redacted(test.secrets, test.bytes, piece), test.expected) << "in pieces of " << piece;
    }
}

// Escapes are read as JSON reads them, level after level: a backslash of the text or of the secret is never taken
// into an escape, and where a read ends changes nothing.
TEST(KnownSecrets, escapes_are_read_without_losing_a_backslash_wherever_a_read_ends)
{
    std::string const key_inside_a_string = R"(log "{\"msg\": \"loaded -----BEGIN TEST KEY-----\\nMIIBVgIBADANBgkqhkiG9w0B)"
                                            R"(\\nAQEFAASCAUAwggE8AgEAAkEA\\n-----END TEST KEY-----\"}")";
    Row const rows[] = {
        { "a pattern's backslash before a secret with a quote", "nacht\"eule-5521", R"({"msg":"pattern ^\\nacht\"eule-5521$ set"})",
            R"({"msg":"pattern ^\\#$ set"})" },
        { "a pattern's backslash before \\u escapes", "t\u00fcr-schl\u00fcssel-42", R"({"msg":"pattern ^\\t\u00fcr-schl\u00fcssel-42$ set"})",
            R"({"msg":"pattern ^\\#$ set"})" },
        { "a secret's backslash escaped one level more than the text", "ros\u00e9\\wein-7731", R"({"msg":"^\\ros\u00e9\\\\wein-7731$"})",
            R"({"msg":"^\\#$"})" },
        { "a backslash before a \\u escape", "pa\\\u00df-wort-1234", R"({"pw":"pa\\\u00df-wort-1234"})", R"({"pw":"#"})" },
        { "a secret ending in a backslash before an n", "z\u00fcrich-key\\", R"({"k":"z\u00fcrich-key\\\\next"})", R"({"k":"#next"})" },
        { "64 backslashes before an n", "ab\ncd", "key ab" + std::string(64, '\\') + "ncd end", "key # end" },
        { "128 backslashes are deeper than escapes are read", "ab\ncd", "key ab" + std::string(128, '\\') + "ncd end",
            "key ab" + std::string(128, '\\') + "ncd end" },
        { "a backslash of the text before a secret", "tiger-lily-4417", R"(seed \tiger-lily-4417 loaded)", R"(seed \# loaded)" },
        { "a key logged as JSON", kKey, R"({"msg":"loaded )" + key_with("\\n") + R"("})", R"({"msg":"loaded #"})" },
        { "a key logged as JSON inside a JSON string", kKey, key_inside_a_string, R"(log "{\"msg\": \"loaded #\"}")" },
        { "\\u escapes", "Kennwort-Gr\u00f6\u00dfe-7781", R"(pw Kennwort-Gr\u00f6\u00dfe-7781 ok)", "pw # ok" },
        { "a surrogate pair cut anywhere", "key-\U0001F600-value", R"(key-\ud83d\ude00-value)", "#" },
        { "control: a lone surrogate stays as it is", "key-\U0001F600-value", R"(key-\ud83d-value)", R"(key-\ud83d-value)" },
    };
    expect_whole_and_cut_anywhere(rows);
}

// A line or word of a value is a secret of its own by the bytes the value holds it in, whatever spelling the
// stream has; a backslash of the text before a value escaped deeper takes its first letter at every level.
TEST(KnownSecrets, units_are_measured_in_the_values_bytes_and_a_letter_taken_by_an_escape_still_matches)
{
    Row const rows[] = {
        { "control: a short word as \\u escapes", "\u5317\u4eac \u4e0a\u6d77", R"({"msg":"weather in \u5317\u4eac today"})",
            R"({"msg":"weather in \u5317\u4eac today"})" },
        { "the same value whole as \\u escapes", "\u5317\u4eac \u4e0a\u6d77", R"({"msg":"weather in \u5317\u4eac \u4e0a\u6d77 today"})",
            R"({"msg":"weather in # today"})" },
        { "control: a short word with two \\u escapes", "Gr\u00f6\u00dfe XL-4711", R"({"size":"Gr\u00f6\u00dfe"})", R"({"size":"Gr\u00f6\u00dfe"})" },
        { "control: a short line as \\u escapes", "Stra\u00dfe 1\nBerlin-Mitte-10115", R"({"a":"Stra\u00dfe 1"})", R"({"a":"Stra\u00dfe 1"})" },
        { "a long word as \\u escapes", "Gr\u00f6\u00dfenordnung-XL 42", R"({"w":"Gr\u00f6\u00dfenordnung-XL"})", R"({"w":"#"})" },
        { "a line of 13 bytes with double spaces", "ab  cd  efg-1\nsecond-part", "x ab  cd  efg-1 y", "x # y" },
        { "a line feed escaped after a backslash", "nacht-1\neule-6262", R"({"log":"pattern ^\\nacht-1\\neule-6262$ set"})",
            R"({"log":"pattern ^\\#$ set"})" },
        { "a tab escaped after a backslash", "tiger\tlily-4417", R"(seed \tiger\tlily-4417 loaded)", R"(seed \# loaded)" },
        { "upper-case digits after a backslash", "t\u00fcr-schl\u00fcssel-4242", R"({"log":"pattern ^\\t\\u00FCr-schl\\u00FCssel-4242$ set"})",
            R"({"log":"pattern ^\\#$ set"})" },
        { "an escaped slash after a backslash", "nacht/eule-6262", R"({"log":"pattern ^\\nacht\\/eule-6262$ set"})", R"({"log":"pattern ^\\#$ set"})" },
        { "an escaped no-break space after a backslash", "nacht\u00a0eule-6262", R"({"log":"pattern ^\\nacht\\u00a0eule-6262$ set"})",
            R"({"log":"pattern ^\\#$ set"})" },
        { "a quote three levels deeper than a backslash", "nacht\"eule-5521", R"(^\nacht\\\\\\\"eule-5521$)", R"(^\#$)" },
        { "a \\u escape's letter", "uBEEF-schl\u00fcssel-99", R"(x \uBEEF-schl\u00fcssel-99 y)", R"(x \# y)" },
        { "control: other escapes after a backslash", "nacht-1\neule-6262", R"({"log":"pattern ^\\nacht-1\\nEULE-6262$ set"})",
            R"({"log":"pattern ^\\nacht-1\\nEULE-6262$ set"})" },
        { "control: a letter alone", "tiger\tlily-4417", R"(seed \tiger \t lilies)", R"(seed \tiger \t lilies)" },
    };
    expect_whole_and_cut_anywhere(rows);
}

TEST(KnownSecrets, a_release_gives_out_finished_lines_only_and_matching_goes_on)
{
    KnownSecretRedactor redactor({ "sk-live-1234", "first-line-of-it\nsecond" }, "#");
    // Half a word of a secret stays held however long the stream is quiet.
    EXPECT_EQ(joined(redactor.feed("key: sk-li")), "key: ");
    EXPECT_EQ(joined(redactor.release()), "");
    EXPECT_EQ(redactor.held(), 5u);
    EXPECT_EQ(joined(redactor.feed("ve-1234\n")), "#\n");
    // A finished line held for a value that may go on is given out redacted; the rest of the value is still
    // replaced when it comes.
    EXPECT_EQ(joined(redactor.feed("ok first-line-of-it\n")), "ok ");
    EXPECT_EQ(joined(redactor.release()), "#\n");
    EXPECT_EQ(redactor.held(), 0u);
    EXPECT_EQ(joined(redactor.feed("second\n")) + joined(redactor.finish()), "#\n");

    // Half a character that may be a separator, or a backslash that may begin an escape, is held.
    KnownSecretRedactor waiting({ "open sesame" }, "#");
    EXPECT_EQ(joined(waiting.feed("open\xE3\x80")), "");
    EXPECT_EQ(joined(waiting.release()), "");
    EXPECT_EQ(joined(waiting.feed("a\\")), "open\xE3\x80" "a");
    EXPECT_EQ(joined(waiting.finish()), "\\");
}

TEST(KnownSecrets, held_bytes_are_bounded_and_an_endless_match_is_one_replacement)
{
    KnownSecretRedactor redactor({ "====" }, "#");
    std::string const read(8192, '=');
    std::string out;
    for (int count = 0; count < 128; ++count) {
        out += joined(redactor.feed(read));
        ASSERT_LE(redactor.held(), kMaxHeldSecretBytes + read.size());
    }
    out += joined(redactor.feed(" done")) + joined(redactor.finish());
    EXPECT_EQ(out, "# done");

    // Past the bound, a value longer than it is decided as it stands: its long lines are still replaced.
    std::string long_value;
    for (int line = 0; long_value.size() <= 2 * kMaxHeldSecretBytes; ++line)
        long_value += "line-" + std::to_string(100000 + line) + "-of-a-long-value\n";
    auto const shown = redacted({ long_value }, "v=" + long_value + "!", 8192);
    EXPECT_EQ(shown.find("of-a-long-value"), std::string::npos);

    // Escapes of escapes: a high surrogate six levels down, each character spelt as a \u escape one level up, is
    // 280 KB that the deepest reader holds as six items while it waits for the low half.
    std::string deep = "\\ud83d";
    for (std::size_t level = 1; level < kMaxEscapeDepth; ++level) {
        std::string spelt;
        for (char c : deep)
            spelt += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        deep = std::move(spelt);
    }
    KnownSecretRedactor waiting({ "sk-live-1234" }, "#");
    std::string passed;
    for (std::size_t start = 0; start < deep.size(); start += read.size()) {
        passed += joined(waiting.feed(std::string_view(deep).substr(start, read.size())));
        ASSERT_LE(waiting.held(), kMaxHeldSecretBytes + read.size());
    }
    EXPECT_EQ(passed + joined(waiting.finish()), deep);
}

}
}
