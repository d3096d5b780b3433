#pragma once
// Texts shaped to make the detail redactor read values again and again: keys run together or inside other values,
// every kind of opening at every depth, long chains and lists, and the writers' quoting repeated. The test of its
// steps holds each to a few steps per byte, and its benchmark times each against plain log text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::testing::redact_shapes {

inline std::string repeated(std::string_view unit, std::size_t size)
{
    std::string text;
    while (text.size() < size)
        text += unit;
    return text;
}

// The \u and \x spellings of every quote a value may open with.
inline std::vector<std::string> quote_escapes()
{
    std::vector<std::string> spellings;
    for (std::string_view code : { "0022", "0027", "0060", "201c", "2018", "201e", "201a", "2039", "203a", "00ab", "00bb",
             "300c", "300e", "ff08", "3010", "300a", "3008", "ff02", "ff07" })
        spellings.push_back("u" + std::string(code));
    for (std::string_view byte : { "x22", "x27", "x60" })
        spellings.emplace_back(byte);
    return spellings;
}

// Keys whose values open with escaped quotes, `spellings` after one backslash, then two, and so on, each depth once
// (`deepest` 0) or up to `deepest` and again from one; closed by one quote at the end.
inline std::string escaped_openings(std::size_t size, std::vector<std::string> const& spellings, std::size_t deepest)
{
    std::string text;
    for (std::size_t depth = 1; text.size() < size; depth = deepest > 0 && depth == deepest ? 1 : depth + 1) {
        for (auto const& spelling : spellings)
            text += "token=" + std::string(depth, '\\') + spelling + "x ";
    }
    return text + '"';
}

// `token=\"x token=\\\"x …`: a quote escaped one string deeper for each key.
inline std::string deeper_escaped_quotes(std::size_t size)
{
    std::string text;
    for (std::size_t depth = 1; text.size() < size; depth += 2)
        text += "token=" + std::string(depth, '\\') + "\"x ";
    return text;
}

// A value of each kind a quote opens, opened near the start, then `more`, then a long stretch without an end of any
// kind, then every close.
inline std::string opened_at_the_start(std::size_t size, std::string_view more = "")
{
    std::string text;
    for (std::string_view opening : { "\"", "'", "`", "\u201C", "\u2018", "\u201E", "\u201A", "\u2039", "\u203A", "\u00AB",
             "\u00BB", "\u300C", "\u300E", "\uFF08", "\u3010", "\u300A", "\u3008", "\uFF02", "\uFF07" })
        text += "token=" + std::string(opening) + "a ";
    text += std::string(more) + repeated("abcdefgh", size);
    return text + "\"'`\u201D\u2019\u201C\u2018\u203A\u2039\u00BB\u00AB\u300D\u300F\uFF09\u3011\u300B\u3009\uFF02\uFF07\u301E\n";
}

// Keys that begin strings whose quotes are escaped after 1, 3, 5 … 63 backslashes, and again from one.
inline std::string escaped_keys(std::size_t size)
{
    std::string text;
    for (std::size_t run = 1; text.size() < size; run = run == 63 ? 1 : run + 2)
        text += std::string(run, '\\') + "\"--token=a ";
    return text;
}

// Keys in the strings of a structure, each one bracket deeper than the last, then every close: each walk goes on past
// the structure's close and past those of the keys before it.
inline std::string keys_in_strings_ever_deeper(std::size_t size)
{
    std::string text = "token=[ ";
    std::size_t depth = 1;
    for (; text.size() < size; ++depth)
        text += "'token=" + std::string(depth, '[') + "x', ";
    return text + std::string(depth, ']') + " end";
}

