#include "shared/known_secrets.h"

#include "base64_spelling.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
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

// A stream of a secret (and of others beside it), and what it must give.
struct Row {
    char const* label;
    std::string secret;
    std::string bytes;
    std::string expected;
    std::vector<std::string> others {};
};

// Each row's bytes fed whole, and cut in two at every byte, give what it expects.
void expect_whole_and_cut_anywhere(std::span<Row const> rows)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        auto secrets = row.others;
        secrets.push_back(row.secret);
        EXPECT_EQ(redacted(secrets, row.bytes, 8192), row.expected);
        for (std::size_t cut = 1; cut < row.bytes.size(); ++cut) {
            KnownSecretRedactor redactor(secrets, "#");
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
        { "256 backslashes, two levels more for a backslash of the text", "ab\ncd", "key ab" + std::string(256, '\\') + "ncd end", "key # end" },
        { "512 backslashes are deeper than escapes are read", "ab\ncd", "key ab" + std::string(512, '\\') + "ncd end",
            "key ab" + std::string(512, '\\') + "ncd end" },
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
        { "control: a value written out after a \\u escape's digits", "Af12-secret-value", R"(x \u00Af12-secret-value y)", R"(x \u00# y)" },
        { "control: a \\u escape's digits before text that is no value", R"(Af\xtn-secret-1234)", R"(x \u00Af\\xtn-secret-9999 y)",
            R"(x \u00Af\\xtn-secret-9999 y)" },
        // No value begins with the `u`: each digit still begins text where it stands.
        { "a \\u escape's first digit", R"(00Af\xtn-secret-1234)", R"(x \u00Af\\xtn-secret-1234 y)", R"(x \u# y)" },
        { "a \\u escape's third digit", R"(Af\xtn-secret-1234)", R"(x \u00Af\\xtn-secret-1234 y)", R"(x \u00# y)" },
        { "a \\u escape's last digit", R"(f\xtn-secret-1234)", R"(x \u00Af\\xtn-secret-1234 y)", R"(x \u00A# y)" },
        { "control: other escapes after a backslash", "nacht-1\neule-6262", R"({"log":"pattern ^\\nacht-1\\nEULE-6262$ set"})",
            R"({"log":"pattern ^\\nacht-1\\nEULE-6262$ set"})" },
        { "control: a letter alone", "tiger\tlily-4417", R"(seed \tiger \t lilies)", R"(seed \tiger \t lilies)" },
        // A value that is short once its own escapes are read and its separators trimmed matches only with them;
        // the stream's line feeds it matched stay line breaks.
        { "a short value after escaped line feeds, as it is", R"(\n\nab)", R"(x \n\nab y)", "x # y" },
        { "a short value after escaped line feeds, read", R"(\n\nab)", "x\n\nab y", "x\n\n# y" },
        { "a short value after line feeds", "\n\nab", "x\n\nab y", "x\n\n# y" },
        { "control: a short value's rest in words", R"(\n\nab)", "grab about\nab abc", "grab about\nab abc" },
        { "control: a short value's rest in words, after line feeds", "\n\nab", "grab about ab\nab", "grab about ab\nab" },
    };
    expect_whole_and_cut_anywhere(rows);
}

