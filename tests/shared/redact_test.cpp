#include "shared/redact.h"
#include "shared/redact/marking_pass.h"

#include "redact_shapes.h"
#include "shared/text.h"
#include "support/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace kestrin::shared {
namespace {

// A text and what the redactor makes of it.
struct Row {
    char const* detail;
    char const* redacted;
};

TEST(Redact, secrets_become_redacted_and_long_details_are_cut)
{
    EXPECT_EQ(redact::redact_detail("GET /x?Token=abc&user=1 password=hunter2 ok"),
        "GET /x?Token=[redacted]&user=1 password=[redacted] ok");
    EXPECT_EQ(redact::redact_detail("Cookie=a; Authorization=Bearer"), "Cookie=[redacted]; Authorization=[redacted]");
    EXPECT_EQ(redact::redact_detail(std::string(601, 'x')), std::string(600, 'x') + "...");
    EXPECT_EQ(redact::redact_detail(std::string(600, 'x')), std::string(600, 'x'));
    EXPECT_EQ(redact::redact_detail("中文字", 2), "中文...");
    // A caller keeps the cut result: it holds what it shows, not room for the whole text's.
    EXPECT_LT(redact::redact_detail(std::string(1 << 20, 'x')).capacity(), std::size_t { 4096 });
}

// Python and shells print values in quotes; the quotes and everything up to the closing one are the value.
std::span<Row const> quoted_value_rows()
{
    static constexpr Row rows[] = {
        { "password=hunter2 next", "password=[redacted] next" },
        { "password=\"hunter2\" next", "password=[redacted] next" },
        { "password='hunter2' next", "password=[redacted] next" },
        { R"(password="hun\"ter 2" next)", "password=[redacted] next" },
        { R"(password='it\'s' next)", "password=[redacted] next" },
        { "TOKEN=\"abc def\" next", "TOKEN=[redacted] next" },
        { "connect(token=\"s3cr3t\")", "connect(token=[redacted])" },
        { "connect(Secret='s3 cr3t', retry=True)", "connect(Secret=[redacted], retry=True)" },
        { "cookie=\"a=1; b=2\"; path=/", "cookie=[redacted]; path=/" },
        { "password=\"runs on\nto the end", "password=[redacted]" },
        { "password=\"\" next", "password=[redacted] next" },
        { "password=\u201Chunter2 s3cr3t\u201D next", "password=[redacted] next" },
        { "password=\u300Chunter2 s3cr3t\u300D next", "password=[redacted] next" },
        { "password=`hunter2 s3cr3t` next", "password=[redacted] next" },
        { "password=„hunter2 s3cr3t“ rejected", "password=[redacted] rejected" },
        { "password=„hunter2 s3cr3t” rejected", "password=[redacted] rejected" },
        { "password=‚hunter2 s3cr3t‘ rejected", "password=[redacted] rejected" },
        { "password=‚hunter2 s3cr3t’ rejected", "password=[redacted] rejected" },
        { "password=‹hunter2 s3cr3t› rejected", "password=[redacted] rejected" },
        { "password=›hunter2 s3cr3t‹ rejected", "password=[redacted] rejected" },
        { "password=«hunter2 s3cr3t» rejected", "password=[redacted] rejected" },
        { "password=»hunter2 s3cr3t« rejected", "password=[redacted] rejected" },
        { "{\"error\":\"password=„hunter2 s3cr3t“ rejected\"}", "{\"error\":\"password=[redacted] rejected\"}" },
        // A low quote is no close, nor is the opening guillemet again.
        { "password=„hunter2 „ s3cr3t“ rejected", "password=[redacted] rejected" },
        { "password=‹hunter2 ‹ s3cr3t› rejected", "password=[redacted] rejected" },
        // Quotes with no key before them are left alone.
        { "login „alice“ ‹admin› failed: see C:\\tmp\\log; tokens=3", "login „alice“ ‹admin› failed: see C:\\tmp\\log; tokens=3" },
        { R"({"e":"login \u201ealice\u201c \\u2039admin\\u203a failed","path":"C:\\tmp"})",
            R"({"e":"login \u201ealice\u201c \\u2039admin\\u203a failed","path":"C:\\tmp"})" },
    };
    return rows;
}

TEST(Redact, a_quoted_value_is_redacted_to_its_closing_quote)
{
    for (auto const& test : quoted_value_rows())
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// Chinese error texts put no space after a value, only full-width punctuation, which never stands inside one.
TEST(Redact, a_bare_value_ends_at_full_width_punctuation_and_wide_spaces)
{
    struct Case {
        char const* detail;
        char const* redacted;
    };
    Case const cases[] = {
        { "token=abc123，请检查配置", "token=[redacted]，请检查配置" },
        { "token=abc123；请检查配置", "token=[redacted]；请检查配置" },
        { "token=abc123：请检查配置", "token=[redacted]：请检查配置" },
        { "token=abc123。请检查配置", "token=[redacted]。请检查配置" },
        { "token=abc123、请检查配置", "token=[redacted]、请检查配置" },
        { "token=abc123！请检查配置", "token=[redacted]！请检查配置" },
        { "token=abc123？请检查配置", "token=[redacted]？请检查配置" },
        { "token=abc123＆user=1", "token=[redacted]＆user=1" },
        { "token=abc123＂请检查配置", "token=[redacted]＂请检查配置" },
        { "token=abc123\u3000请检查配置", "token=[redacted]\u3000请检查配置" },
        { "token=abc123\u00A0请检查配置", "token=[redacted]\u00A0请检查配置" },
        { "token=abc123\u202Fnext", "token=[redacted]\u202Fnext" },
        { "密码错误：password=密码值，请重试", "密码错误：password=[redacted]，请重试" },
        // Their ASCII forms stand inside tokens and URLs, and a value is hidden across them.
        { "token=eyJhbGciOi.eyJzdWIi.SflKxw next", "token=[redacted] next" },
        { "password=https://u:p@host/x?y=1!z next", "password=[redacted] next" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// Runtime and gateway tools print errors as JSON, where the quotes of a value are escaped.
TEST(Redact, a_value_in_escaped_quotes_is_redacted_to_the_quote_escaped_the_same_way)
{
    struct Case {
        char const* detail;
        char const* redacted;
    };
    Case const cases[] = {
        { R"({"error":"password=\"hunter2 s3cr3t\" rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"token=\'hunter2 s3cr3t\' rejected"})", R"({"error":"token=[redacted] rejected"})" },
        { R"({"error":"secret=\"it\\\"s a s3cr3t\" rejected"})", R"({"error":"secret=[redacted] rejected"})" },
        { R"({"error":"secret=\"a \\\\\" rejected"})", R"({"error":"secret=[redacted] rejected"})" },
        { R"({"error":"password=\"runs to the end)", R"({"error":"password=[redacted])" },
        { R"({"error":"password=\"\" rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"(["password=\"a'b\"", "password=\'a\"b\'"])", R"(["password=[redacted]", "password=[redacted]"])" },
        { R"({"error":"password=\"hunter2 s3cr3t","next":1})", R"({"error":"password=[redacted]","next":1})" },
        // Inside a JSON string inside a JSON string, and one level deeper.
        { R"({"log":"{\"error\":\"password=\\\"hunter2 s3cr3t\\\" rejected\"}"})", R"({"log":"{\"error\":\"password=[redacted] rejected\"}"})" },
        { R"({"log":"{\"error\":\"password=\\\"it\\\\\\\"s s3cr3t\\\" rejected\"}"})", R"({"log":"{\"error\":\"password=[redacted] rejected\"}"})" },
        { R"({"log":"{\"error\":\"password=\\\"a \\\\\\\\\\\" rejected\"}"})", R"({"log":"{\"error\":\"password=[redacted] rejected\"}"})" },
        { R"({"log":"{\"error\":\"password=\\\"hunter2 s3cr3t\"}"})", R"({"log":"{\"error\":\"password=[redacted]\"}"})" },
        { R"(password=\\\\\\\"hunter2 s3cr3t\\\\\\\" rejected)", "password=[redacted] rejected" },
        // Python and C reprs write a quote as a \x escape, in a JSON string with its backslash escaped.
        { R"(password=\x22hunter2 s3cr3t\x22 rejected)", "password=[redacted] rejected" },
        { R"(token=\x27hunter2 s3cr3t\x27 rejected)", "token=[redacted] rejected" },
        { R"({"log":"token=\\x22hunter2 s3cr3t\\x22 rejected"})", R"({"log":"token=[redacted] rejected"})" },
        { R"(password=\x22hunter2 \u0022 s3cr3t\x22 rejected)", "password=[redacted] rejected" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
    // Sixteen strings deep and more, a quote is written after runs longer than an escaped quote's short form holds.
    for (std::size_t const run : { 65535, 131071 }) {
        auto const quote = std::string(run, '\\') + '"';
        EXPECT_EQ(redact::redact_detail("token=" + quote + "hunter2 s3cr3t" + quote + " rejected", 100), "token=[redacted] rejected")
            << run;
    }
}

// Python's json.dumps and some .NET encoders write quotes as \u escapes, doubled in backslashes one string deeper.
TEST(Redact, a_quote_written_as_a_u_escape_is_redacted_to_the_same_escape_of_its_closing_quote)
{
    struct Case {
        char const* detail;
        char const* redacted;
    };
    Case const cases[] = {
        { R"({"error":"login failed: password=\u201chunter2 s3cr3t\u201d"})", R"({"error":"login failed: password=[redacted]"})" },
        { R"({"error":"password=\u300chunter2 s3cr3t\u300d rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"password=\u0022hunter2 s3cr3t\u0022 rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"token=\u0027hunter2 s3cr3t\u0027 rejected"})", R"({"error":"token=[redacted] rejected"})" },
        { R"({"error":"password=\u201Chunter2 s3cr3t\u201d rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"password=\uFF02hunter2 s3cr3t\uff02 rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"password=\u201ca \\\\\u201d rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"password=\u201ehunter2 s3cr3t\u201c rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"password=\u201Ehunter2 s3cr3t\u201d rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"password=\u201ahunter2 s3cr3t\u2018 rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"password=\u201ahunter2 s3cr3t\u2019 rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"password=\u2039hunter2 s3cr3t\u203a rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"password=\u203ahunter2 s3cr3t\u2039 rejected"})", R"({"error":"password=[redacted] rejected"})" },
        // An escaped closing quote, or another quote's, leaves the value open.
        { R"({"error":"password=\u201chunter2 \\\u201d s3cr3t\u201d rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"error":"password=\u201chunter2 \u300d s3cr3t\u201d rejected"})", R"({"error":"password=[redacted] rejected"})" },
        { R"({"log":"{\"error\":\"password=\\u201chunter2 s3cr3t\\u201d rejected\"}"})", R"({"log":"{\"error\":\"password=[redacted] rejected\"}"})" },
        { R"({"log":"{\"error\":\"password=\\u0022hunter2 s3cr3t\\u0022 rejected\"}"})", R"({"log":"{\"error\":\"password=[redacted] rejected\"}"})" },
        { R"({"log":"{\"error\":\"password=\\u300Chunter2 \u300d s3cr3t\\u300D rejected\"}"})", R"({"log":"{\"error\":\"password=[redacted] rejected\"}"})" },
        { R"({"log":"{\"error\":\"password=\\u201ehunter2 \u201c \\u201e s3cr3t\\u201d rejected\"}"})", R"({"log":"{\"error\":\"password=[redacted] rejected\"}"})" },
        { R"({"log":"{\"error\":\"password=\\u203ahunter2 \\u203a s3cr3t\\u2039 rejected\"}"})", R"({"log":"{\"error\":\"password=[redacted] rejected\"}"})" },
        // Never closed: to the end of the string it stands in, else of the text.
        { R"({"error":"password=\u201chunter2 s3cr3t","next":1})", R"({"error":"password=[redacted]","next":1})" },
        { R"({"log":"{\"error\":\"password=\\u201chunter2 s3cr3t\",\"next\":1}"})", R"({"log":"{\"error\":\"password=[redacted]\",\"next\":1}"})" },
        { R"(password=\u201chunter2 s3cr3t)", "password=[redacted]" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// Escaped backslashes open no quoted value, and how deep in strings a value that begins with backslashes stands cannot
// be told from it: it runs as it would in a string, to the next quote on its line that no backslash escapes, else to
// the line's end. The string may be double- or single-quoted, or a key's double-quoted value may have opened before
// the value's key, so it runs to the farthest of those readings.
std::span<Row const> backslash_led_rows()
{
    static constexpr Row rows[] = {
        { R"({"a":"password=\\","b":"x"})", R"({"a":"password=[redacted])" },
        { R"({"a":"password=\\\\","b":"x"})", R"({"a":"password=[redacted])" },
        { R"({"e":"secret=\"a \\","n":1})", R"({"e":"secret=[redacted]","n":1})" },
        { R"({"e":"password=\\hunter2 s3cr3t","n":1})", R"({"e":"password=[redacted])" },
        { R"({"e":"password=\\hunter2 \"s3 cr3t\" x","n":1})", R"({"e":"password=[redacted])" },
        { R"({"e":"password=\\'hunter2 s3cr3t'","n":1})", R"({"e":"password=[redacted]"n":1})" },
        { R"({"e":"password=\u0041dmin s3cr3t","n":1})", R"({"e":"password=[redacted])" },
        { "{\n  \"e\": \"password=\\\\hunter2 s3cr3t\",\n  \"b\": \"x\"\n}", "{\n  \"e\": \"password=[redacted]\n  \"b\": \"x\"\n}" },
        // Escaped quotes before the key delimit no string; a string left open on the last line may have been cut.
        { R"({"e":"say \"hi password=\\hunter2 s3cr3t","b":"x"})", R"({"e":"say \"hi password=[redacted])" },
        { R"({"e":"password=\\hunter2 s3cr3t)", R"({"e":"password=[redacted])" },
        { R"(say "hi password=\\hunter2 s3cr3t)", R"(say "hi password=[redacted])" },
        // A quote right after a word opens no string, so the pairing of those after it holds.
        { R"(display 27" ok {"e":"password=\\hunter2 s3cr3t","b":"x"})", R"(display 27" ok {"e":"password=[redacted])" },
        { R"(say "hi" and "password=\\hunter2 s3cr3t" then)", R"(say "hi" and "password=[redacted])" },
        // Their depth cannot be told, so a string inside a string is no end.
        { R"({"log":"{\"e\":\"password=\\\\hunter2 s3cr3t\",\"n\":1}","n":2})", R"({"log":"{\"e\":\"password=[redacted])" },
        // Where a quote of each kind follows, the farther ends it.
        { R"({'msg': 'token=\\abc "def" ghi', 'n': 1})", R"({'msg': 'token=[redacted]', 'n': 1})" },
        { R"({"e":"password=\\abc 'def' ghi","n":1})", R"({"e":"password=[redacted]"n":1})" },
        { R"({"e":"password=\\abc def","n":"it's"})", R"({"e":"password=[redacted]'s"})" },
        { R"('"' "password=\\hun\"ter2 'x' s3cr3t" ok)", R"('"' "password=[redacted])" },
        { R"(cookie=\\share\'s "a b" c' d)", R"(cookie=[redacted]' d)" },
        // A double quote after the value may close a key's value that opened before its key, in a string that runs on.
        { R"('token=\\abc' "x" y)", R"('token=[redacted]" y)" },
        { R"("x set-cookie="b token=\\c d" e 'f' g)", R"("x set-cookie=[redacted])" },
        // A key's quoted value in the string is the key's: its quotes end no string.
        { R"("a token=\\abc 'q' password="b c" d" e)", R"("a token=[redacted]" e)" },
        { R"('a token=\\abc "q" cookie='b c' d' e)", R"('a token=[redacted]' e)" },
        // The price: plain text after such a value is hidden to its line's end, unless a single quote and two double
        // quotes follow it there.
        { R"(password=\\hunter2 s3cr3t)", R"(password=[redacted])" },
        { R"(a 'b', token=\\abc "d and 'e' more)", R"(a 'b', token=[redacted])" },
        { R"(a 'b', token=\\abc "d" and 'e' more)", R"(a 'b', token=[redacted]'e' more)" },
        { "runtime exited with 1; stderr: error: secret=\\$API_KEY is unset, see docs/setup.md；stdout: v1.2.3\nnext",
            "runtime exited with 1; stderr: error: secret=[redacted]\nnext" },
        { R"(token=\n (empty) for user alice; retry after 30 s)", R"(token=[redacted])" },
        { R"(cookie=\\fileserver\share could not be read)", R"(cookie=[redacted])" },
        { R"(echo \"hi secret=\$API_KEY is unset)", R"(echo \"hi secret=[redacted])" },
        { R"(read "setup.md": secret=\$API_KEY is unset)", R"(read "setup.md": secret=[redacted])" },
        { "a 27\" screen: secret=\\$API_KEY is unset\nretry", "a 27\" screen: secret=[redacted]\nretry" },
        { "a 27\" screen\nsecret=\\$API_KEY is unset", "a 27\" screen\nsecret=[redacted]" },
        { R"("token=\\abc" and more "text")", R"("token=[redacted])" },
        { R"(he said "yes" then password=\\abc and more)", R"(he said "yes" then password=[redacted])" },
        { R"(he said "yes", token=\\abc and more "text")", R"(he said "yes", token=[redacted])" },
        { R"(a 12" pipe, token=\\abc and more)", R"(a 12" pipe, token=[redacted])" },
        { R"(a 12" pipe, token=\\abc and "more")", R"(a 12" pipe, token=[redacted])" },
        { R"(a 12"; token=\\abc and "more")", R"(a 12"; token=[redacted])" },
        { R"(near '"' in {"e":"token=\\abc"} and "more")", R"(near '"' in {"e":"token=[redacted])" },
        { R"(near '"' in [{"a":1},{"e":"password=\\abc"}] and more)", R"(near '"' in [{"a":1},{"e":"password=[redacted])" },
    };
    return rows;
}

TEST(Redact, a_value_that_begins_with_backslashes_and_no_escaped_quote_runs_to_the_widest_end_of_a_string_on_its_line)
{
    for (auto const& test : backslash_led_rows())
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// Chinese and Japanese texts put brackets and words right after a value; a value of their own script is theirs.
TEST(Redact, a_bare_ascii_value_ends_at_cjk_brackets_and_where_cjk_text_follows_it)
{
    struct Case {
        char const* detail;
        char const* redacted;
    };
    Case const cases[] = {
        { "password=密码很长的值 ok", "password=[redacted] ok" },
        { "password=密钥abc已过期 ok", "password=[redacted] ok" },
        { "token=pässwörd已过期 ok", "token=[redacted] ok" },
        { "password=p(a)ss[1]{x}<y> next", "password=[redacted] next" },
        { "token=（已过期），请重试", "token=[redacted]，请重试" },
        { "token=abc123（已过期），请重试", "token=[redacted]（已过期），请重试" },
        { "token=abc123已过期", "token=[redacted]已过期" },
        { "token=abc123）请重试", "token=[redacted]）请重试" },
        { "token=abc123「请重试", "token=[redacted]「请重试" },
        { "token=abc123」请重试", "token=[redacted]」请重试" },
        { "token=abc123『请重试", "token=[redacted]『请重试" },
        { "token=abc123』请重试", "token=[redacted]』请重试" },
        { "token=abc123【请重试", "token=[redacted]【请重试" },
        { "token=abc123】请重试", "token=[redacted]】请重试" },
        { "token=abc123《请重试", "token=[redacted]《请重试" },
        { "token=abc123》请重试", "token=[redacted]》请重试" },
        { "token=abc123〈请重试", "token=[redacted]〈请重试" },
        { "token=abc123〉请重试", "token=[redacted]〉请重试" },
        { "token=abc123が無効です", "token=[redacted]が無効です" },
        { "token=abc123トークン切れ", "token=[redacted]トークン切れ" },
        { "token=abc123이 만료되었습니다", "token=[redacted]이 만료되었습니다" },
        { "token=abc123\U00020BB7野家", "token=[redacted]\U00020BB7野家" },
        { "secret=\\$API_KEY未设置，请检查", R"(secret=[redacted])" },
        { "token=\\\\密钥abc123 ok", R"(token=[redacted])" },
        { "token=\\密钥abc123，请重试", R"(token=[redacted])" },
        // A value that opens with a bracket is held in it.
        { "password=（hunter2 s3cr3t），请重试", "password=[redacted]，请重试" },
        { "password=【hunter2 s3cr3t】 next", "password=[redacted] next" },
        { "password=《hunter2 s3cr3t》 next", "password=[redacted] next" },
        { "password=〈hunter2 s3cr3t〉 next", "password=[redacted] next" },
        { R"({"error":"password=\uff08hunter2 s3cr3t\uff09 rejected"})", R"({"error":"password=[redacted] rejected"})" },
        // The price: CJK text that a value runs into is taken for words after it.
        { "password=abc密钥123 ok", "password=[redacted]密钥123 ok" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// Nothing before a key moves where its value ends: a stray quote, a quote that closes a word, JSON, a string that
// holds a bracket or a separator, a string prefix. Here no quote of each kind follows a backslash-led value, which
// so runs to its line's end.
TEST(Redact, nothing_before_a_key_moves_where_its_value_ends)
{
    struct Case {
        char const* detail;
        char const* redacted;
    };
    Case const cases[] = {
        { R"(parse error near '"' in {"e":"password=\\hunter2 s3cr3t","b":"x"})", R"(parse error near '"' in {"e":"password=[redacted])" },
        { R"(got " in {"f1":"password=\\hunter2 s3cr3t","b":"x"})", R"(got " in {"f1":"password=[redacted])" },
        { R"(display 27" ok ["password=\\hunter2 s3cr3t","x"])", R"(display 27" ok ["password=[redacted])" },
        { R"({ "e" : "password=\\hunter2 s3cr3t" , "b" : "x" })", R"({ "e" : "password=[redacted])" },
        { R"("a","password=\\hunter2 s3cr3t",x)", R"("a","password=[redacted])" },
        { R"(parse error near '"' in {"e_":"password=\\hunter2 s3cr3t","b":"x"})", R"(parse error near '"' in {"e_":"password=[redacted])" },
        { R"(parse error near '"' in {"错误":"password=\\hunter2 s3cr3t","b":"x"})", R"(parse error near '"' in {"错误":"password=[redacted])" },
        { R"~(got " in {"f(x)":"password=\\hunter2 s3cr3t","b":"x"})~", "got \" in {\"f(x)\":\"password=[redacted]" },
        { R"(got " in {"a_": "x", "e_": "password=\\hunter2 s3cr3t", "b": "x"})", R"(got " in {"a_": "x", "e_": "password=[redacted])" },
        { R"(parse error near '"' in ["password=\\hunter2 s3cr3t","x"])", R"(parse error near '"' in ["password=[redacted])" },
        { R"(got " in [{},"password=\\hunter2 s3cr3t"])", R"(got " in [{},"password=[redacted])" },
        { R"(bad " in [1,"password=\\hunter2 s3cr3t"])", R"(bad " in [1,"password=[redacted])" },
        { R"(bad " in [-1.5e3, "password=\\hunter2 s3cr3t"])", R"(bad " in [-1.5e3, "password=[redacted])" },
        { R"(bad " in [true,"password=\\hunter2 s3cr3t"])", R"(bad " in [true,"password=[redacted])" },
        { R"(bad " in [null, "password=\\hunter2 s3cr3t"])", R"(bad " in [null, "password=[redacted])" },
        { R"(got " in { "e" : "password=\\hunter2 s3cr3t" })", R"(got " in { "e" : "password=[redacted])" },
        { R"(got " in ["password=\\hunter2 s3cr3t)", R"(got " in ["password=[redacted])" },
        { R"(msg="list {" detail="password=\\hunter2 s3cr3t")", R"(msg="list {" detail="password=[redacted])" },
        { R"(error "expected [" got "password=\\hunter2 s3cr3t")", R"(error "expected [" got "password=[redacted])" },
        { R"(he wrote "see [" and "password=\\hunter2 s3cr3t")", R"(he wrote "see [" and "password=[redacted])" },
        { R"(msg="page 1," detail="password=\\hunter2 s3cr3t" next)", R"(msg="page 1," detail="password=[redacted])" },
        { R"(msg="list {" detail="x" password=\\hunter2 s3cr3t)", R"(msg="list {" detail="x" password=[redacted])" },
        { R"(b"password=\\hunter2 s3cr3t")", R"(b"password=[redacted])" },
        { R"(br"password=\\hunter2 s3cr3t")", R"(br"password=[redacted])" },
        { R"(u"password=\\hunter2 s3cr3t")", R"(u"password=[redacted])" },
        { R"(sent (Rb"password=\\hunter2 s3cr3t", 1))", R"(sent (Rb"password=[redacted])" },
        { R"({"a":"[","b":"{"} password=\\hunter2 s3cr3t)", R"({"a":"[","b":"{"} password=[redacted])" },
        { R"({"sep":":","e":","} password=\\hunter2 s3cr3t)", R"({"sep":":","e":","} password=[redacted])" },
        { R"({"e":"unexpected {"} password=\\hunter2 s3cr3t)", R"({"e":"unexpected {"} password=[redacted])" },
        { R"({"e":"see [","n":"x"} password=\\hunter2 s3cr3t)", R"({"e":"see [","n":"x"} password=[redacted])" },
        { R"(say "plan b" then password=\\hunter2 s3cr3t)", R"(say "plan b" then password=[redacted])" },
        { R"(expected "," or "}" at 1: secret=\$API_KEY is unset)", R"(expected "," or "}" at 1: secret=[redacted])" },
        { R"(expected "{" or "[" at 1: secret=\$API_KEY is unset)", R"(expected "{" or "[" at 1: secret=[redacted])" },
        { R"("password=abc" and more "text")", R"("password=[redacted]" and more "text")" },
        { R"('"' "password=\\abc" and more "text")", R"('"' "password=[redacted])" },
        { R"(msg="retry [" char='"' err="password=\\abc" next="x y")", R"(msg="retry [" char='"' err="password=[redacted])" },
        { R"(say "hi"password=\\abc and more "text")", R"(say "hi"password=[redacted])" },
        // A quote right after a key opens its value, where JSON would close a string too.
        { R"({"e":"token=\\abc password=","n":"x"})", R"({"e":"token=[redacted])" },
        { "\"token=\\\\abc s3cr3t password=\" x\nnext", R"("token=[redacted])" },
        { R"('"' "password=\\abc " say "hi token=\\def s3cr3t" x)", R"('"' "password=[redacted])" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// What a key's value does not hold stays readable whatever the quotes before it: a string's rest after a value that
// begins with no backslash, text after a quoted word or an inch mark, JSON after a stray quote, Chinese text after a
// value.
TEST(Redact, text_after_a_value_stays_readable_whatever_quotes_stand_before_it)
{
    struct Case {
        char const* detail;
        char const* redacted;
    };
    Case const cases[] = {
        { R"("password=abc" and more "text")", R"("password=[redacted]" and more "text")" },
        { R"(got " in {"e":"token=abc123，请检查配置","n":1})", R"(got " in {"e":"token=[redacted]，请检查配置","n":1})" },
        { R"(say "hi" token="abc def" and more "text")", R"(say "hi" token=[redacted] and more "text")" },
        { R"(a 12" pipe, token=abc and "more")", R"(a 12" pipe, token=[redacted] and "more")" },
        { R"(display 27" ok password=hunter2 and more "text")", R"(display 27" ok password=[redacted] and more "text")" },
        { R"(he said "yes" then password=abc and more)", R"(he said "yes" then password=[redacted] and more)" },
        { R"(say "hi"password=abc and more "text")", R"(say "hi"password=[redacted]"text")" },
        { R"(near '"' in {"e":"token=abc"} and "more")", R"(near '"' in {"e":"token=[redacted]"} and "more")" },
        { R"(got " in {"e":"password=\"abc def\"","n":1} and more)", R"(got " in {"e":"password=[redacted]","n":1} and more)" },
        { R"('"' 密码错误：password=abc，请重试 and "more")", R"('"' 密码错误：password=[redacted]，请重试 and "more")" },
        { R"(got " in 'token=abc已过期' and 'more')", R"(got " in 'token=[redacted]已过期' and 'more')" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// A stray quote before a key, after quoted text or none, must not end a value that stands right after a quote.
TEST(Redact, a_key_right_after_a_quote_is_hidden_however_the_quotes_before_it_paired)
{
    struct Case {
        char const* detail;
        char const* redacted;
    };
    Case const cases[] = {
        { R"("x {" '"' "password=\\hunter2 s3cr3t")", R"("x {" '"' "password=[redacted])" },
        { R"("a {" got " in "password=\\hunter2 s3cr3t")", R"("a {" got " in "password=[redacted])" },
        { R"(error "expected [" then '"' "token=\\abc s3cr3t")", R"(error "expected [" then '"' "token=[redacted])" },
        { R"(msg="retry [" char='"' err="password=\\hunter2 s3cr3t")", R"(msg="retry [" char='"' err="password=[redacted])" },
        { R"('"' "password=\\hunter2 s3cr3t")", R"('"' "password=[redacted])" },
        { R"('"' "TOKEN=\\hunter2 s3cr3t" ok)", R"('"' "TOKEN=[redacted])" },
        { R"('"' b"password=\\hunter2 s3cr3t" ok)", R"('"' b"password=[redacted])" },
        { R"('"' "password=\\hun\"ter2 s3cr3t" ok)", R"('"' "password=[redacted])" },
        { R"("token=\\abc password="hunter2 s3cr3t" ok")", R"("token=[redacted])" },
        { R"('"' "token=\\abc password="hunter2 s3cr3t" ok")", R"('"' "token=[redacted])" },
    };
    constexpr std::string_view kRedacted = "[redacted]";
    for (auto const& test : cases) {
        std::string_view const detail = test.detail;
        std::string_view const redacted = test.redacted;
        EXPECT_EQ(redact::redact_detail(detail), redacted) << detail;
        // Cut anywhere before the value's end, nothing is shown from the key on but a quote the cut text ends with.
        auto const key_end = redacted.find(kRedacted);
        auto const value_end = detail.size() - (redacted.size() - key_end - kRedacted.size());
        auto const hidden = std::string(detail.substr(0, key_end)) + std::string(kRedacted);
        for (auto cut = key_end; cut < value_end; ++cut) {
            EXPECT_THAT(redact::redact_detail(detail.substr(0, cut)), ::testing::AnyOf(hidden, hidden + '"'))
                << detail << " cut at " << cut;
        }
    }
}

// Where a backslash-led value ends is read from the value and what follows it, never from how the quotes before its
// key pair: a stray quote, a quoted value, a Python repr's quotes or a string's closing quote earlier on the line.
TEST(Redact, a_backslash_led_value_runs_to_its_line_end_whatever_quotes_stand_before_it)
{
    struct Case {
        char const* detail;
        char const* redacted;
    };
    Case const cases[] = {
        { R"(char='"' password="hunter2" err="failed: token=\\abc s3cr3t")", R"(char='"' password=[redacted] err="failed: token=[redacted])" },
        { R"(got " in password="hunter2 s3cr3t" then "detail token=\\abc def9x")", R"(got " in password=[redacted] then "detail token=[redacted])" },
        { R"('"' client_secret="a1 b2" msg "note password=\\pw1 pw2x")", R"('"' client_secret=[redacted] msg "note password=[redacted])" },
        { "\"a \"cookie=\\\\abc def\t\"note api_token=\\\\ghi jklx\"", R"("a "cookie=[redacted])" },
        { R"(""password=\\abc def "msg password=\\ghi jklx")", R"(""password=[redacted])" },
        { R"(""password=a " then password=\\hunter2;s3cr3t)", R"(""password=[redacted]" then password=[redacted])" },
        { R"({'msg': '" token=\\abc def'})", R"({'msg': '" token=[redacted])" },
        { R"({'e': 'x&" , y', 'msg': 'token=\\abc def', 'n': 1})", R"({'e': 'x&" , y', 'msg': 'token=[redacted])" },
        { R"(['x ", y', 'secret=\\abc def'])", R"(['x ", y', 'secret=[redacted])" },
        { R"(" , 'secret=\\abc def')", R"(" , 'secret=[redacted])" },
        { R"(['a 12" pipe', 'secret=\\abc def'])", R"(['a 12" pipe', 'secret=[redacted])" },
        { R"({'msg': 'token=\\abc more words'})", R"({'msg': 'token=[redacted])" },
        { R"({'msg': 'say "hi" token=\\abc more words'})", R"({'msg': 'say "hi" token=[redacted])" },
        { R"(it's the token=\\abc "more" words)", R"(it's the token=[redacted])" },
        { R"("x password="a b" token=\\c d")", R"("x password=[redacted] token=[redacted])" },
        { R"({"e":"x password=\"a b\" token=\\c d"})", R"({"e":"x password=[redacted] token=[redacted])" },
        { R"(password="a b" token=\\c d)", R"(password=[redacted] token=[redacted])" },
        // No further than the line's end, the last or not.
        { "say \"hi token=\\\\abc def\nnext \"x\"", "say \"hi token=[redacted]\nnext \"x\"" },
        { "he said \"hi\nsecret=\\$API_KEY is unset", "he said \"hi\nsecret=[redacted]" },
        { "say \"hi token=\\\\abc def\r\nnext", "say \"hi token=[redacted]\r\nnext" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// Texts a stray quote before a key once made show a value: a key's quoted value left open before another line, a
// quote after a key read as a string's close, a backslash-led value after an earlier value's quote, a word's closing
// quote, a wide space or a JSON string that begins with a colon.
std::span<Row const> stray_quote_rows()
{
    static constexpr Row rows[] = {
        { "ERROR \"login failed password=\"hunter2 s3cr3t\nTraceback (most recent call last):", "ERROR \"login failed password=[redacted]" },
        { "config.ini:3: invalid line \"PASSWORD=\"hunter2\n  hint: quote the value", "config.ini:3: invalid line \"PASSWORD=[redacted]" },
        { "error: bad credential \"password=\"hunter2\n", "error: bad credential \"password=[redacted]" },
        { R"(KeyError: '"': token="}s3cr3t more)", R"(KeyError: '"': token=[redacted])" },
        { R"(got " in: api_token="}abc def)", R"(got " in: api_token=[redacted])" },
        { R"(got " in: api_token=",abc def)", R"(got " in: api_token=[redacted])" },
        { R"(client_secret="abc: ('x', "password=\\pw1 pw2"))", R"(client_secret=[redacted]password=[redacted])" },
        { R"("word," PASSWORD=\\pw1 pw2 rest)", R"("word," PASSWORD=[redacted])" },
        { "错误：\u3000\" password=\\\\abc s3cr3t\" ok", "错误：\u3000\" password=[redacted]" },
        { "错误：\u00A0\" password=\\\\abc s3cr3t\" ok", "错误：\u00A0\" password=[redacted]" },
        { R"({"error":": password=\\abc s3cr3t"})", R"({"error":": password=[redacted])" },
    };
    return rows;
}

TEST(Redact, a_value_is_hidden_whole_whatever_stands_before_its_key)
{
    for (auto const& test : stray_quote_rows())
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// A later key's backslash-led value is read from its own start, not given the end an earlier key's value found:
// between a quote right after a key and the quote that closes that value, the quotes after it pair the other way.
TEST(Redact, a_value_that_starts_inside_another_keys_quoted_value_is_read_from_its_own_start)
{
    struct Case {
        char const* prefix;
        char const* detail;
        char const* redacted;
    };
    Case const cases[] = {
        { R"(secret=\a' token=" x" token=" )", R"(password=\b' token=" y" z" w)", R"(secret=[redacted]" w)" },
        { R"(C:\> set secret=\a' token="x" note token=" )", R"(password=\b' token="y" zzz" www)", R"(C:\> set secret=[redacted]" www)" },
    };
    for (auto const& test : cases) {
        auto const detail = std::string(test.prefix) + test.detail;
        EXPECT_EQ(redact::redact_detail(detail), test.redacted) << detail;
        // The text alone hides as much of itself.
        auto const alone = redact::redact_detail(test.detail);
        EXPECT_TRUE(std::string_view(test.redacted).ends_with(alone.substr(alone.find("[redacted]") + 10))) << alone;
    }
}

// A key inside another key's hidden stretch hides its own value to its own end, and the stretches are hidden as one.
TEST(Redact, a_key_inside_another_keys_value_hides_its_own_value_to_its_own_end)
{
    struct Case {
        char const* detail;
        char const* redacted;
    };
    Case const cases[] = {
        { R"(password=„a token=b“c d)", "password=[redacted] d" },
        { R"(token="a password='b" c' d)", R"(token=[redacted] d)" },
        { R"({"e":"token=\\abc password=","n":"x y"})", R"({"e":"token=[redacted])" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
    // However many keys one stretch holds, each value ends where its own reading ends, and the next line is read as
    // it stands.
    std::string many = R"("token=\\a)";
    for (int key = 0; key < 100; ++key)
        many += " password=x";
    EXPECT_EQ(redact::redact_detail(many + "\" shown\nnext token=abc shown"), "\"token=[redacted]\nnext token=[redacted] shown");
}

// Configuration formats put white space around a key's =, and a URL inside a query writes it as %3D; the value is
// the same secret however the = was written. A comparison names no value, and a key with nothing after it on its line
// leaves the next line alone.
std::span<Row const> spaced_and_encoded_key_rows()
{
    static constexpr Row rows[] = {
        { "token=abc123q rest", "token=[redacted] rest" },
        { "assert token == expected_value", "assert token == expected_value" },
        { "assert token==expected_value", "assert token=[redacted]" },
        { "if password != confirm: fail", "if password != confirm: fail" },
        { "if password!=confirm: fail", "if password!=confirm: fail" },
        { "while token <= limit and token >= floor", "while token <= limit and token >= floor" },
        { "{token => x}", "{token => x}" },
        { "{token=>x} ok", "{token=>[redacted] ok" },
        // A hash entry's => names a value as = does, right after the name or after its closing quote or bracket.
        { R"({:token=>"abc123", :password=>"x y"})", "{:token=>[redacted], :password=>[redacted]}" },
        { R"({:user=>"bob", :token=>"abc", :page=>2})", R"({:user=>"bob", :token=>[redacted], :page=>2})" },
        { R"({"password"=>"x y"} next)", R"({"password"=>[redacted]} next)" },
        { "Array\n(\n    [password] => s3cr3t\n    [user] => bob\n)", "Array\n(\n    [password] => [redacted]\n    [user] => bob\n)" },
        { "$VAR1 = { 'password' => 'it is s3cr3t', 'user' => 'bob' };", "$VAR1 = { 'password' => [redacted], 'user' => 'bob' };" },
        { "items.map(token => token.trim())", "items.map(token => token.trim())" },
        { "[token] =>\nnext", "[token] =>\nnext" },
        { "password =\nhunter2 next", "password =\nhunter2 next" },
        { "password=\nhunter2 next", "password=[redacted]\nhunter2 next" },
        { "tokens = 3", "tokens = 3" },
        { "config.ini:3: password = hunter2 (not allowed)", "config.ini:3: password = [redacted] (not allowed)" },
        { "TOKEN = abc123q next", "TOKEN = [redacted] next" },
        { "password = \"hunter2 x9q\" end", "password = [redacted] end" },
        { "password= hunter2 next", "password= [redacted] next" },
        { "secret\t=\ts3cr3t next", "secret\t=\t[redacted] next" },
        { "password =hunter2 next", "password =[redacted] next" },
        { "xtoken = abc123q next", "xtoken = [redacted] next" },
        { R"({"error":"password = \"hunter2 s3cr3t\" rejected"})", R"({"error":"password = [redacted] rejected"})" },
        { R"({"e":"password = \\hunter2 s3cr3t","n":1})", R"({"e":"password = [redacted])" },
        { "assert token\t==\texpected_value", "assert token\t==\texpected_value" },
        { "assert token ==expected_value", "assert token ==expected_value" },
        { "password = \nhunter2 next", "password = \nhunter2 next" },
        { "password= \t\nhunter2 next", "password=[redacted] \t\nhunter2 next" },
        // The white space between a stretch and the value of a key whose name ends it stays text.
        { "token=abcpassword = x9q next", "token=[redacted] = [redacted] next" },
        // A spaced key's quoted value in a string is the key's, as a close one's is: its quotes end no string.
        { R"("a token=\\abc 'q' password = "b c" d" e)", R"("a token=[redacted]" e)" },
        { "GET /x?q=tokens%3D3&next=%2Fhome%3Fuser%3Dalice", "GET /x?q=tokens%3D3&next=%2Fhome%3Fuser%3Dalice" },
        { "GET /cb?next=%2Fhome%3Ftoken%3Dabc123def&x=1 failed", "GET /cb?next=%2Fhome%3Ftoken%3D[redacted]&x=1 failed" },
        { "GET /cb?next=%2Fhome%3Fa%3D1%26Password%3dhunter2%26b%3D2 failed", "GET /cb?next=%2Fhome%3Fa%3D1%26Password%3d[redacted]%26b%3D2 failed" },
        { "redirect to /cb?next=%2F%3Ftoken%3Dabc%2Bdef%3D%3D\nnext", "redirect to /cb?next=%2F%3Ftoken%3D[redacted]\nnext" },
        { R"({"url":"/cb?next=%2F%3Fsecret%3Dabc123def","n":1})", R"({"url":"/cb?next=%2F%3Fsecret%3D[redacted]","n":1})" },
        { "<a href=/cb?next=%2F%3Ftoken%3Dabc123def>retry</a>", "<a href=/cb?next=%2F%3Ftoken%3D[redacted]>retry</a>" },
        { "回调 /cb?next=%2F%3Ftoken%3Dabc123def，请重试", "回调 /cb?next=%2F%3Ftoken%3D[redacted]，请重试" },
        // Characters a URL holds are the value's, though the bare value after a close = ends at some of them.
        { "GET /cb?next=%2F%3Ftoken%3Dab'c,d;e(f) failed", "GET /cb?next=%2F%3Ftoken%3D[redacted] failed" },
    };
    return rows;
}

TEST(Redact, a_key_is_read_however_its_equals_sign_is_spaced_or_encoded)
{
    for (auto const& test : spaced_and_encoded_key_rows())
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// A value is read as its writer wrote it, and what follows it stays: a line, a word that no reading of the value
// takes, quoted text after a closed value.
std::span<Row const> writers_spelling_rows()
{
    static constexpr Row rows[] = {
        // A quote right after a key opens the value whichever way it faces, and a closing form is closed by its own.
        { "secret=\u201Dabc7 def7\u201D end", "secret=[redacted] end" },
        { "secret=\u2019abc7 def7\u2019 end", "secret=[redacted] end" },
        { "secret=\u201Fabc7 def7\u201D end", "secret=[redacted] end" },
        { "secret=\u201Babc7 def7\u2019 end", "secret=[redacted] end" },
        { "secret=\u301Dabc7 def7\u301E end", "secret=[redacted] end" },
        { "secret=\u301Dabc7 def7\u301F end", "secret=[redacted] end" },
        { "secret=\u300Dabc7 def7\u300D end", "secret=[redacted] end" },
        { "secret=\u2E02abc7 def7\u2E03 end", "secret=[redacted] end" },
        { "secret=\u201Dabc7 def7\u201D and \u201Cmore\u201D text", "secret=[redacted] and \u201Cmore\u201D text" },
        { "secret=\u201Dabc7\u201Ddef7 end", "secret=[redacted] end" },
        // After an authorization key, a scheme's credentials: one word, or parameters joined by commas.
        { "request failed: authorization=Basic dXNlcjpwYXNz status=401", "request failed: authorization=[redacted] status=401" },
        { "headers: {authorization=Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc, accept=*/*}", "headers: {authorization=[redacted], accept=*/*}" },
        { R"(authorization=Digest username="u", realm="r", response="6629fae49393a05397450978507c4ef1")", "authorization=[redacted]" },
        { R"(Proxy-Authorization=Digest username="u",realm="a, b" , nc=00000001 and more)", "Proxy-Authorization=[redacted] and more" },
        { "authorization=Basic dXNlcjpwYXNz\nnext line", "authorization=[redacted]\nnext line" },
        { "authorization=Basic\tdXNlcjpwYXNz= next", "authorization=[redacted] next" },
        { "authorization=Bearer \u2018 it's here", "authorization=[redacted] \u2018 it's here" },
        { "Authorization = Basic dXNlcjpwYXNz status=401", "Authorization = [redacted] status=401" },
        // After a cookie key, every pair joined by semicolons.
        { "cookie=theme=dark; sessionid=s3cr3t; lang=en", "cookie=[redacted]" },
        { "Set-Cookie=sid=\"a b;c\";Path=/ ;HttpOnly", "Set-Cookie=[redacted] ;HttpOnly" },
        { "cookie=a=1; sid=s3cr3t已过期", "cookie=[redacted]已过期" },
        { "Cookie = theme=dark; sessionid=s3cr3t next", "Cookie = [redacted] next" },
        // A key inside a chain reads its own value from where it starts.
        { "cookie=a=1; cookie=b=2; token=x; c=3 more", "cookie=[redacted] more" },
        { R"(cookie=a="x; cookie=b="; c=1 d)", "cookie=[redacted]" },
        // A string prefix before the quote opens the value as the quote would.
        { "login(password=b'hunter2 x9q') failed", "login(password=[redacted]) failed" },
        { "token=r\"abc7 def7\" end", "token=[redacted] end" },
        { "token=Rb'abc7 def7' end", "token=[redacted] end" },
        { "token=fR\"abc7 def7\" end", "token=[redacted] end" },
        { R"({"e":"login(password=b\"hunter2 x9q\") failed"})", R"({"e":"login(password=[redacted]) failed"})" },
        { "x password=b''HUNTER2 y", "x password=[redacted] y" },
        // A word glued to an empty quoted value is the value's, as in a shell word.
        { "x password=\"\"HUNTER2 y", "x password=[redacted] y" },
        { "x password=''HUNTER2 y", "x password=[redacted] y" },
        { "x password=\u201C\u201DHUNTER2 y", "x password=[redacted] y" },
        { "x password=\u201D\u201DHUNTER2 y", "x password=[redacted] y" },
        // What follows such a value stays.
        { "cookie=abc123 and more", "cookie=[redacted] and more" },
        { "cookie=theme=dark; then more", "cookie=[redacted]; then more" },
        { "authorization=Basic\nnext line", "authorization=[redacted]\nnext line" },
        { "authorization=none, retry later", "authorization=[redacted], retry later" },
        { R"(password="abc7" and more "text")", R"(password=[redacted] and more "text")" },
        { "token=bqx7 then 'quoted' text", "token=[redacted] then 'quoted' text" },
        { "token=rb 'quoted' text", "token=[redacted] 'quoted' text" },
        { R"({"e":"token=b\\","n":"x"})", R"({"e":"token=[redacted]","n":"x"})" },
        { "login(password=\u201Cabc7\u201D) failed", "login(password=[redacted]) failed" },
        { "f(password=\"\") failed", "f(password=[redacted]) failed" },
        { "secret=abc7\u201D def7", "secret=[redacted] def7" },
    };
    return rows;
}

TEST(Redact, a_value_is_read_as_its_writer_wrote_it_and_what_follows_it_stays)
{
    for (auto const& test : writers_spelling_rows())
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// Writers wrap a whole key=value in a quoting of their own, escape its quotes one string deeper, and join values in
// lists of their own; the value is read inside them, and what stands after it in them stays.
std::span<Row const> writers_quoting_rows()
{
    static constexpr Row rows[] = {
        // A key that begins a quoted word or string: its value runs to the quoting's close on its line.
        { R"(+ : '--password=it'\''s a long passphrase')", "+ : '--password=[redacted]'" },
        { "+ export 'SECRET=q two words'\n+ next", "+ export 'SECRET=[redacted]'\n+ next" },
        { R"("Env": ["POSTGRES_PASSWORD=my secret pw", "PATH=/usr/bin"])", R"("Env": ["POSTGRES_PASSWORD=[redacted]", "PATH=/usr/bin"])" },
        { R"(args=["--password=two words", "-v"])", R"(args=["--password=[redacted]", "-v"])" },
        { R"(ExecStart=/usr/bin/app "--token=x y" --verbose)", R"(ExecStart=/usr/bin/app "--token=[redacted]" --verbose)" },
        // The quote before such a key may be read as escaped or bare, had the text begun among its backslashes: the
        // value runs to the farther close.
        { R"({"msg": "run \"--token=x y\" -v"})", R"({"msg": "run \"--token=[redacted]"})" },
        { R"({"log":"{\"args\":[\"--password=x y\"]}"})", R"({"log":"{\"args\":[\"--password=[redacted]"})" },
        { "run 'token=a b\nc d' now", "run 'token=[redacted]\nc d' now" },
        // A quote right before the key opens its string whatever stands before the quote, and the value's own quotes
        // delimit it.
        { R"(say "hi"password=abc and more "text")", R"(say "hi"password=[redacted]"text")" },
        { R"(CompletedProcess(args=['env'], returncode=0, stdout=b'DB_PASSWORD=a b\nPATH=/bin\n'))",
            R"(CompletedProcess(args=['env'], returncode=0, stdout=b'DB_PASSWORD=[redacted]'))" },
        { "\u53C2\u6570\uFF1A\"--password=two words\" next", "\u53C2\u6570\uFF1A\"--password=[redacted]\" next" },
        { "x\u00A0\"--password=two words\" next", "x\u00A0\"--password=[redacted]\" next" },
        { "x\u3000'--password=two words' next", "x\u3000'--password=[redacted]' next" },
        { "a=1&\"token=two words\" next", "a=1&\"token=[redacted]\" next" },
        { R"(C:\\"token=two words" next)", R"(C:\\"token=[redacted]" next)" },
        { R"(["password=\u201cx\u201d y", "z"])", R"(["password=[redacted] y", "z"])" },
        // A single-quoted value goes on after a shell's '\'', and '' inside one is one quote.
        { R"(DB_PASSWORD='it'\''s two words' next)", "DB_PASSWORD=[redacted] next" },
        { "password='it''s two words' next", "password=[redacted] next" },
        { "- '--secret=it''s two words'\n- next", "- '--secret=[redacted]'\n- next" },
        { "password='abc' and 'more'", "password=[redacted] and 'more'" },
        { "token='x' 'y' z", "token=[redacted] 'y' z" },
        { "password='' and 'more'", "password=[redacted] and 'more'" },
        // One-word credentials keep the = that pad them, and the entries after them stay.
        { "{Authorization=Basic dXNlcjpwYXM=, Accept=application/json}", "{Authorization=[redacted], Accept=application/json}" },
        { "authorization=Basic dXNlcjpwYQ== status=401", "authorization=[redacted] status=401" },
        { R"(authorization=Digest username="alice", realm=api, nc=1 end)", "authorization=[redacted] end" },
        { R"({"h": "authorization=Basic dXNlcjpwYQ=="} next)", R"({"h": "authorization=[redacted]"} next)" },
        // Where the word goes on after an =, it is a parameter, and the parameters after it are hidden too.
        { R"(authorization=Digest uri=/dir/index.html, response="6629fae4939" end)", "authorization=[redacted] end" },
        { "authorization=Digest realm=\u201Capi\u201D, response=\"6629fae4939\" end", "authorization=[redacted] end" },
        { "authorization=Digest realm=`api`, response=\"6629fae4939\" end", "authorization=[redacted] end" },
        { "authorization=Digest realm=\u00E9t\u00E9, response=\"6629fae4939\" end", "authorization=[redacted] end" },
        { R"(authorization=Digest realm="", response="6629fae4939" end)", "authorization=[redacted] end" },
        // Three quotes open a value that the same three close, with a string prefix too, and escaped in a string.
        { R"(secret = """nZJUq7 two""" end)", "secret = [redacted] end" },
        { "login(password=b'''nZJUq7 two''') failed", "login(password=[redacted]) failed" },
        { "secret = \"\"\"nZJUq7\ntwo \"\" three\"\"\" end", "secret = [redacted] end" },
        { R"(secret = """nZJUq7 two)", "secret = [redacted]" },
        { R"({"msg": "access_token = b\"\"\"01NlG4 3SFFh1h\"\"\" end"})", R"({"msg": "access_token = [redacted] end"})" },
        { R"({"log":"{\"msg\":\"secret = \\\"\\\"\\\"x y\\\"\\\"\\\" end\"}"})", R"({"log":"{\"msg\":\"secret = [redacted] end\"}"})" },
        { R"({"msg": "secret = \"\"\"x y", "n": 1})", R"({"msg": "secret = [redacted]", "n": 1})" },
        // A key's = percent-encoded any number of times: the value runs to an & encoded as often or fewer times.
        { "next=%2Fcb%3Ftoken%253Dabc123%2526a%253D1", "next=%2Fcb%3Ftoken%253D[redacted]%2526a%253D1" },
        { "u=%2F%3Fn%253D%252F%25253Ftoken%2525253Dabc%252526x%25253D1%2526y", "u=%2F%3Fn%253D%252F%25253Ftoken%2525253D[redacted]%252526x%25253D1%2526y" },
        { "GET /cb?next=%2F%3Ftoken%3Dabc%2526def&x=1", "GET /cb?next=%2F%3Ftoken%3D[redacted]&x=1" },
        { "next=%2Fcb%3Ftoken%253Dabc%26x=1 next", "next=%2Fcb%3Ftoken%253D[redacted]%26x=1 next" },
        // A parameter's or a cookie's value in quotes escaped as its string escapes them, and the chain goes on after it.
        { R"({"msg": "authorization=Digest username=\"alice\", realm=\"api\", response=\"fwzza9vaslxygazz\", cnonce=\"w3wKKuX7mj\""})",
            R"({"msg": "authorization=[redacted]"})" },
        { R"({"log": "cookie=sid=\"NnWmuiaFTgDWyF\"; csrf=p7vPLTJbK5C4B9"})", R"({"log": "cookie=[redacted]"})" },
        { R"({"log":"{\"msg\":\"cookie=sid=\\\"Nn WmuiaF\\\"; csrf=p7vPLTJb\"}"})", R"({"log":"{\"msg\":\"cookie=[redacted]"})" },
        { R"({"log": "cookie=sid=\"NnWmuiaFTgDWyF", "n": 1})", R"({"log": "cookie=[redacted]", "n": 1})" },
        // A pair's value in single quotes, bare or escaped: a single quote is one of a cookie's octets, so the value is
        // read to its close, never as empty before it.
        { "cookie=sid='Nn WmuiaF'; csrf=p7vPLTJb end", "cookie=[redacted] end" },
        { R"(cookie=sid=\'Nn WmuiaF\'; csrf=p7vPLTJb end)", "cookie=[redacted] end" },
        { R"(authorization=Digest username=\'alice\', response=\'fwzza9 vasl\', nc=1 end)", "authorization=[redacted] end" },
        { "cookie=sid='NnWmuiaF\nnext line", "cookie=[redacted]\nnext line" },
        // Writers' lists: AWS's signed headers joined by semicolons, Set-Cookie headers folded with a comma and their
        // attributes, a dated Expires among them, and Java's list of a header's values.
        { "authorization=AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20261217/us-east-1/s3/aws4_request, "
          "SignedHeaders=host;x-amz-date, Signature=b4ezrzjh5c0ffee9 end",
            "authorization=[redacted] end" },
        { "set-cookie=theme=dark; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly, sid=NnWmuiaFTgDWyF; Path=/",
            "set-cookie=[redacted]" },
        { "Set-Cookie=a=1; Secure, sid=NnWmuiaFTgDWyF; expires=Wed, 21-Oct-2026 07:28:00 GMT; HttpOnly", "Set-Cookie=[redacted]; HttpOnly" },
        { "{Cookie=[theme=dark; sid=NnWmuiaFTgDWyF], Host=[x]}", "{Cookie=[redacted], Host=[x]}" },
        { "{Authorization=[Bearer eyJhbGciOi.eyJzdWIi.SflKxw], Accept=[*/*]}", "{Authorization=[redacted], Accept=[*/*]}" },
        { "{Authorization=[Basic dXNlcjpwYQ==], Accept=[*/*]}", "{Authorization=[redacted], Accept=[*/*]}" },
        { "{Cookie=[theme=dark, sid=NnWmuiaFTgDWyF; lang=en], Host=[x]}", "{Cookie=[redacted], Host=[x]}" },
        { "cookie=[object Object] next", "cookie=[redacted] next" },
        // A value that is its writer's map, list or tuple runs to its matching close, across lines, counting brackets of
        // every kind and skipping strings as their writer quotes them.
        { "token={'access_token': 'eyJhbGciOi.eyJzdWIi', 'token_type': 'Bearer', 'refresh_token': 'ghp_x1'} next",
            "token=[redacted] next" },
        { R"(token={"access_token":"eyJhbGciOi","refresh_token":"ghp_x1"} next)", "token=[redacted] next" },
        { "token={\n  access_token: 'eyJhbGciOi',\n  refresh_token: 'ghp_x1'\n} next", "token=[redacted] next" },
        { "set-cookie=['sid=K1; Path=/; HttpOnly', 'session=K2'] next", "set-cookie=[redacted] next" },
        { "authorization=['Bearer abc def'] next", "authorization=[redacted] next" },
        { "cookie={'sid': 'K1', 'csrf': 'K2'} next", "cookie=[redacted] next" },
        { "{set-cookie=[sid=K1; Path=/; HttpOnly, session=K2; Path=/], content-type=[text/html]}",
            "{set-cookie=[redacted], content-type=[text/html]}" },
        { "token=map[access_token:abc refresh_token:def] next", "token=[redacted] next" },
        { "token=&{abc def 3600} next", "token=[redacted] next" },
        { "token=('abc', 'def') next", "token=[redacted] next" },
        { "token={'a': '}x', 'b': \"]y\", 'c': 'it\\'s'} next", "token=[redacted] next" },
        { "token=[it's a b] next", "token=[redacted] next" },
        { "token=[a b) next", "token=[redacted] next" },
        { "token=[a b\nnext line", "token=[redacted]" },
        { "token=[a, token=[b c], d e] next", "token=[redacted] next" },
        // A key in a structure's string whose own structure closes after that structure: to its own close.
        { R"(token=["secret=((x", 1)) user=bob)", "token=[redacted] user=bob" },
        { R"(token={"a": "secret=[[1", "b": 2}] next)", "token=[redacted] next" },
        // What stands after a structure, or around a key inside one, stays.
        { "token=[abc] next", "token=[redacted] next" },
        { "DEBUG token={'access_token': 'x'} user=bob", "DEBUG token=[redacted] user=bob" },
        { "level=info token=abc user=bob", "level=info token=[redacted] user=bob" },
        { "if token == expected then ok", "if token == expected then ok" },
        { R"({"a": {"token": "x"}, "b": 1})", R"({"a": {"token": "x"}, "b": 1})" },
        { "password=hunter2(old) next", "password=[redacted] next" },
        // What stands after the value stays.
        { "echo 'token=abc' and more", "echo 'token=[redacted]' and more" },
        // The prices: a bare value ends at ; , and &, and a quote that ends a string right after a key opens a value
        // to the next quote.
        { "SECRET=a;b,c&d", "SECRET=[redacted];b,c&d" },
        { R"({"msg":"bad password="}, "n": 1, "m": "x"})", R"({"msg":"bad password=[redacted]n": 1, "m": "x"})" },
        { R"("token=abc" next "word")", R"("token=[redacted]" next "word")" },
        { "{Cookie=theme=dark; sid=x, Host=x}", "{Cookie=[redacted], Host=x}" },
        { "set-cookie=a=1; Path=/, and then text", "set-cookie=[redacted], and then text" },
    };
    return rows;
}

TEST(Redact, a_value_is_read_inside_its_writers_quoting_and_lists)
{
    for (auto const& test : writers_quoting_rows())
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// Writers that print a value with spaces as it is end it where they end its entry: at a `, ` before the next entry's
// name, at their close, or, after a bracketed name's =>, at the line's end. A value no such end follows on its line
// ends at white space.
std::span<Row const> entry_end_rows()
{
    static constexpr Row rows[] = {
        // Java's maps, records and Properties, Kotlin's data classes, C#'s records, PHP's print_r.
        { "{password=two words, user=bob}", "{password=[redacted], user=bob}" },
        { "{user=bob, password=two words}", "{user=bob, password=[redacted]}" },
        { "Token[access_token=a b, refresh=x]", "Token[access_token=[redacted], refresh=x]" },
        { "{db.user=bob, db.password=my long pass phrase}", "{db.user=bob, db.password=[redacted]}" },
        { "Token(access_token=a b c, expires=3600)", "Token(access_token=[redacted], expires=3600)" },
        { "Creds(user=bob, password=it is long)", "Creds(user=bob, password=[redacted])" },
        { "Creds { Password = two words, User = bob }", "Creds { Password = [redacted], User = bob }" },
        { "Creds { User = bob, Password = two words }", "Creds { User = bob, Password = [redacted] }" },
        { "{token=a b, password=c d, user=x}", "{token=[redacted], password=[redacted], user=x}" },
        { "Array\n(\n    [password] => two words\n    [user] => bob\n)", "Array\n(\n    [password] => [redacted]\n    [user] => bob\n)" },
        { "Creds Object\n(\n    [password:protected] => two words\n    [token:Creds:private] => a b c\n)",
            "Creds Object\n(\n    [password:protected] => [redacted]\n    [token:Creds:private] => [redacted]\n)" },
        { "    [token] => a b, c=d [e]\r\n    [user] => bob", "    [token] => [redacted]\r\n    [user] => bob" },
        // The value's later words may hold what ends a bare one, brackets it opens and closes, and commas before no
        // entry.
        { "{password=a b;c&d, user=bob}", "{password=[redacted], user=bob}" },
        { "{password=a (b) c, user=bob}", "{password=[redacted], user=bob}" },
        { "{password=two words, more words, user=bob}", "{password=[redacted], user=bob}" },
        { "token=password=a b] next", "token=[redacted]] next" },
        // No such end before a word holding an =, a quote, full-width punctuation or the line's end: the value ends at
        // white space, and what follows it stays.
        { "level=info token=abc user=bob", "level=info token=[redacted] user=bob" },
        { "[token=abc user=bob]", "[token=[redacted] user=bob]" },
        { "token=abc is invalid (expired)", "token=[redacted] is invalid (expired)" },
        { "token=ABC1 [worker-1] started", "token=[redacted] [worker-1] started" },
        { "{password=a b=c, user=bob}", "{password=[redacted] b=c, user=bob}" },
        { R"([token=abc said "hi"])", R"([token=[redacted] said "hi"])" },
        { R"({"msg":"token=abc expired","n":1})", R"({"msg":"token=[redacted]","n":1})" },
        { "[token=abc \u65E0\u6548\uFF0C\u91CD\u8BD5]", "[token=[redacted] \u65E0\u6548\uFF0C\u91CD\u8BD5]" },
        { "{password=two words\n, user=bob}", "{password=[redacted] words\n, user=bob}" },
        { "{password=two words, x == y}", "{password=[redacted] words, x == y}" },
    };
    return rows;
}

// Most languages print a value as an object: a constructor, a type's name before its structure, or angle brackets.
// The value runs to the object's matching close, never closed to the end of the text; what follows it stays.
std::span<Row const> object_rows()
{
    static constexpr Row rows[] = {
        // A name glued to ( is a structure: Python's dataclasses, namedtuples and containers, Rust's tuple structs,
        // Kotlin's and Scala's data classes.
        { "refreshed token=Token(access='eyJhbGciOi.eyJzdWIi', refresh='ghr_x1', expires_in=3600) user=bob",
            "refreshed token=[redacted] user=bob" },
        { "token=namespace(access='eyJhbGciOi', refresh='ghr_x1') next", "token=[redacted] next" },
        { "token=OrderedDict([('access', 'eyJ hbG'), ('refresh', 'ghr_x1')]) next", "token=[redacted] next" },
        { "token=deque(['eyJ hbG', 'ghr_x1']) next", "token=[redacted] next" },
        { "token=frozenset({'eyJ hbG', 'ghr_x1'}) next", "token=[redacted] next" },
        { "token=defaultdict(<class 'list'>, {'access': ['eyJ hbG']}) next", "token=[redacted] next" },
        { "secret=PosixPath('/run/secrets/db pass') next", "secret=[redacted] next" },
        { R"(password=Secret("hunter2 x9q") next)", "password=[redacted] next" },
        { R"(token=Some("eyJ hbG") next)", "token=[redacted] next" },
        { "token=Token(access=eyJ hbG, refresh=ghr x1) next", "token=[redacted] next" },
        { "token=Token(\n  access='eyJ hbG'\n) next", "token=[redacted] next" },
        // A type's name, with what its writer glues to it, before its structure: Go's %#v, Node's util.inspect, Rust's
        // Debug, C#'s records, PHP's print_r, var_export and VarDumper.
        { R"(token=map[string]string{"access":"eyJ hbG", "refresh":"ghr_x1"} next)", "token=[redacted] next" },
        { R"(token=[]string{"Bearer", "eyJ hbG"} next)", "token=[redacted] next" },
        { R"(token=[]main.Token{main.Token{Access:"eyJ hbG"}} next)", "token=[redacted] next" },
        { R"(token=map[string]interface {}{"access":"eyJ hbG"} next)", "token=[redacted] next" },
        { R"(token=map[string][]string{"access":[]string{"eyJ hbG"}} next)", "token=[redacted] next" },
        { R"(token=&main.Token{Access:"eyJ hbG"} next)", "token=[redacted] next" },
        { "token= Token { access: 'eyJ hbG', refresh: 'ghr_x1' } next", "token= [redacted] next" },
        { "token=Token {\n  access: 'eyJhbGciOi',\n  refresh: 'ghr_x1'\n} next", "token=[redacted] next" },
        { "token=Map(2) { 'access' => 'eyJ hbG', 'refresh' => 'ghr x1' } next", "token=[redacted] next" },
        { "token=Set(1) { 'eyJ hbG' } next", "token=[redacted] next" },
        { "authorization=Headers { Authorization: 'Bearer eyJ hbG' } next", "authorization=[redacted] next" },
        { "cookie=URLSearchParams { 'sid' => 'K1 x', 'csrf' => 'K2' } next", "cookie=[redacted] next" },
        { "cookie=[Object: null prototype] { sid: 'K1 x', csrf: 'K2' } next", "cookie=[redacted] next" },
        { R"(token=Token { access: "eyJ hbG", refresh: "ghr_x1" } next)", "token=[redacted] next" },
        { "token=Token { Access = eyJ hbG, Refresh = ghr x1 } next", "token=[redacted] next" },
        { "token=Array\n(\n    [access] => eyJ hbG\n    [refresh] => ghr_x1\n)\nnext", "token=[redacted]\nnext" },
        { "Array\n(\n    [token] => Array\n        (\n            [access] => eyJ hbG\n        )\n\n    [user] => bob\n)\n",
            "Array\n(\n    [token] => [redacted]\n\n    [user] => bob\n)\n" },
        { "token=Creds Object\r\n(\r\n    [secret:protected] => x y\r\n)\r\nnext", "token=[redacted]\r\nnext" },
        { "token=App\\Creds Object\n(\n    [user] => x y\n)\nnext", "token=[redacted]\nnext" },
        { "token=array (\n  'access' => 'eyJ hbG',\n) next", "token=[redacted] next" },
        { "token=array:2 [\n  \"access\" => \"eyJ hbG\"\n  \"refresh\" => \"ghr x1\"\n] next", "token=[redacted] next" },
        // Python's and Ruby's objects in angle brackets, to the matching >: strings are skipped and => and -> close
        // nothing.
        { "cookie=<SimpleCookie: session='K1 x' sid='K2'> next", "cookie=[redacted] next" },
        { "cookie=<RequestsCookieJar[<Cookie sid=K1 x for example.com/>, <Cookie csrf=K2 for example.com/>]> next",
            "cookie=[redacted] next" },
        { "authorization=<Kind.BEARER: 'eyJ hbG'> next", "authorization=[redacted] next" },
        { "token=<__main__.Token object at 0x7f3a> next", "token=[redacted] next" },
        { "token=<Token access='a>b c' refresh=\"d>e f\"> next", "token=[redacted] next" },
        { R"(token=#<struct Token access="eyJ hbG", refresh="ghr x1"> next)", "token=[redacted] next" },
        { R"(token=#<Token:0x000055d5 @access="eyJ hbG", @refresh="ghr x1"> next)", "token=[redacted] next" },
        { R"(token=#<Set: {"eyJ hbG"}> next)", "token=[redacted] next" },
        { R"(token=#<OpenStruct h={"access"=>"eyJ hbG"}, f=#<Proc:0x0001 -> (x) { x y }>> next)", "token=[redacted] next" },
        // Never closed, to the end of the text; print_r's name at the text's end has lost its structure.
        { "token=Token(access='eyJ', refresh=ghr x1\nnext line", "token=[redacted]" },
        { "token=Token { access: 'eyJ', refresh: ghr x1\nnext line", "token=[redacted]" },
        { "[token] => Array\n", "[token] => [redacted]" },
        { "token=<Token access='eyJ' x y\nnext line", "token=[redacted]" },
        { "password=hunter2(old) next", "password=[redacted] next" },
        // Controls.
        { "items.map(token => token.trim())", "items.map(token => token.trim())" },
        { "token=abc is invalid (expired)", "token=[redacted] is invalid (expired)" },
        { R"(token=abc {"user":"bob"})", R"(token=[redacted] {"user":"bob"})" },
        { R"(token=[abc] {"user":"bob"})", R"(token=[redacted] {"user":"bob"})" },
        { "token=ABC1 [worker-1] started", "token=[redacted] [worker-1] started" },
        { "token=Abc1\nnext line", "token=[redacted]\nnext line" },
        { "token=Abc1\n\n(next line)", "token=[redacted]\n\n(next line)" },
        { "token=map[a:b] c{d} next", "token=[redacted] c{d} next" },
        { R"({"msg":"token=abc\n(see docs"} next)", R"({"msg":"token=[redacted]"} next)" },
        { "password=<none> next", "password=[redacted] next" },
        { "token=<3 tries left", "token=[redacted] tries left" },
    };
    return rows;
}

// PHP's, Ruby's and bash's dumps name a value by a member's name with its visibility, put it on the line after the
// entry's =>, or write an array's entries [name]=value; the value is read as its first characters allow.
std::span<Row const> entries_rows()
{
    static constexpr Row rows[] = {
        // A member's name with its writer's visibility after a colon, quoted or not.
        { "Creds Object\n(\n    [password:protected] => s3cr3t\n    [user] => bob\n)",
            "Creds Object\n(\n    [password:protected] => [redacted]\n    [user] => bob\n)" },
        { "    [token:Creds:private] => ghp_x1\n    [user] => bob", "    [token:Creds:private] => [redacted]\n    [user] => bob" },
        // print_r ends a member's value at its line's end, as it does an entry's.
        { "    [token:App\\Creds:private] => ghp_x1 next", "    [token:App\\Creds:private] => [redacted]" },
        { R"(["password"]=>"s3 cr3t" next)", R"(["password"]=>[redacted] next)" },
        { R"(["password":protected]=>"s3 cr3t" next)", R"(["password":protected]=>[redacted] next)" },
        { R"(["token":"App\Creds":private]=>"s3 cr3t" next)", R"(["token":"App\Creds":private]=>[redacted] next)" },
        { "['password']=>'s3 cr3t' next", "['password']=>[redacted] next" },
        // => at a line's end after a quoted name, or glued to one, names the next line's value, after its indentation
        // and a type var_dump writes before it.
        { "array(2) {\n  [\"password\"]=>\n  string(17) \"hunter2 s3cr3t xx\"\n  [\"user\"]=>\n  string(3) \"bob\"\n}",
            "array(2) {\n  [\"password\"]=>\n  string(17) [redacted]\n  [\"user\"]=>\n  string(3) \"bob\"\n}" },
        { "  [\"token\"]=>\n  array(2) {\n    [\"access\"]=>\n    string(3) \"abc\"\n  }\n  [\"user\"]=>\n  string(3) \"bob\"",
            "  [\"token\"]=>\n  array(2) [redacted]\n  [\"user\"]=>\n  string(3) \"bob\"" },
        { "  [\"token\"]=>\r\n  object(App\\Token)#2 (1) {\r\n    [\"access\"]=>\r\n    string(3) \"abc\"\r\n  }\r\n  [\"n\"]=>",
            "  [\"token\"]=>\r\n  object(App\\Token)#2 (1) [redacted]\r\n  [\"n\"]=>" },
        { "  [\"password\":protected]=>\n  string(7) \"hunter2\"\n  [\"token\":\"Creds\":private]=>\n  int(123456)\n  [\"n\"]=>",
            "  [\"password\":protected]=>\n  string(7) [redacted]\n  [\"token\":\"Creds\":private]=>\n  int([redacted]\n  [\"n\"]=>" },
        { "{\"token\"=>\n  \"ghp_x1 y1\",\n \"user\"=>\"bob\"}", "{\"token\"=>\n  [redacted],\n \"user\"=>\"bob\"}" },
        // A name glued to its => keeps the empty value it had at its line's end, and what that reading hid.
        { "{:token=>\n  \"ghp_x1 y1\",\n :user=>\"bob\"}", "{:token=>[redacted]\n  [redacted],\n :user=>\"bob\"}" },
        { "x \\'--token=>\nabc def\\' ghi", "x \\'--token=>[redacted]\\' ghi" },
        // var_dump writes a string's quotes as they are, after its length, which the value runs at least.
        { "  [\"password\"]=>\n  string(10) \"a\"b c\" d e\"\n  [\"user\"]=>\n  string(3) \"bob\"",
            "  [\"password\"]=>\n  string(10) [redacted]\n  [\"user\"]=>\n  string(3) \"bob\"" },
        { "  [\"token\"]=>\n  string(9) \"two\nlines\"\n  [\"user\"]=>", "  [\"token\"]=>\n  string(9) [redacted]\n  [\"user\"]=>" },
        { "  [\"token\"]=>\n  string(1) \"abc def\" next", "  [\"token\"]=>\n  string(1) [redacted] next" },
        { "  [\"token\"]=>\n  string(99999999999999999999999) \"x\" next", "  [\"token\"]=>\n  string(99999999999999999999999) [redacted]" },
        // print_r gives a bare name in brackets an empty value at its line's end, and a line of white space names none.
        { "    [token] => \n    [user] => bob", "    [token] => \n    [user] => bob" },
        { "[\"token\"]=>\n  \n  next", "[\"token\"]=>\n  \n  next" },
        // An = right after a key's closing bracket names a value, as bash's set, declare -p and set -x print an
        // array's entries.
        { R"(declare -A cfg=([password]="two words" [token]="x1 y1" [user]="bob" ))",
            R"(declare -A cfg=([password]=[redacted] [token]=[redacted] [user]="bob" ))" },
        { "+ cfg[password]='two words'\n+ next", "+ cfg[password]=[redacted]\n+ next" },
        { "cfg=([cookie]=a=1; sid=s3 [user]=bob)", "cfg=([cookie]=[redacted] [user]=bob)" },
        { R"($_ENV["password"]="two words" next)", R"($_ENV["password"]=[redacted] next)" },
        { "cfg[token]=\nnext", "cfg[token]=[redacted]\nnext" },
        // bash's $'…' is a single-quoted string whose backslash escapes the next character.
        { R"(declare -x SECRET=$'two\nlines, it\'s' next)", "declare -x SECRET=[redacted] next" },
        { R"(+ cfg[token]=$'a\tb c' next)", "+ cfg[token]=[redacted] next" },
        { "SECRET=$'runs on\nto the end", "SECRET=[redacted]" },
        { "SECRET=$ next", "SECRET=[redacted] next" },
        { R"(run "--token=$'a b' c" d)", R"(run "--token=[redacted]" d)" },
        // A backslash before white space keeps a bare value going, as printf %q writes a word.
        { "+ run --env token=two\\ words\\\tand\\ more next", "+ run --env token=[redacted] next" },
        { R"(token=two\\ words)", R"(token=[redacted] words)" },
        { R"(token=two\\\ words next)", R"(token=[redacted] next)" },
        { "token=two\\\nwords", "token=[redacted]\nwords" },
        { "token=two\\ words\u5df2\u8fc7\u671f", "token=[redacted]\u5df2\u8fc7\u671f" },
        // The key's quoting is read as before: a quoted word ends at its close, not where the value meets CJK text.
        { "\"--token=a\\ b\u5df2 c\" d", "\"--token=[redacted]\" d" },
        // What is no member's visibility names nothing.
        { "[token:public] => x1 next", "[token:public] => x1 next" },
        { "[token:Creds] => x1 next", "[token:Creds] => x1 next" },
        { "[token:Creds:private => x1 next", "[token:Creds:private => x1 next" },
        { "items.map(token => token.trim())", "items.map(token => token.trim())" },
        { "if token == expected then ok", "if token == expected then ok" },
        { "level=info token=abc user=bob", "level=info token=[redacted] user=bob" },
    };
    return rows;
}

TEST(Redact, a_bare_value_runs_to_its_writers_entry_end)
{
    for (auto const& test : entry_end_rows())
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

TEST(Redact, a_value_printed_as_an_object_is_redacted_to_its_close)
{
    for (auto const& test : object_rows())
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

TEST(Redact, an_entrys_value_is_read_after_a_members_visibility_the_line_break_after_its_arrow_and_a_bracketed_name)
{
    for (auto const& test : entries_rows())
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// What the header lists as the prices of the readings, and what it does not read.
TEST(Redact, the_prices_of_the_readings_and_what_is_not_read_stay_as_the_header_says)
{
    struct Case {
        char const* detail;
        char const* redacted;
    };
    Case const cases[] = {
        { "authorization=required for alice", "authorization=[redacted] alice" },
        { "token= duration=93", "token= [redacted]" },
        { "token = fetch_token()", "token = [redacted]" },
        { "PASSWORD= ./run.sh", "PASSWORD= [redacted]" },
        { R"({"msg":"token=abc expired"})", R"({"msg":"token=[redacted]"})" },
        { "{authorization=Digest a=1, accept=*/*}", "{authorization=[redacted]" },
        { "set-cookie=a=1; Path=/; Secure", "set-cookie=[redacted]; Secure" },
        { "[token=abc is invalid] next", "[token=[redacted]] next" },
        { "token=abc failed, retry=3", "token=[redacted], retry=3" },
        { "[token] => abc (expired)", "[token] => [redacted]" },
        { "Authorization: Bearer abc", "Authorization: Bearer abc" },
        { "api_key=abc passwd=def", "api_key=abc passwd=def" },
        { "https://user:pass@host/x", "https://user:pass@host/x" },
        { "run --password x -v", "run --password x -v" },
        { "password: x", "password: x" },
        { "PASSWORD=two words", "PASSWORD=[redacted] words" },
        { "token=a b user=bob", "token=[redacted] b user=bob" },
        { R"(token=ABC1 {"user":"bob"} next)", "token=[redacted] next" },
        { "token=Abc1 \n", "token=[redacted]" },
        { "\"token\"=>\nnext line", "\"token\"=>\n[redacted] line" },
        { "[\"token\"]=>\n  int(42)\nnext", "[\"token\"]=>\n  int([redacted]\nnext" },
    };
    for (auto const& test : cases)
        EXPECT_EQ(redact::redact_detail(test.detail), test.redacted) << test.detail;
}

// The pieces random texts are made of: keys, what a value may open with (a quote facing either way, escaped or empty,
// a string prefix, a scheme, a pair), and what writers put around them.
constexpr std::string_view kKeys[] = { "token=", "Secret=", "PASSWORD=", "authorization=", "cookie=", "api_token=", "client_secret=",
    "token = ", "Secret\t=", "password =\t", "cookie= ", "api_token =", "token%3D", "PASSWORD%3d", "Proxy-Authorization=", "set-cookie=",
    "authorization = ", "Cookie =", "'--password=", "\"POSTGRES_PASSWORD=", "\\\"--token=", "'TOKEN=", "token%253D", "Secret%25253d",
    ":token=>", "\"password\"=>", "[password] => ", "[\"password\"]=>\n  ", "[token:Creds:private] => ", "[\"secret\":protected]=>",
    "cfg[password]=", "[Token]=", "\"token\"=>\n  string(3) ", "'password' => \r\n  " };
constexpr std::string_view kOpenings[] = { "\"", "'", "`", "\u201C", "\u201D", "\u2018", "\u2019", "\u201E", "\u201A", "\u2039", "\u203A",
    "\u00AB", "\u00BB", "\u300C", "\u300D", "\u300E", "\u300F", "\uFF08", "\uFF09", "\u3010", "\u3011", "\u300A", "\u300B", "\uFF02", "\uFF07",
    R"(\")", R"(\\\")", R"(\\\\\\\")", R"(\')", R"(\\\')", R"(\u201c)", R"(\u201d)", R"(\\u201c)", R"(\\u201d)", R"(\u0022)", R"(\x22)",
    R"(\\x27)", "\\", R"(\\)", R"(\\\\)", "{", "}", "[", "]", "(", ")", "<", ">", "s3cr3t", "hunter2", "密钥值", "pässwörd",
    "Basic ", "Digest ", "Bearer\t", "a=1; ", "sid=s3;", "realm=\"r, s\", ", "n=\"x;y\"", "q=1,", "b'", "Rb\"", "F'", R"(u\")",
    "\"\"", "''", "\u201C\u201D", "\u201D\u201D", "\u201F", "\u201B", "\u301D", "\u301E", "\u301F", "\u2E02", "\uFE41", "\uFF63",
    "\"\"\"", "'''", "b'''", "[a=1; ", "a=\\\"x y\\\", ", "a='x y'; ", R"(a=\'x y\', )", "dXNl== ", "AWS4-HMAC-SHA256 ",
    "sid=s3; Expires=Wed, ", R"(\"\"\")", R"(b\"\"\")", "{'a': '", "[\"", "map[", "&{", "('", "'it''s ", R"('\'')", "Token(", "Token { ", "Map(2) { ",
    "[Object: null prototype] { ", "map[string]string{", "[]string{", "interface {}{", "Array\n(", "Array\n", "Creds Object\n    (",
    "Creds Object", "array (", "array:2 [", "<Token ", "#<struct Token ", "<a=> ", "#<Set: {", "$'",
    "string(17) ", "int(", "object(A)#1 (1) ", "a\\ ", "\\\t" };
// Those writers print most.
constexpr std::string_view kCommonOpenings[] = { "\"", "'", "\\", R"(\")", "s3cr3t" };
constexpr std::string_view kPrefixEnds[] = { " ", "\n", ",", ";" };
constexpr std::string_view kWords[] = { "error", "failed", "ok", "x1", "错误", "{\"e\":\"", "\",\"n\":1}", "(", ")", "[", "]", "{", "}",
    "token", "password", "==", "!=", "<=", ">=", "=>", "%26", "%3D", "a=1", "sid=s3cr3t", "; b=2", ", n=\"v\"", "HUNTER2",
    "dXNlcjpwYXNz", R"('\'')", "SignedHeaders=host;x-amz-date", "21 Oct 2026 07:28:00 GMT", ", sid=s3", "; HttpOnly", "%2526",
    "%252526", "], ", "\\\"", "\"\"\"", "'''", ", user=bob}", " b c)", ", Refresh = x }", ">", "->", "/>", "<",
    "]=>\n", "\"=>\n  ", ":private]", ":\"A\":private]", "]=", "\\ " };
constexpr std::string_view kSeparators[] = { " ", "\n", ",", ";", "\r\n", "\t", "&", ":", "=", "\u3000", "\u00A0", "\uFF0C" };
// Backslash-led values in strings among keys whose quoted values open and close, so that the quotes after a value
// pair one way from one start and the other way from a later one.
constexpr std::string_view kStringPieces[] = { "token=\"", "password=\\a'", "secret=\\b", "Token=\\\\c ", "\" ", "' ", " x\" ",
    "\"", "'", "note ", "C:\\> set ", "token=\" x\" ", "password='y' " };

template <std::size_t Count>
std::string_view pick(std::mt19937_64& random, std::string_view const (&from)[Count])
{
    return from[std::uniform_int_distribution<std::size_t>(0, Count - 1)(random)];
}

std::string random_text(std::mt19937_64& random, std::size_t most_pieces, bool in_strings = false)
{
    std::string text;
    auto const pieces = std::uniform_int_distribution<std::size_t>(1, most_pieces)(random);
    for (std::size_t count = 0; count < pieces; ++count) {
        if (in_strings && random() % 2 == 0) {
            text += pick(random, kStringPieces);
            continue;
        }
        switch (random() % 4) {
        case 0:
            text += pick(random, kKeys);
            text += random() % 2 == 0 ? pick(random, kCommonOpenings) : pick(random, kOpenings);
            text += random() % 2 == 0 ? pick(random, kWords) : pick(random, kSeparators);
            break;
        case 1:
            text += random() % 2 == 0 ? pick(random, kCommonOpenings) : pick(random, kOpenings);
            break;
        case 2:
            text += pick(random, kWords);
            break;
        default:
            text += pick(random, kSeparators);
        }
    }
    return text;
}

// Which bytes of `detail` are hidden.
std::vector<bool> hidden_bytes(std::string_view detail)
{
    std::vector<bool> hidden(detail.size());
    for (auto const stretch : redact::hidden_stretches(detail))
        std::fill(hidden.begin() + stretch.start, hidden.begin() + stretch.end, true);
    return hidden;
}

// Whether some byte hidden in `detail` alone is shown after `prefix`.
bool prefix_shows_a_hidden_byte(std::string const& prefix, std::string const& detail)
{
    auto const alone = hidden_bytes(detail);
    auto const after_prefix = hidden_bytes(prefix + detail);
    for (std::size_t at = 0; at < detail.size(); ++at) {
        if (alone[at] && !after_prefix[prefix.size() + at])
            return true;
    }
    return false;
}

// A value is read from itself and what follows it: whatever text stands before it, up to a separator or glued to it,
// every byte hidden in a text alone is hidden after that prefix. Short texts, then long ones of backslash-led values in
// strings among keys' quoted values, where a kept answer given to a later start shows. A fixed seed runs in CI;
// KESTRIN_REDACT_SEED chooses another.
TEST(Redact, no_text_before_a_key_shows_a_byte_that_the_text_alone_hides)
{
    auto const* const seed_variable = std::getenv("KESTRIN_REDACT_SEED");
    auto const seed = seed_variable ? std::strtoull(seed_variable, nullptr, 10) : 119u;
    std::mt19937_64 random(seed);
    struct Shape {
        int cases;
        std::size_t most_prefix_pieces;
        std::size_t most_pieces;
        bool in_strings;
        bool glued;
    };
    for (auto const shape : { Shape { 200'000, 4, 8, false, false }, Shape { 60'000, 48, 24, true, false },
             Shape { 200'000, 4, 8, false, true }, Shape { 60'000, 48, 24, true, true } }) {
        int failures = 0;
        std::string first_failure;
        for (int index = 0; index < shape.cases; ++index) {
            auto const detail = random_text(random, shape.most_pieces, shape.in_strings);
            // A glued prefix ends with any piece, right against the text.
            auto const prefix = random_text(random, shape.most_prefix_pieces, shape.in_strings)
                + std::string(shape.glued ? std::string_view() : pick(random, kPrefixEnds));
            if (!prefix_shows_a_hidden_byte(prefix, detail))
                continue;
            if (failures++ == 0)
                first_failure = ::testing::PrintToString(prefix) + " before " + ::testing::PrintToString(detail);
        }
        EXPECT_EQ(failures, 0) << "of " << shape.cases << " with " << shape.most_prefix_pieces << " prefix pieces at most"
                               << (shape.glued ? ", glued," : "") << " and seed " << seed << ", the first: " << first_failure;
    }
}

// The texts of the tables of writers' output above.
std::vector<std::string_view> writers_rows()
{
    std::vector<std::string_view> details;
    for (auto const table : { quoted_value_rows(), backslash_led_rows(), stray_quote_rows(), spaced_and_encoded_key_rows(),
             writers_spelling_rows(), writers_quoting_rows(), entry_end_rows(), object_rows(), entries_rows() }) {
        for (auto const& row : table)
            details.push_back(row.detail);
    }
    return details;
}

// A text of a few lines, each random or a writer's row, the row on its own or after random text on its line.
std::string random_lines(std::mt19937_64& random, std::size_t most_lines, bool in_strings, std::vector<std::string_view> const& rows)
{
    constexpr std::string_view kLineBreaks[] = { "\n", "\r\n", "\n\n", " \n", "\t\n" };
    std::string text;
    auto const lines = std::uniform_int_distribution<std::size_t>(1, most_lines)(random);
    for (std::size_t count = 0; count < lines; ++count) {
        if (count > 0)
            text += pick(random, kLineBreaks);
        auto const row = rows[std::uniform_int_distribution<std::size_t>(0, rows.size() - 1)(random)];
        switch (random() % 3) {
        case 0:
            text += random_text(random, 12, in_strings);
            break;
        case 1:
            text += row;
            break;
        default:
            text += random_text(random, 4, in_strings);
            text += row;
        }
    }
    return text;
}

// Where a text cut right after a line break first shows a byte that the whole text hides before the cut: cut there,
// or also without the white space before the cut, as callers trim what they show; nothing when no cut does. The text
// begins with no white space, so that a trimmed head begins where it does.
std::optional<std::size_t> cut_showing_a_hidden_byte(std::string_view detail)
{
    auto const whole = hidden_bytes(detail);
    for (auto line_end = detail.find('\n'); line_end != std::string_view::npos; line_end = detail.find('\n', line_end + 1)) {
        auto const head = detail.substr(0, line_end + 1);
        for (auto const cut : { head, text::trim(head) }) {
            auto const hidden = hidden_bytes(cut);
            for (std::size_t at = 0; at < cut.size(); ++at) {
                if (whole[at] && !hidden[at])
                    return cut.size();
            }
        }
    }
    return std::nullopt;
}

// A redacted text may be the head of a longer one, cut right after a line break: whatever the whole text hides before
// the cut, the head alone hides too, and so it does with the white space before the cut trimmed. Random lines, a
// writer's row among them or after random text on its line, so that a structure, a quote, an escaped quote, a
// backslash-led value or a cookie chain may run across the cut. The shortest failing text is named.
TEST(Redact, a_text_cut_after_a_line_break_shows_no_byte_that_the_whole_text_hides)
{
    auto const* const seed_variable = std::getenv("KESTRIN_REDACT_SEED");
    auto const seed = seed_variable ? std::strtoull(seed_variable, nullptr, 10) : 119u;
    std::mt19937_64 random(seed);
    auto const rows = writers_rows();
    struct Shape {
        int cases;
        std::size_t most_lines;
        bool in_strings;
    };
    for (auto const shape : { Shape { 60'000, 4, false }, Shape { 20'000, 8, true } }) {
        int failures = 0;
        std::string shortest;
        std::size_t shortest_cut = 0;
        for (int index = 0; index < shape.cases; ++index) {
            auto const generated = random_lines(random, shape.most_lines, shape.in_strings, rows);
            auto const detail = text::trim(generated);
            auto const cut = cut_showing_a_hidden_byte(detail);
            if (!cut)
                continue;
            ++failures;
            if (shortest.empty() || detail.size() < shortest.size()) {
                shortest = detail;
                shortest_cut = *cut;
            }
        }
        EXPECT_EQ(failures, 0) << "of " << shape.cases << " with " << shape.most_lines << " lines at most and seed " << seed
                               << ", the shortest: " << ::testing::PrintToString(shortest) << " cut after byte " << shortest_cut;
    }
}

using kestrin::testing::redact_shapes::repeated;

// The pass marks quotes 64 bytes at a time, from runs that go on from one 64 to the next: each quote's marks are still
// what the bytes around it make them, at the text's edges and after runs of quotes and backslashes longer than 64.
TEST(Redact, quotes_are_marked_as_the_bytes_around_them_make_them)
{
    using namespace redact::value_ends;
    std::mt19937_64 random(131);
    std::string_view const pieces[] = { "'", "\"", "\\", "a", " ", "=", "[", "''", R"('\'')", R"(\')", R"(\")", R"(\"\")", "\n" };
    // Runs that end at the end of 64 bytes, before 64 without a backslash or quote.
    std::string const gap(64, 'a');
    std::string const across[] = { std::string(63, 'a') + "\\" + gap + "\\'", std::string(63, 'a') + "'" + gap + "'a" };
    for (std::size_t index = 0; index < 5'000; ++index) {
        std::string text = index < std::size(across) ? across[index] : "";
        auto const size = index < std::size(across) ? 0 : random() % 400;
        while (text.size() < size) {
            auto const roll = random() % 100;
            if (roll < 15)
                text.append(1 + random() % 150, "'\\a"[roll % 3]);
            else
                text += pieces[random() % std::size(pieces)];
        }
        std::size_t steps = 0;
        auto const marks = mark_text(text, steps);
        auto const marked = [&](Mark mark, std::size_t at) { return marks.holds_all({ mark }, at); };
        auto const is = [&](std::size_t at, std::string_view bytes) { return at <= text.size() && text.substr(at).starts_with(bytes); };
        // The quotes after three or more backslashes, an odd number, which are listed.
        std::vector<std::pair<std::size_t, std::size_t>> listed;
        for (std::size_t at = 0; at < text.size(); ++at) {
            auto const c = text[at];
            auto const quote = c == '"' || c == '\'';
            std::size_t backslashes = 0;
            while (backslashes < at && text[at - 1 - backslashes] == '\\')
                ++backslashes;
            auto const even = backslashes % 2 == 0;
            std::size_t run = 1;
            while (run <= at && text[at - run] == '\'')
                ++run;
            auto const tripled = is(at + 1, std::string(2, c));
            auto const doubled_escaped = is(at + 1, std::string { '\\', c, '\\', c });
            auto const written = is(at, R"('\'')") || (at >= 2 && is(at - 2, R"('\'')")) || (at >= 3 && is(at - 3, R"('\'')"));
            auto const after_word = at > 0 && is_ascii_letter_or_digit(text[at - 1]);
            auto const kind = [&](Mark double_mark, Mark single_mark) { return c == '"' ? double_mark : single_mark; };
            auto const context = [&] { return ::testing::PrintToString(text) + " at " + std::to_string(at); };
            ASSERT_EQ(quote && marked(kind(Mark::Double, Mark::Single), at), quote && even) << context();
            ASSERT_EQ(quote && marked(kind(Mark::TripleDouble, Mark::TripleSingle), at), quote && even && tripled) << context();
            ASSERT_EQ(quote && marked(kind(Mark::DoubleAfterOneBackslash, Mark::SingleAfterOneBackslash), at),
                quote && backslashes == 1) << context();
            ASSERT_EQ(quote && marked(kind(Mark::TripleDoubleAfterOneBackslash, Mark::TripleSingleAfterOneBackslash), at),
                quote && backslashes == 1 && doubled_escaped) << context();
            ASSERT_EQ(c == '\'' && marked(Mark::OddSingleRunEnd, at), c == '\'' && !is(at + 1, "'") && run % 2 == 1) << context();
            ASSERT_EQ(c == '\'' && marked(Mark::ShellClose, at), c == '\'' && !written) << context();
            ASSERT_EQ(quote && marked(Mark::StructurePlace, at), quote && even && !after_word) << context();
            if (quote && !even && backslashes > 1)
                listed.emplace_back(at, backslashes);
        }
        auto const& escapes = marks.escapes();
        std::vector<std::pair<std::size_t, std::size_t>> lists;
        for (auto const* by_run : { &escapes.doubles, &escapes.singles }) {
            for (auto const& list : *by_run) {
                for (std::size_t each = 0; each < list.size(); ++each)
                    lists.emplace_back(list[each].index, list[each].before);
            }
        }
        std::ranges::sort(lists);
        ASSERT_EQ(lists, listed) << ::testing::PrintToString(text);
    }
}

// However a text is made of the pieces above, finding where its values end steps over a few times its bytes: a short
// random line repeated, where what one key's reading costs adds up, and random texts, which have a few steps more for
// the searches their first key starts; so that a shape the test below does not list fails too.
TEST(Redact, finding_values_ends_in_any_text_steps_over_a_few_times_the_text)
{
    auto const* const seed_variable = std::getenv("KESTRIN_REDACT_SEED");
    auto const seed = seed_variable ? std::strtoull(seed_variable, nullptr, 10) : 119u;
    std::mt19937_64 random(seed);
    int failures = 0;
    std::string first_failure;
    for (int index = 0; index < 120'000; ++index) {
        auto const unit = random_text(random, 12, index % 2 == 1);
        auto const text = index % 6 == 0 ? repeated(unit, 4 << 10) : unit;
        auto const steps = redact::end_finder_steps(text);
        if (steps <= 8 * text.size() + 64)
            continue;
        if (failures++ == 0)
            first_failure = ::testing::PrintToString(unit) + ": " + std::to_string(double(steps) / double(text.size())) + " steps per byte";
    }
    EXPECT_EQ(failures, 0) << "with seed " << seed << ", the first: " << first_failure;
}

// However many keys, openings, spellings, depths and pairs a text holds, finding where its values end steps over a few
// times its bytes, and as many per byte in a large text as in a small one: the text is read once, each kind of end is
// searched for from a place kept along it, never once per key, kind or depth, and a chain of pairs is walked once
// however many keys start inside it. Without any one of the kept places, one of these texts costs a pass of its own for
// each key; a search that starts each time from a list's first entry costs the logarithm of the entries before the
// value, which only the two sizes tell from a constant.
TEST(Redact, finding_values_ends_steps_over_a_few_times_the_text)
{
    constexpr std::size_t kSmall = 256 << 10;
    constexpr std::size_t kLarge = 4 << 20;
    auto const steps_per_byte = [](std::string const& text) { return double(redact::end_finder_steps(text)) / double(text.size()); };
    auto const small = kestrin::testing::redact_shapes::shapes(kSmall);
    auto const large = kestrin::testing::redact_shapes::shapes(kLarge);
    ASSERT_EQ(small.size(), large.size());
    for (std::size_t shape = 0; shape < small.size(); ++shape) {
        auto const at_small = steps_per_byte(small[shape].text);
        auto const at_large = steps_per_byte(large[shape].text);
        EXPECT_LE(at_large, 8.0) << small[shape].name;
        EXPECT_LE(at_large, 1.03 * at_small)
            << small[shape].name << ": " << at_small << " steps per byte at 256 KiB, " << at_large << " at 4 MiB";
    }
}

// A text of which only the end was kept is shown from its first whole line; one of which only the start was kept is
// redacted up to its last line break.
TEST(Redact, a_cut_text_keeps_only_its_whole_lines)
{
    enum class Kept { End, Start };
    struct Case {
        Kept kept_end;
        char const* kept;
        bool cut;
        char const* result;
    };
    Case const cases[] = {
        { Kept::End, "ken=abc\nnext line\nlast", true, "next line\nlast" },
        { Kept::End, "ken=abc\nnext line\nlast", false, "ken=abc\nnext line\nlast" },
        { Kept::End, "ken=abc with no line feed", true, "..." },
        { Kept::End, "ken=abc\n", true, "..." },
        { Kept::End, "ken=abc\n \r\n", true, "..." },
        { Kept::End, "", false, "" },
        { Kept::Start, "first line\nsecond line\ncookie=a=1; b", true, "first line\nsecond line\n" },
        { Kept::Start, "first line\r\nsecond line\r\ntoken=ab", true, "first line\r\nsecond line\r\n" },
        { Kept::Start, "first line\nsecond line\ncookie=a=1; b", false, "first line\nsecond line\ncookie=a=1; b" },
        { Kept::Start, "first line\n", true, "first line\n" },
        { Kept::Start, "token=[[[ with no line break", true, "" },
        { Kept::Start, "", true, "" },
    };
    for (auto const& test : cases) {
        auto const result = test.kept_end == Kept::End ? redact::from_first_whole_line(test.kept, test.cut)
                                                       : redact::to_last_whole_line(test.kept, test.cut);
        EXPECT_EQ(result, test.result) << test.kept;
    }
}

}
}