// Keys in the strings of a structure, the n-th opening one n brackets deep whose own strings hold keys a bracket deeper
// than it; empty pairs after each string, then every close, 64 bytes apart: the walks of the keys in its strings go on
// past its close and those of the keys before it.
inline std::string keys_in_strings_of_ever_deeper_keys(std::size_t size)
{
    std::size_t count = 1;
    while (41 * count * count / 2 < size)
        ++count;
    std::string text = "token=[";
    for (std::size_t depth = 1; depth <= count; ++depth)
        text += " 'token=[" + repeated(R"( "token=[[x")", 12 * count) + std::string(depth - 1, '[') + "x'" + repeated("[]", 8 * count);
    for (std::size_t close = 0; close <= count; ++close)
        text += "]" + std::string(63, ' ');
    return text + " end";
}

struct Shape {
    std::string name;
    std::string text;
};

// Each shape at about `size` bytes; the first is plain log text, which the others are measured against.
inline std::vector<Shape> shapes(std::size_t size)
{
    // Each key's value runs on over the others and the CJK text to the line's end.
    std::string keys_before_cjk_value;
    for (int key = 0; key < 65; ++key)
        keys_before_cjk_value += "password=";
    keys_before_cjk_value += "\u00e9" + repeated("\u5bc6\u94a5\u503c", 9 << 10) + "\n";
    std::string const spaces(4096, ' ');
    std::string const long_class(4096, 'C');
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
        { "values in strings among quoted values", repeated(R"(secret=\a' token=" x" token=" )", size) },
        { "keys spaced around =", repeated("token = abc ", size) },
        { "keys with %3D run together", repeated("token%3D", size) },
        { "keys before long runs of spaces", repeated("password" + spaces, size) },
        { "keys, spaces, =, spaces", repeated("password" + spaces + "=" + spaces, size) },
        { "keys and = before spaces", repeated("password =" + spaces, size) },
        { "long cookie value", "cookie=" + repeated("sid=s3cr3t; ", size) + " end" },
        { "long parameter list", "authorization=Digest " + repeated(R"(realm="a, b", nc=00000001, )", size) + " end" },
        { "many authorization values", repeated(R"(authorization=Digest a="x", b=y authorization=Bearer abc )", size) },
        { "keys inside cookie pairs", "cookie=" + repeated(R"(a=cookie=b; c="cookie=d="; "; set-cookie=e="; )", size) + " end" },
        { "keys inside a quoted pair value", "cookie=a=\"" + repeated("cookie=b=1; ", size) + "\" end" },
        { "open prefixed quotes", repeated("password=b'", size) },
        { "closing quotes opening values", repeated("secret=\u201D secret=\u2019 secret=\u301E token=\u300D ", size) },
        { "quotes facing either way",
            repeated("secret=\u201Dabc7 def7\u201D token=\u2019abc7\u2019 password=\u301Dabc7 def7\u301F cookie=\u300Dabc7\u300D ", size) },
        { "empty quotes, glued words", repeated("password=\"\"x ", size) },
        { "empty closing quotes glued to keys", repeated("token=\u201D\u201D", size) + "\\\" end" },
        { "openings two strings deep among quotes escaped three deep", repeated(R"(token=\\\"x \\\\\\\"y )", size) },
        { "keys inside one other quote's value", "secret=\u301D" + repeated("secret=\u301Dx ", size) + "\u301E end" },
        { "every quote opened at the start", opened_at_the_start(size) },
        { "every kind of end opened at the start",
            opened_at_the_start(size, R"(token=\a token=\"a token=\\\"a token=\u201ca token=\x27a cookie=a=b; c="d )"
                                      "authorization=Digest a=\"b\", c=\"d secret=\u301Da token=b'a token=\u201Da token%3Dtoken=") },
        { "a short line of keys and quotes", repeated("cookie=\\\"token=\\token=token=\"secret='\n", size) },
        { "cookie=a= repeated", repeated("cookie=a=", size) },
        { "cookie=a=\" repeated", repeated("cookie=a=\"", size) },
        { "token=br repeated", repeated("token=br ", size) },
        { "quoted shell words", repeated(R"(+ : '--password=it'\''s a long passphrase' )", size) },
        { "environments as JSON", repeated(R"(["POSTGRES_PASSWORD=my secret pw", "PATH=/usr/bin"], )", size) },
        { "escaped parameters", repeated(R"({"msg": "authorization=Digest username=\"alice\", response=\"fwzza9\""} )", size) },
        { "cookie pairs in single quotes, bare and escaped", repeated(R"(cookie=a='cookie=b=\'x y; c='z )", size) },
        { "long escaped cookie", "cookie=" + repeated(R"(sid=\"x y\"; )", size) + " end" },
        { "AWS signatures",
            repeated("authorization=AWS4-HMAC-SHA256 Credential=AKIA/aws4_request, SignedHeaders=host;x-amz-date, Signature=abc ", size) },
        { "long signed header list", "authorization=AWS4-HMAC-SHA256 SignedHeaders=" + repeated("host;", size) + " end" },
        { "folded set-cookies", "set-cookie=" + repeated("a=1; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly, ", size) + "end" },
        { "long cookie list", "{Cookie=[" + repeated("a=1; b=2, ", size) + "c=3], Host=[x]}" },
        { "cookie lists", repeated("{Cookie=[a=1; b=2], Host=[x]} ", size) },
        { "triple quotes", repeated(R"(secret = """x y""" )", size) },
        { "open triple quotes", repeated("password='''", size) },
        { "escaped triple quotes", repeated(R"(secret = \"\"\"x y\"\"\" token=\\\"\\\"\\\"z )", size) },
        { "keys with %253D and deeper &s", repeated("token%253Dx%252526", size) },
        { "padded credentials", repeated("{Authorization=Basic dXNl=, Accept=x} ", size) },
        { "backslash-led values, a quote, a long word, then keys glued to a %253D value among deeper &s",
            repeated("token=\\a ", size / 4) + "\"" + repeated("x", size / 4) + "\n" + repeated("cookie=a=token%253Dx%25252526", size / 2)
                + "\u00e9 end" },
        { "keys inside values of 16 quote kinds",
            repeated("token=\u201Ctoken=\u2018token=\u2039token=\u00ABtoken=\u300Ctoken=\u300Etoken=\uFF08token=\u3010"
                     "token=\u300Atoken=\u3008token=\u2E03token=\u2E05token=\u2E0Atoken=\u2E0Dtoken=\u2E1Dtoken=\u2E21",
                size)
                + "\u201D \u2019 \u203A \u00BB \u300D \u300F \uFF09 \u3011 \u300B \u3009 \u2E02 \u2E04 \u2E09 \u2E0C \u2E1C \u2E20 end" },
        { "keys inside values of 17 more quote kinds",
            repeated("token=\u201Etoken=\u201Atoken=\u203Atoken=\u00BBtoken=\u201Ftoken=\u201Btoken=\u2E42token=\u301D"
                     "token=\uFE41token=\uFE43token=\uFF62token=\u2E02token=\u2E04token=\u2E09token=\u2E0Ctoken=\u2E1C"
                     "token=\u2E20",
                size)
                + "\u201C \u2018 \u2039 \u00AB \u201D \u2019 \u301E \uFE42 \uFE44 \uFF63 \u2E03 \u2E05 \u2E0A \u2E0D \u2E1D \u2E21 end" },
        { "openings two deep among quotes three deep, \\u201c among \\u201d one deeper, closed",
            repeated(R"(token=\\\"x \\\\\\\"y token=\u201cx \\\u201d )", size) + R"(\" " end)" },
        { "keys inside a listed value, a long listed chain, a long list and folded set-cookies",
            repeated("cookie=[a=", size / 2) + "; " + repeated("c=cookie=[b=1; ", size / 8) + repeated("a=cookie=[b=1, ", size / 8)
                + "e=1] set-cookie=" + repeated("set-cookie=a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly, ", size / 4) + "end" },
        // The one above with its brackets closed: a structure never closed hides the rest of the text, and no key after
        // its first is read.
        { "keys inside a listed value, a long listed chain and a long list, closed, then folded set-cookies",
            repeated("cookie=[a=", size / 2) + "; " + repeated("c=cookie=[b=1; ", size / 8) + repeated("a=cookie=[b=1, ", size / 8) + "e=1"
                + std::string(size / 8, ']') + " set-cookie="
                + repeated("set-cookie=a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly, ", size / 4) + "end" },
        { "a chain inside values escaped three deep",
            "cookie=" + repeated("a=;", size / 16) + "x=\"cookie=" + repeated("b=;", size / 16) + R"(y=\"cookie=)" + repeated("c=;", size / 16)
                + R"(z=\\\"cookie=)" + repeated("d=;", 13 * size / 16) + R"(\\\"; e=\"; f=1" end)" },
        { "cookie=a= before quotes escaped 1, 3, 7, 15 and 31 deep, glued",
            repeated(R"(cookie=a=\"cookie=a=\\\"cookie=a=\\\\\\\"cookie=a=)" + std::string(15, '\\') + "\"cookie=a=" + std::string(31, '\\') + "\"",
                size) },
        { "an open cookie list", repeated("cookie=[a=1; b=2, ", size) },
        { "structures never closed, keys run together", repeated("token=[", size) },
        { "structures nested deep", "token=" + std::string(size / 2, '[') + std::string(size / 2, ']') + " end" },
        { "keys inside structures nested deep", repeated("token=[", size / 2) + std::string(size / 2, ']') + " end" },
        { "closes inside quoted members", repeated(R"(token={'a': '}]x', "b": "]}", 'c': 'd'} )", size) },
        { "mismatched brackets", repeated("token=[(]{) ", size) },
        { "keys inside a structure's strings", "token=[ " + repeated("'token=[x', ", size) + "] end" },
        { "keys inside a structure, closed at the end", "token=[" + repeated("a, token=[b], ", size) + "] end" },
        { "keys in strings of a structure deeper than their own",
            "token=[[[[ " + repeated("'token=[[x', ", size) + "]]]] end" },
        { "keys in strings of a structure shallower than their own", "token=[ " + repeated("'token=[[x', ", size) + "]] end" },
        { "keys in strings of a structure, each deeper than the last", keys_in_strings_ever_deeper(size) },
        { "a key in a string, deeper than the structure around it",
            "token=" + std::string(size / 4, '[') + " 'token=" + std::string(size / 4, '[') + "' 'x' " + std::string(size / 4 + 1, ']')
                + " end" },
        { "strings never closed in structures", repeated("token=['x ", size) },
        { "hash entries", repeated(R"({:token=>"x", :user=>"y"} )", size) },
        { "Go maps and structs", repeated("token=map[a:b c:token=&{d e}] ", size) },
        { "\\' openings, then quotes after three backslashes", repeated(R"(token=\'x )", size / 2) + repeated(R"(\\\' )", size / 2) + " end" },
        { "\\'\\'\\' openings, then quotes after three backslashes",
            repeated(R"(token=\'\'\'x )", size / 2) + repeated(R"(\\\' )", size / 2) + " end" },
        { "backslash-led values, a quote, a long word, then keys glued to a %25253D value among deeper &s",
            repeated("token=\\a ", size / 4) + "\"" + repeated("x", size / 4) + "\n" + repeated("cookie=a=token%25253Dx%2525252526", size / 2)
                + "\u00e9 end" },
        { "single-quoted values opened by a '\\'' that closes nothing, closed at the end", repeated(R"(token='\'' )", size) + "' end" },
        { "keys that begin escaped strings, closed at the end", repeated(R"(\"--token=a )", size) + "\" end" },
        { "keys that begin escaped single-quoted strings, closed at the end", repeated(R"(\'--token=a )", size) + "' end" },
        { "keys that begin strings escaped 1 to 63 deep", escaped_keys(size) },
        { "keys that begin words after two quotes, closed at the end", repeated("''--secret=a ", size) + "' end" },
        { "keys that begin words after a shell's '\\'' that closes none, closed at the end", repeated(R"(x'\''--password=a )", size) + "' end" },
        { "cookie pairs named token, escaped, among quotes escaped one deeper",
            repeated(R"(cookie=token=\"x\"; a=\"y\" )", size / 2) + repeated(R"(\\\" )", size / 2) + "\" end" },
        { "openings three strings deep among quotes escaped three and one deep", repeated(R"(token=\\\\\\\"a \\\" \" )", size) },
        { "keys that begin words after three quotes", repeated("'''token=a ", size) },
        { "Python dicts holding a list", repeated("token={'a': 'k1', 'b': [1, 2]} x ", size) },
        { "bare values, a long run of words before a close", "[token=a " + repeated("word ", size) + "] end" },
        { "bare values, runs of words between keys, a close at the end", repeated("token=a b c d e f g h ", size) + "] end" },
        { "printed maps, many a line", repeated("{password=two words, user=bob} ", size) },
        { "a bare value before a line of many entries", "{password=a b" + repeated(", user=bob", size) + "}" },
        { "bare values before commas that no entry follows", repeated("token=a b" + std::string(64, ',') + " x y, z ", size) },
        { "keys glued into one word, words, then a close far away",
            repeated("token=", size / 2) + "a " + repeated("b ", size / 2) + "] end" },
        { "keys glued into one word with brackets, words, then a close far away",
            repeated("token=(", size / 2) + "a " + repeated("b ", size / 2) + std::string(size / 4, ')') + " end" },
        { "keys glued into one word, spaces, then a close far away", repeated("token=", size / 2) + "a" + std::string(size / 2, ' ') + "] end" },
        { "bare values, brackets opened after the key", repeated("token=ab (cd (ef ", size) + std::string(size / 8, ')') + "] end" },
        { "a bare value, brackets opened after it, then a close", "token=a " + std::string(size / 2, '(') + " " + std::string(size / 2, ')') + "] end" },
        { "bare values, spaces after a comma, then a word", repeated("token=a b," + spaces + "x ", size) + "] end" },
        { "bracketed names' => on one long line", repeated("[password] => a b ", size) + "\n" },
        { "Python token dicts, one a line",
            repeated("token={'access': 'eyJhbGciOi.abc', 'refresh': 'ghr_1234abcd', 'scope': ['read', 'write'], 'exp': (1, 2)} user=bob\n",
                size) },
        { "keys in the strings of keys ever deeper in a structure's strings", keys_in_strings_of_ever_deeper_keys(size) },
        { "names before structures",
            repeated(R"(token=map[string]interface {}{"a":[]string{"x y"}} token=Map(2) { 'a' => 'b' } token=[Object: null prototype] { a: 'b' } )"
                     "token=Token { a: 1 } token=Creds Object\n(\n    [a] => b\n)\n token=array:1 [\n  \"a\" => \"b\"\n] ",
                size) },
        { "types glued in one long chain", "token=" + repeated("map[a]b", size) + "{} end" },
        { "keys before names and long runs of spaces", repeated("token=Creds Object" + spaces + "token=Abc" + spaces, size) },
        { "constructors nested deep", "token=" + repeated("Token(", size / 2) + std::string(size / 12, ')') + " end" },
        { "constructors never closed, keys run together", repeated("token=Token(", size) },
        { "keys inside constructors nested deep, closed with names between", repeated("token=Map(", size / 2) + repeated(") {}", size / 2) + " end" },
        { "angle objects nested deep", "token=" + repeated("#<Token ", size / 2) + std::string(size / 16, '>') + " end" },
        { "angle objects never closed, keys run together", repeated("token=<Token ", size) },
        { "keys inside angle objects nested deep", repeated("token=<a ", size / 2) + std::string(size / 18, '>') + " end" },
        { "arrows and quotes after letters inside an angle object", "token=<a " + repeated("x=>y -> it's z\" ", size) + "> end" },
        { "keys in strings of angle objects", "token=<a " + repeated("'token=<x', ", size) + "> end" },
        { "print_r arrays, one in another",
            repeated("Array\n(\n    [token] => Array\n        (\n            [access] => x\n        )\n\n    [user] => bob\n)\n", size) },
        { "members with visibility",
            repeated(R"([token:App\Creds:private] => ghp_x1y2 ["password":"App\Creds":private]=>"hunter2 s3" )", size) },
        { "entries of bash's arrays", repeated(R"(cfg=([password]="hunter2 s3" [token]=$'ghp_x1\ny2' ) + cfg[secret]='s3cr3t x' )", size) },
        { "members before long class names", repeated("[token:" + long_class + ":private]=>x [secret:" + long_class + ":public] ", size) },
        { "var_dump entries, one a line", repeated("  [\"token\"]=>\n  string(17) \"hunter2 s3cr3t xx\"\n  [\"n\"]=>\n  int(42)\n", size) },
        { "var_dump strings longer than the text", repeated("  [\"token\"]=>\n  string(99999999) \"x\"\n", size) },
        { "=> at line ends, keys run together", repeated("\"token\"=>\n  ", size) },
        { "=> at line ends before long indentation and types",
            repeated("\"token\"=>\n" + spaces + "object(" + long_class + ")#1 (1) x\n['secret'] =>\n" + spaces + "string(12345 x\n", size) },
        { "=> at line ends before structures never closed", repeated("[\"token\"]=>\n  array(1) {\n", size) },
        { "$' values with an escaped quote, each closed by the next", repeated(R"(token=$'\' )", size) },
        { "keys inside a $' value never closed, among escaped quotes", "token=$'" + repeated(R"(\' token=a )", size) },
        { "escaped blanks, keys run together", repeated("token=a\\ ", size) },
        { "a bare value of escaped blanks", "token=" + repeated("a\\ ", size) + " end" },
    };
}

}