// A value percent-encoded (any of its bytes as %XX in either case, a space also as +) or base64-encoded inside a
// longer encoded string (at any of the three alignments, in either alphabet) is replaced; the characters that hold
// bits of the bytes around it are part of the replaced stretch. A shorter spelling than a value's bytes allow
// matches nothing.
TEST(KnownSecrets, percent_encoded_and_base64_spellings_are_replaced)
{
    std::string const aws = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    std::string const signature = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
    // Bytes that base64 writes with + and / (- and _ in the URL-safe alphabet), and non-ASCII ones.
    std::string const binary = "k\u00fb\u00ff?>-s3cr3t-\u00fcber-99";
    Row const rows[] = {
        { "a query an HTTP client could not send", aws, "Max retries exceeded with url: /v1/search?key=wJalrXUtnFEMI%2FK7MDENG%2FbPxRfiCYEXAMPLEKEY (Caused by x)",
            "Max retries exceeded with url: /v1/search?key=# (Caused by x)" },
        { "lower-case digits", aws, "key=wJalrXUtnFEMI%2fK7MDENG%2fbPxRfiCYEXAMPLEKEY&a=1", "key=#&a=1" },
        { "a slash left bare", aws, "key=wJalrXUtnFEMI/K7MDENG%2FbPxRfiCYEXAMPLEKEY", "key=#" },
        { "every byte escaped", "p@ss", "pw=%70%40%73%73.", "pw=#." },
        { "a connection URL", "p@ss:w/rd!Xq9#zL-2024", "postgresql://app:p%40ss%3Aw%2Frd%21Xq9%23zL-2024@db.internal:5432/app",
            "postgresql://app:#@db.internal:5432/app" },
        { "a signature of a storage URL", signature,
            "GET /c/b?sv=2024&sig=Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq%2FK1SZFPTOtr%2FKBHBeksoGMGw%3D%3D&se=1 403",
            "GET /c/b?sv=2024&sig=#&se=1 403" },
        { "a passphrase in a form body", "correct horse battery staple", "user=a&passphrase=correct+horse+battery+staple&x=1", "user=a&passphrase=#&x=1" },
        { "a passphrase with %20", "correct horse battery staple", "p=correct%20horse%20battery%20staple", "p=#" },
        { "a long word of a value", "user-7 Zk81pQ7x/Lm2Wv9Ry", "key=Zk81pQ7x%2FLm2Wv9Ry", "key=#" },
        { "UTF-8 and a no-break space", "\u5317\u4eac\u00a0\u5bc6\u94a5-2024", "c=%E5%8C%97%E4%BA%AC%C2%A0%E5%AF%86%E9%92%A5-2024&d", "c=#&d" },
        { "control: a short word of a value", "p@ss w0rd-long-enough-1", "q=p%40ss&r=w0rd", "q=p%40ss&r=w0rd" },
        { "control: escapes of other text", aws, "GET /a%20b?q=1+2&r=%zz%2&s=100% done+", "GET /a%20b?q=1+2&r=%zz%2&s=100% done+" },
        { "basic authorisation", "Tr0ub4dor&3", "Authorization: Basic c3ZjOlRyMHViNGRvciYz\r\n", "Authorization: Basic c3ZjO#\r\n" },
        { "a credential in base64 JSON", "Tr0ub4dor&3", "cred eyJ1c2VyIjoiYm90IiwicGFzcyI6IlRyMHViNGRvciYzIn0= ok", "cred eyJ1c2VyIjoiYm90IiwicGFzcyI6I#In0= ok" },
        { "base64 at the first alignment", binary, "d=a8O7w78/Pi1zM2NyM3Qtw7xiZXItOTkh", "d=#h" },
        { "base64 at the second alignment", binary, "d=eGvDu8O/Pz4tczNjcjN0LcO8YmVyLTk5IQ==", "d=e#IQ==" },
        { "base64 at the third alignment", binary, "d=eHlrw7vDvz8+LXMzY3IzdC3DvGJlci05OSE=", "d=eH#E=" },
        { "URL-safe base64 at the first alignment", binary, "/x/a8O7w78_Pi1zM2NyM3Qtw7xiZXItOTkh", "/x/#h" },
        { "URL-safe base64 at the second alignment", binary, "t=eGvDu8O_Pz4tczNjcjN0LcO8YmVyLTk5IQ", "t=e#IQ" },
        { "URL-safe base64 at the third alignment", binary, "t=eHlrw7vDvz8-LXMzY3IzdC3DvGJlci05OSE", "t=eH#E" },
        { "control: base64 of a short value", "abcd", "YWJjZA== and YWJjZGVmZ2hpamts", "YWJjZA== and YWJjZGVmZ2hpamts" },
        { "control: base64 of other data", "Tr0ub4dor&3", "Authorization: Basic c3ZjOlRyMHViNGRvciYy", "Authorization: Basic c3ZjOlRyMHViNGRvciYy" },
    };
    expect_whole_and_cut_anywhere(rows);
}

// Values as clients print them: URLs that keep a `+` as written beside escaped bytes, basic authorisation of short
// passwords, a stray `%` before a value's escapes, values that share their end with another's, and short values
// that begin with separators. Each row is fed whole and cut at every byte.
TEST(KnownSecrets, values_as_clients_print_them_are_replaced_and_ordinary_text_is_not)
{
    std::string const passphrase = "correct horse battery staple";
    Row const rows[] = {
        { "a URL's user information (+ as written)", "q7+Zk3/Lm8+Pa2Xw9/Tb4+Hs6Rn2Vc5Q",
            "connect ECONNREFUSED postgres://app:q7+Zk3%2FLm8+Pa2Xw9%2FTb4+Hs6Rn2Vc5Q@db.internal:5432/app",
            "connect ECONNREFUSED postgres://app:#@db.internal:5432/app" },
        { "a + before an escape", "Xy9+/Qm3+Lk8/Pv2+Zr5", "dial postgres://app:Xy9+%2FQm3+Lk8%2FPv2+Zr5@db:5432", "dial postgres://app:#@db:5432" },
        { "a path segment", "Wd3+/Kq9+Hm2/Zx8", "GET /v1/keys/Wd3+%2FKq9+Hm2%2FZx8 404", "GET /v1/keys/# 404" },
        { "a URL requoted: + as written, spaces as %20", "Zk8+mQ2 Tw9+Lp4/Ry7 wX",
            "Max retries exceeded with url: /v1/search?key=Zk8+mQ2%20Tw9+Lp4/Ry7%20wX (Caused by x)",
            "Max retries exceeded with url: /v1/search?key=# (Caused by x)" },
        { "a + for a space and a + as written in one value", "a+b c-long-value-9", "v=a+b+c-long-value-9&w", "v=#&w" },
        { "basic authorisation of an 8-byte password", "hunter22", "> Authorization: Basic YWRtaW46aHVudGVyMjI=\r\n",
            "> Authorization: Basic YWRtaW46#=\r\n" },
        { "a stray % before a value's escapes", "AB12/xyz-secret-9", "q=%AB12%2Fxyz-secret-9&r", "q=%#&r" },
        { "a stray % whose escape begins another value", "4142/deadbeef-77", "x%4142%2Fdeadbeef-77 y", "x%# y", { "Apple-pie-secret" } },
        { "a value another shares after spaces", "hunter22", "login failed for hunter22 today", "login failed for # today", { "  hunter22" } },
        { "a value another shares after a tab and a line feed", "hunter22", "user=admin password: hunter22", "user=admin password: #", { "\t\nhunter22" } },
        { "a short value another shares after tabs and a word", "4242", "your pin 4242 expired", "your pin # expired", { "\t\tpin 4242" } },
        { "the other value whole", "  hunter22", "pw:  hunter22.", "pw:  #.", { "hunter22" } },
        { "a short value after escaped line feeds", "\n\nab", R"(x \n\nab y)", "x # y" },
        { "control: ordinary text with +", passphrase, "3+4=7 q=correct+answer a+b", "3+4=7 q=correct+answer a+b" },
        { "control: a short value's rest after one escaped line feed", "\n\nab", R"(x\nab y)", R"(x\nab y)" },
        { "control: a short value's rest after one escaped space", "\n\nab", "x%20ab y", "x%20ab y" },
        { "control: a backslash-led value's rest without the backslash", "\\\u00fcber-gehei", "meine \u00fcber-gehei datei",
            "meine \u00fcber-gehei datei" },
        { "control: a 4-byte value's base64", "abcd", "YWJjZA== YWRtaW46YWJjZA==", "YWJjZA== YWRtaW46YWJjZA==" },
    };
    expect_whole_and_cut_anywhere(rows);
}

// No letter of the text is replaced: where the text ends in `\\u` before a value escaped one level deeper whose
// reading begins with a hex digit, a deeper level reads the text's `u` and the value's first characters as one
// `\u` escape; the value matches from its own first character on, and the text keeps its `u`.
TEST(KnownSecrets, a_letter_of_the_text_is_not_replaced_where_a_deeper_level_reads_it_as_an_escape_with_the_values_start)
{
    Row const rows[] = {
        { "an upper-case hex letter", R"(\u0041abcdefghijklmn)", R"(x \\u\\u0041abcdefghijklmn y)", R"(x \\u# y)" },
        { "twice", R"(\u0041a)", R"(x \\u\\u0041a\\u0041a y)", R"(x \\u# y)" },
        { "a digit", R"(\u0031234567890abcdef)", R"(x \\u\\u0031234567890abcdef y)", R"(x \\u# y)" },
        { "a lower-case hex letter", R"(\u0066eedface-cafe-2024)", R"(x \\u\\u0066eedface-cafe-2024 y)", R"(x \\u# y)" },
        { "inside a JSON string", R"(\u0041abcdefghijklmn)", R"({"log":"x \\\\u\\\\u0041abcdefghijklmn y"})", R"({"log":"x \\\\u# y"})" },
        { "control: a slash", R"(\u002fabcdefghijklmn)", R"(x \\u\\u002fabcdefghijklmn y)", R"(x \\u# y)" },
        { "control: a space", R"(\u0020abcdefghijklmn)", R"(x \\u\\u0020abcdefghijklmn y)", R"(x \\u# y)" },
    };
    expect_whole_and_cut_anywhere(rows);
}

// A value whose spaces are written in mixed spellings (`+`, `%20` and spaces), or that begins with a `+` and holds
// more words of `+` alone, is hidden from its first byte: each `+` of a run of spaces may begin the value again or
// be one of its words, and a reading of it ends where another holds its match under way from earlier bytes.
TEST(KnownSecrets, a_value_whose_spaces_are_written_in_mixed_spellings_is_hidden_from_its_first_byte)
{
    std::string const spaced = "+" + std::string(12, ' ') + "=" + std::string(11, ' ') + "b\u3042$";
    std::string const plus_words = "+   +       z+       z$$       +9zZq7";
    Row const rows[] = {
        { "spaces as +, %20 and spaces", spaced, "&%2B +%20++%20 +%20++ %20 %3D+%20 %20+%20+ %20+b%E3%81%82%24&", "&#&" },
        { "the same, another mix", spaced, "&%2B +%20++ + %20+%20%20 + =%20+ + %20%20 +%20 b%E3%81%82$&", "&#&" },
        { "words of + alone, form-encoded", plus_words, "&%2B+++%2b+++++++z%2B+++++++z%24$+++++++%2B9zZq7&", "&#&" },
        { "more words of + alone between longer runs, form-encoded", "+  +=             +++             +             9Zq7",
            "&%2b++%2B%3D+++++++++++++%2b%2B%2B+++++++++++++%2b+++++++++++++9Zq7&", "&#&" },
        { "control: every space a +", spaced, "&%2B++++++++++++%3D+++++++++++b%E3%81%82%24&", "&#&" },
        { "control: every space %20", spaced, "&%2B%20%20%20%20%20%20%20%20%20%20%20%20%3D%20%20%20%20%20%20%20%20%20%20%20b%E3%81%82%24&", "&#&" },
        { "control: words of + alone, + kept", plus_words, "&+%20%20%20+%20%20%20%20%20%20%20z+%20%20%20%20%20%20%20z$$%20%20%20%20%20%20%20+9zZq7&", "&#&" },
    };
    expect_whole_and_cut_anywhere(rows);
}

// A value of 5 to 8 bytes after a user name of 0 to 11 bytes, in base64: the characters that hold any of its bits
// are replaced, at every alignment, in both alphabets, padded or not, with more after it or not.
TEST(KnownSecrets, base64_of_values_of_five_bytes_or_more_is_replaced_at_every_offset)
{
    std::string const values[] = { "s3cr3", "\xfb\xff?>\xfe", "hunt3r", "\xf8\x3e\xff\xbf\xfb\xef", "Tr0ub4d", "p\xfb\xff-\xfe\xbf~",
        "hunter22", "\xfc\xfd\xfe\xff\xfb\xbf\x3f\x3e" };
    for (auto const& value : values) {
        for (std::size_t offset = 0; offset < 12; ++offset) {
            auto const user = std::string("svc-account:").substr(12 - offset);
            for (std::string_view after : { "", "@db.internal" }) {
                for (bool url_safe : { false, true }) {
                    for (bool padded : { false, true }) {
                        auto const encoded = testing::base64_spelling(user + value + std::string(after), url_safe, padded);
                        auto const first = offset * 8 / 6;
                        auto const end = ((offset + value.size()) * 8 + 5) / 6;
                        auto const expected = encoded.substr(0, first) + "#" + encoded.substr(end);
                        auto const line = "Basic " + encoded + " ok";
                        SCOPED_TRACE(fmt::format("{} bytes after {}: {}", value.size(), offset, line));
                        expect_whole_and_cut_anywhere(std::array { Row { "base64", value, line, "Basic " + expected + " ok" } });
                    }
                }
            }
        }
    }
}

// Base64 of other data beside known short values stays as it is: a long blob and a PNG image in a data URL.
TEST(KnownSecrets, base64_of_other_data_beside_short_values_is_kept)
{
    std::mt19937 random(5);
    std::string blob;
    for (int index = 0; index < 6000; ++index)
        blob.push_back(static_cast<char>(random()));
    std::string png = "\x89PNG\r\n\x1a\n";
    png += std::string("\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0", 21);
    for (int index = 0; index < 300; ++index)
        png.push_back(static_cast<char>(random() % 7));
    std::vector<std::string> const secrets { "s3cr3", "hunt3r", "admin", "12345", "Tr0ub4d", "hunter22", "\xfb\xff?>\xfe" };
    for (bool url_safe : { false, true }) {
        auto const text = "blob=" + testing::base64_spelling(blob, url_safe, true) + "\n<img src=\"data:image/png;base64,"
            + testing::base64_spelling(png, url_safe, true) + "\">\n";
        EXPECT_EQ(redacted(secrets, text, 8192), text);
        EXPECT_EQ(redacted(secrets, text, 7), text);
    }
}

// `text` written inside `depth` levels of JSON strings, non-ASCII as \u escapes or as it is.
std::string json_escaped(std::string text, std::size_t depth, bool ascii)
{
    for (std::size_t level = 0; level < depth; ++level) {
        auto const quoted = nlohmann::json(text).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
        text = quoted.substr(1, quoted.size() - 2);
    }
    return text;
}

// A value whose first character is itself escaped (or is a backslash) is read at every depth up to the deepest,
// also after a backslash of the text, which then takes part of the value's first escape.
TEST(KnownSecrets, values_beginning_with_an_escaped_character_are_replaced_at_every_depth)
{
    std::string const values[] = { "\u00fcber-geheim-4242", "\"quoted-secret-4242", "\U0001F600-emoji-secret-42", "\\\u00fcber-geheim-4242",
        "\\back-slashed-4242", "\nline-first-4242", "\tnacht-eule-4242", "/slash-first-4242", "\\\x01k-geheim-4", "\\\u00fcber-gehei",
        R"(\\u0041kqwzjhgfmpvcys\ud83d\ude00nnnkqwz)" };
    for (auto const& value : values) {
        for (bool ascii : { true, false }) {
            for (std::size_t depth = 0; depth <= kMaxEscapeDepth; ++depth) {
                for (std::size_t outer = 0; outer <= depth; ++outer) {
                    for (std::string_view before : { "^", "^\\" }) {
                        // The value `depth - outer` levels deeper than the text around it, all of it `outer` levels deep.
                        auto const line = json_escaped("[" + std::string(before) + json_escaped(value, depth - outer, ascii) + "$]", outer, ascii);
                        auto const shown = redacted({ value }, line, 8192);
                        SCOPED_TRACE(fmt::format("{} at depth {} ({} outside), {}", line, depth, outer, ascii ? "ASCII" : "UTF-8"));
                        EXPECT_EQ(shown.find(value.substr(value.size() - 8)), std::string::npos) << shown;
                        EXPECT_TRUE(shown.starts_with("[^") && shown.ends_with("$]")) << shown;
                        expect_whole_and_cut_anywhere(std::array { Row { "cut", value, line, shown } });
                    }
                }
            }
        }
    }
}

TEST(KnownSecrets, a_release_gives_out_finished_lines_only_and_matching_goes_on)
{
    KnownSecretRedactor redactor({ "sk-live-1234", "first-line-of-it\nsecond" }, "#");
    // Half a word of a secret stays held however long the stream is quiet.
    EXPECT_EQ(joined(redactor.feed("key: sk-li")), "key: ");
    EXPECT_EQ(joined(redactor.release()), "");
    EXPECT_EQ(redactor.held(), 5u);
    EXPECT_EQ(joined(redactor.feed("ve-1234\n")), "#\n");
    // A finished line held for a value that may go on is given out redacted, its line feed with the replacement as
    // where the value comes at once; the rest of the value goes on as the same replacement when it comes.
    EXPECT_EQ(joined(redactor.feed("ok first-line-of-it\n")), "ok ");
    EXPECT_EQ(redactor.release(), (Pieces { { Kind::Replacement, "#", true } }));
    EXPECT_EQ(redactor.held(), 0u);
    EXPECT_EQ(joined(redactor.feed("second\n")) + joined(redactor.finish()), "\n");
    // Where the value does not go on, what follows is text.
    EXPECT_EQ(joined(redactor.feed("ok first-line-of-it\n")) + joined(redactor.release()), "ok #");
    EXPECT_EQ(joined(redactor.feed("other\n")) + joined(redactor.finish()), "other\n");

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


// The lines a line splitter makes of `pieces`: a replacement that stands for a line feed ends its line, and a
// carriage return before a line's end is not the line's. Empty lines are left out, as the pump leaves them out.
void add_lines(Pieces const& pieces, std::string& line, std::vector<std::string>& lines)
{
    auto const end_line = [&] {
        if (line.ends_with('\r'))
            line.pop_back();
        if (!line.empty())
            lines.push_back(std::exchange(line, {}));
    };
    for (auto const& piece : pieces) {
        if (piece.kind == Kind::Replacement) {
            line += piece.text;
            if (piece.line_feed)
                end_line();
            continue;
        }
        for (char c : piece.text) {
            if (c == '\n')
                end_line();
            else
                line += c;
        }
    }
}

// The lines of `bytes` with a release after `cut` bytes, then the end of the stream.
std::vector<std::string> lines_with_a_release(std::vector<std::string> const& secrets, std::string_view bytes, std::size_t cut)
{
    KnownSecretRedactor redactor(secrets, "#");
    std::string line;
    std::vector<std::string> lines;
    add_lines(redactor.feed(bytes.substr(0, cut)), line, lines);
    add_lines(redactor.release(), line, lines);
    add_lines(redactor.feed(bytes.substr(cut)), line, lines);
    add_lines(redactor.finish(), line, lines);
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// A `%` that cannot begin a whole escape (a line feed or any byte that is no hex digit follows it) is text at once,
// so a quiet line ending in one is given out at a release, wherever the stream was cut before it. A `%` with two
// bytes after it was read before it was known to begin no escape: those rows are controls.
TEST(KnownSecrets, a_percent_that_begins_no_whole_escape_is_given_out_at_a_release)
{
    std::vector<std::string> const secrets { "sk-live-1234", "p@ss:w/rd!Xq9#zL-2024" };
    struct Case {
        char const* label;
        std::string bytes;
        std::string expected;
    };
    Case const cases[] = {
        { "a progress line", "Indexing files: 100%\n", "Indexing files: 100%\n" },
        { "control: CRLF", "Indexing files: 100%\r\n", "Indexing files: 100%\r\n" },
        { "control: a % and one hex digit", "step 5%4\n", "step 5%4\n" },
        { "control: a % before a letter", "50%zebra\n", "50%zebra\n" },
        { "two of them", "100%%\n", "100%%\n" },
        { "after a percent-encoded value", "p%40ss%3Aw%2Frd%21Xq9%23zL-2024 at 100%\n", "# at 100%\n" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.label);
        auto const& whole = test.expected;
        for (std::size_t cut = 0; cut <= test.bytes.size(); ++cut) {
            KnownSecretRedactor redactor(secrets, "#");
            auto out = joined(redactor.feed(std::string_view(test.bytes).substr(0, cut)));
            out += joined(redactor.feed(std::string_view(test.bytes).substr(cut)));
            EXPECT_EQ(out + joined(redactor.release()), whole) << "cut at " << cut;
            EXPECT_EQ(redactor.held(), 0u) << "cut at " << cut;
        }
    }
    // A read that ends right after a `%` and a byte that is no hex digit gives the `%` out.
    for (auto const& [bytes, given] : { std::pair { "Indexing files: 100%\r", "Indexing files: 100%\r" }, std::pair { "50%z", "50%" } }) {
        KnownSecretRedactor redactor(secrets, "#");
        EXPECT_EQ(joined(redactor.feed(bytes)), given) << bytes;
    }
    // An escape that may still be whole waits for its digits.
    KnownSecretRedactor redactor(secrets, "#");
    EXPECT_EQ(joined(redactor.feed("x p%4")) + joined(redactor.release()), "x ");
    EXPECT_EQ(joined(redactor.feed("0ss%3Aw%2Frd%21Xq9%23zL-2024\n")) + joined(redactor.release()), "#\n");
}

// A value of several lines, each a secret of its own, gives the same lines whether the stream pauses after any of its
// bytes or not, also where more text follows it.
TEST(KnownSecrets, a_value_of_several_lines_gives_the_same_lines_with_a_pause_anywhere)
{
    std::string const lines[] = { "Zk81pQ7x-Lm2Wv9Ry", "Hs6Rn2Vc5Q-Tb4Pa2Xw", "Mq3Lk8Pv2Zr5-Xy9Qm3", "Wd3Kq9Hm2Zx8-Tr0ub4" };
    for (std::size_t count : { 2, 3, 4 }) {
        std::string value;
        for (std::size_t index = 0; index < count; ++index)
            value += (index ? "\n" : "") + lines[index];
        for (std::string const& bytes : { "error: " + value + "\nmore text\n", "error: " + value + "\nmore text", "error: " + value + "\n" }) {
            SCOPED_TRACE(fmt::format("{} lines: {}", count, bytes));
            auto const at_once = lines_with_a_release({ value }, bytes, bytes.size());
            EXPECT_EQ(at_once.front(), "error: #");
            for (std::size_t cut = 0; cut < bytes.size(); ++cut)
                EXPECT_EQ(lines_with_a_release({ value }, bytes, cut), at_once) << "a release after " << cut;
        }
    }
}

// A stream and what it gives whole, cut in two at every byte, and with a release after any byte: the same text, and
// the same lines as a splitter reads them (not trimmed).
struct PausedRow {
    char const* label;
    std::vector<std::string> secrets;
    std::string bytes;
    std::string expected;
    std::vector<std::string> lines;
};

void expect_the_same_with_a_release_anywhere(std::span<PausedRow const> rows)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> const others(row.secrets.begin(), row.secrets.end() - 1);
        expect_whole_and_cut_anywhere(std::array { Row { row.label, row.secrets.back(), row.bytes, row.expected, others } });
        for (std::size_t cut = 0; cut <= row.bytes.size(); ++cut)
            EXPECT_EQ(lines_with_a_release(row.secrets, row.bytes, cut), row.lines) << "a release after " << cut;
    }
}

std::string const kLines[] = { "Zk81pQ7x-Lm2Wv9Ry", "Hs6Rn2Vc5Q-Tb4Pa2Xw", "Mq3Lk8Pv2Zr5-Xy9Qm3" };
std::string const kThreeLines = kLines[0] + "\n" + kLines[1] + "\n" + kLines[2];

// A quiet stream's line that a value of several lines begins on is given out at the release, its line feed with the
// replacement; the rest of the value goes on as that replacement, and where the value does not go on, what follows
// is text.
TEST(KnownSecrets, a_release_gives_out_the_line_a_value_under_way_begins_on)
{
    PausedRow const rows[] = {
        { "the value whole", { kThreeLines }, "error: " + kThreeLines + "\nmore text\n", "error: #\nmore text\n", { "error: #", "more text" } },
        { "with CRLF", { kThreeLines }, "error: " + kLines[0] + "\r\n" + kLines[1] + "\r\n" + kLines[2] + "\r\nmore text\r\n",
            "error: #\r\nmore text\r\n", { "error: #", "more text" } },
        { "its first line, then other text", { kThreeLines }, "error: " + kLines[0] + "\nother\n", "error: #\nother\n", { "error: #", "other" } },
        { "control: a quiet progress line before a separator-led value could begin", { "\\nML1vuRsLTX" }, "Indexing files: 62%\n",
            "Indexing files: 62%\n", { "Indexing files: 62%" } },
    };
    expect_the_same_with_a_release_anywhere(rows);

    for (std::string_view line_end : { "\n", "\r\n" }) {
        KnownSecretRedactor redactor({ kThreeLines }, "#");
        EXPECT_EQ(joined(redactor.feed("error: " + kLines[0] + std::string(line_end))), "error: ");
        EXPECT_EQ(redactor.release(), (Pieces { { Kind::Replacement, "#", true } }));
        EXPECT_EQ(redactor.held(), 0u);
    }
    KnownSecretRedactor quiet({ "\\nML1vuRsLTX" }, "#");
    EXPECT_EQ(joined(quiet.feed("Indexing files: 62%\n")) + joined(quiet.release()), "Indexing files: 62%\n");
}

// A release decides only what reads the same however the match under way ends. Of the lines a match holds, its
// first: the lines after it are inside its replacement should it complete, and lines of their own (replacements of
// the value's lines, or of another value) should it not. A line with separators of its own between the
// replacement and its line feed waits, as a replacement that goes on would take them. And a value whose reading
// begins with a separator does not take the stream's line feed before it: the line before stays a line, and what
// stands before the value's rest after it is read the same whether that line was given out or not.
TEST(KnownSecrets, the_lines_are_the_same_with_a_release_anywhere_however_a_match_under_way_ends)
{
    PausedRow const rows[] = {
        { "a value's first two lines only", { kThreeLines }, "error: " + kLines[0] + "\n" + kLines[1] + "\nmore text\n",
            "error: #\n#\nmore text\n", { "error: #", "#", "more text" } },
        { "a value's first line only, with CRLF, then another of its lines", { kThreeLines }, "error: " + kLines[0] + "\r\n" + kLines[2] + "\r\n",
            "error: #\r\n#\r\n", { "error: #", "#" } },
        { "a value, then a longer one it begins that does not go on", { "sk-9Qx2", "sk-9Qx2 quartz thunder pepper" }, "sk-9Qx2\nsk-9Qx2 ok\n",
            "#\n# ok\n", { "#", "# ok" } },
        { "a space before the line feed", { "quartz-river-77", "quartz-river-77 falcon" }, "key quartz-river-77 \nnext\n",
            "key # \nnext\n", { "key # ", "next" } },
        { "a separator-led value after a line", { "\\nlktTnTJwnQN" }, "e\n\\nlktTnTJwnQN", "e\n#", { "e", "#" } },
        { "a separator-led value after a replaced line", { "\\fByDStCUcm3a", "sk-live-0123456789ab\nsecond" }, "key sk-live-0123456789ab\n\\fByDStCUcm3a\n",
            "key #\n#\n", { "key #", "#" } },
        { "a line, then a space and a backslash-led value's short rest without a backslash", { "\\\x01Ngg852eqBn", "Ngg852eqBn" },
            "done\n Ng%67852eqBn&page=2\n", "done\n #&page=2\n", { "done", " #&page=2" } },
    };
    expect_the_same_with_a_release_anywhere(rows);
}

// The stream's separators before a value stay text, whatever the value's first bytes are read as: a value whose
// reading begins with a separator (its own `\n` or `\t`, or an escaped backslash and a letter read one level
// deeper) takes none of the spaces or tabs written before it, and every byte of it that is no separator is replaced.
// A value's own leading separators written as they are stay text too: they tell nothing of it.
TEST(KnownSecrets, the_streams_separators_before_a_value_stay_text_whatever_its_first_bytes_are_read_as)
{
    std::string const value = R"(\\ns3q_ufn9.r)";
    PausedRow const rows[] = {
        { "an escaped backslash, a letter and a rest of 10 bytes", { value }, "key = " + value + "\n", "key = #\n", { "key = #" } },
        { "a rest of 10 bytes after a tab escape", { R"(\\tabcdefghij)" }, R"(key = \\tabcdefghij)", "key = #", { "key = #" } },
        { "a rest of 11 bytes after a backspace escape", { R"(\\babcdefghijk)" }, R"(key = \\babcdefghijk)", "key = #", { "key = #" } },
        { "tabs", { value }, "a\tb\t\t" + value + " ok\n", "a\tb\t\t# ok\n", { "a\tb\t\t# ok" } },
        { "curl's bearer token", { R"(\tiny-pw9)" }, "> Authorization: Bearer \\tiny-pw9\r\n", "> Authorization: Bearer #\r\n",
            { "> Authorization: Bearer #" } },
        { "one backslash and a letter", { R"(\nabcdefghijk)" }, R"(key = \nabcdefghijk)", "key = #", { "key = #" } },
        { "a no-break space", { R"(\nabcdefghijk)" }, "key =\u00a0\\nabcdefghijk", "key =\u00a0#", { "key =\u00a0#" } },
        { "after a line", { value }, "done\n \t" + value + " ok\n", "done\n \t# ok\n", { "done", " \t# ok" } },
        { "a value's own leading tab written as it is", { "\tabcdefghij" }, "key = \tabcdefghij\n", "key = \t#\n", { "key = \t#" } },
        { "control: a rest of 9 bytes", { R"(\\nabcdefghi)" }, R"(key = \\nabcdefghi)", "key = #", { "key = #" } },
        { "control: a rest of 12 bytes", { R"(\\nabcdefghijkl)" }, R"(key = \\nabcdefghijkl)", "key = #", { "key = #" } },
    };
    expect_the_same_with_a_release_anywhere(rows);
}

// A backslash-led value printed without its backslash (as `echo` does) is hidden where what is left is a secret of
// its own by length; a shorter rest only after a backslash. A rest that begins with a separator after a space and a
// backslash of the text, or with an escape letter and escapes of its own, is hidden at every depth.
TEST(KnownSecrets, a_backslash_led_values_rest_is_hidden_where_it_is_long_enough_or_a_backslash_took_it)
{
    Row const rows[] = {
        { "echo's output", "\\Xk9-secret-value-2024", "Xk9-secret-value-2024\n", "#\n" },
        { "in a line", "\\Xk9-secret-value-2024", "token=Xk9-secret-value-2024 rejected", "token=# rejected" },
        { "control: a rest of 11 bytes", "\\\u00fcber-gehei", "meine \u00fcber-gehei datei", "meine \u00fcber-gehei datei" },
    };
    expect_whole_and_cut_anywhere(rows);

    std::string const values[] = { "\\\x01k-geheim-4", R"(\\nkqwz\ud83d\ude00jhgfmpvcys)", R"(\\tkqwzjhgf\nmpvcys)" };
    for (auto const& value : values) {
        for (bool ascii : { true, false }) {
            for (std::size_t depth = 1; depth <= kMaxEscapeDepth; ++depth) {
                for (std::size_t outer = 0; outer < depth; ++outer) {
                    for (std::string_view before : { "seed \\", "^\\" }) {
                        auto const line = json_escaped(std::string(before) + json_escaped(value, depth - outer, ascii) + " loaded", outer, ascii);
                        auto const shown = redacted({ value }, line, 8192);
                        SCOPED_TRACE(fmt::format("{} at depth {} ({} outside), {}", line, depth, outer, ascii ? "ASCII" : "UTF-8"));
                        EXPECT_EQ(shown.find(value.substr(value.size() - 6)), std::string::npos) << shown;
                        EXPECT_TRUE(shown.ends_with(" loaded")) << shown;
                        expect_whole_and_cut_anywhere(std::array { Row { "cut", value, line, shown } });
                    }
                }
            }
        }
    }
}


// Every percent reading a value needs is begun, whatever readings are under way: one that took a stray `%XX` for a
// byte, or a `+` for a space, did not read what the value needs. A `+` is read as a space wherever a match goes on
// with it, a shorter one too.
TEST(KnownSecrets, every_percent_reading_a_value_needs_is_begun_whatever_readings_are_under_way)
{
    std::vector<std::string> const other { "_other-value-123" };
    Row const rows[] = {
        { "a stray %5f before a value's escaped character", "5f\u00e4dFmfP-key-2024", "x %5f%C3%A4dFmfP-key-2024 y", "x %# y", other },
        { "a stray %5f before a value's %41", "5fAdFmfP-key-2024", "x %5f%41dFmfP-key-2024 y", "x %# y", other },
        { "a stray %5f before a value's %2F", "5f/dFmfP-key-2024", "x %5f%2FdFmfP-key-2024 y", "x %# y", other },
        { "a stray %5f before a value's %e4", "5f\xe4" "dFmfP-key-2024", "x %5f%e4dFmfP-key-2024 y", "x %# y", other },
        { "a stray % before E3 and an escaped next byte", "e3:ab/cd-secret", "q=%e3%3Aab%2Fcd-secret&z", "q=%#&z" },
        { "values sharing words up to a + one has as a space", "K9x+battery zebra", "a K9x+battery%20zebra b", "a # b", { "K9x battery+correct" } },
        { "the other of them, form-encoded", "K9x battery+correct", "a K9x+battery%2Bcorrect b", "a # b", { "K9x+battery zebra" } },
        { "a + as a space where only a shorter match goes on, the value's first byte escaped", "Qz7 wordy-secret-99", "k=%52%51z7+wordy-secret-99&x", "k=%52#&x",
            { "RQz7-other-value-1" } },
        { "a + as a space where only a shorter match goes on, a later byte of its first word escaped", "Qz7 wordy-secret-99", "k=%52Q%7a7+wordy-secret-99&x",
            "k=%52#&x", { "RQz7-other-value-1" } },
        { "control: a + as a space where only a shorter match goes on, its bytes as they are", "Qz7 wordy-secret-99", "k=%52Qz7+wordy-secret-99&x",
            "k=%52#&x", { "RQz7-other-value-1" } },
        { "control: the plus as written", "Qz7 wordy-secret-99", "k=%52Qz7+wordy-secret-98&x", "k=%52Qz7+wordy-secret-98&x", { "RQz7-other-value-1" } },
    };
    expect_whole_and_cut_anywhere(rows);
}

}
}
