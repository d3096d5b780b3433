#pragma once
// Redaction of details taken from outside tools before they are shown.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shared::redact {

// Values after "token=", "secret=", "password=", "authorization=" and "cookie=" (any case) become "[redacted]"; the
// result is cut to `limit` characters followed by "..." when longer.
//
// The rule: a value is read from itself and what follows it, never from the text before its key, and where it can be
// read more than one way it hides the widest reading. A key inside another's hidden stretch hides its own value to its
// own end, and the stretches are hidden as one. The text before a key's name counts only where the key begins a string
// (below), and there it is read every way a text could hold it.
//
// Keys: a key's = may have spaces or tabs on either side (password = x, as configuration files write it); the value is
// read from past that white space, which stays text. With white space before them, == and => are a comparison and an
// arrow and name no value, and a key with nothing after it on its line names none on the next. A hash entry's => names
// a value as = does, right after the name or after its closing quote or bracket or both, with white space or none
// (Ruby's :token=>, Perl's 'password' =>, PHP's [password] => and ["password"]=>), and after a member's visibility that
// print_r and var_dump write before the bracket ([password:protected], [token:Creds:private],
// ["token":"Creds":private]). Where nothing follows such a => on its line but the name was quoted or glued to it, the
// value is the next line's, after its indentation and a type var_dump writes before it (var_dump's ["password"]=> and
// string(17) "…", whose value runs at least the length it gives, its quotes inside as they are, int(42) or array(2) {;
// Ruby's pp "token"=> and var_export's 'token' => that break a long entry), beside the empty value a name glued to it
// (:token=>) had there; print_r's [token] => there is an empty value. An = right after such a bracket names a value as
// => does there, as bash's set and declare -p print an array's entries (cfg=([password]="…" )) and set -x an assignment
// to one (+ cfg[password]='…'). A key whose = is percent-encoded (token%3D, either case; token%253D one URL deeper, and
// so on) has a value in a URL.
//
// The readings, by the syntax a value is written in:
// - Bare: to white space (U+00A0 and U+3000 among it), & , ; " ', full-width punctuation or a CJK bracket, not at the
//   ASCII : . ! ? or brackets that stand inside tokens and URLs, nor at a space or tab that a backslash escapes (printf
//   %q's token=two\ words); one of ASCII alone also ends where a Han, kana or hangul letter follows.
// - Bare, to its writer's entry end: where a space or tab ends a bare value whose first word holds no bracket, and the
//   rest of its line reaches a `, ` before a name and = (or a spaced =), or a closing bracket that nothing after the
//   key opened, before a word holding =, a quote or full-width punctuation, to there, as Java's maps, records and
//   Properties, Kotlin's data classes and C#'s records print a value with spaces ({password=two words, user=bob},
//   Token[access_token=a b, refresh=x], Token(access_token=a b), Creds { Password = a b }); after a bracketed name's =>
//   (PHP's print_r: [password] => two words, and a member's [password:protected] => …), to its line's end.
// - Quoted: a value that opens with a quote character (ASCII, typographic, guillemets, CJK corner brackets and
//   brackets, a quote facing the other way, closed by its own form, and the rest of Unicode's quotation marks: 〝 ‟ ‛
//   …), also after a Python string prefix (b, r, u, f, br, rb, fr, rf) and bash's $ ($'…', which declare -p, set -x and
//   printf %q print for a value holding a control character), runs to its closing quote, a backslash escaping the next
//   character, else to the end of the text; a single-quoted one also past a shell's '\'' and a '' (YAML's and SQL's
//   quote inside one); three quotes (""" or ''') open one that the same three close; a word glued to empty quotes
//   (""HUNTER2) is the value's.
// - Escaped: a value that opens with a quote escaped at some depth of JSON strings (\" in one, \\\" in two, and three
//   of them), or written as a \u or \x escape, runs to the same quote written the same way, else to the end of the
//   string it stands in, else to the end of the text.
// - Backslash-led: any other value that begins with a backslash runs as it would in a string, double- or single-quoted,
//   or in a key's double-quoted value that opened before its key, which the first " closes: to the farthest of the next
//   ', the next " and the " after that on its line that no backslash escapes, else to the line's end (the quotes of a
//   key's own quoted value after it are that key's and end no string).
// - In a URL, after a percent-encoded =: to the next & encoded as many times as the = or fewer (&, %26, %2526 …), else
//   to a character no URL holds (white space, quotes, <>, a backslash, any but ASCII).
// - A writer's structure: a value that opens with {, [ or (, or with a name glued to one (Go's map[…] and &{…}, a
//   constructor's Token(…) as Python, Rust and Kotlin print their values), runs to its matching close, across lines,
//   counting brackets of every kind and skipping strings as their writers quote them (a ' or " that no letter or digit
//   stands before, to the same quote that no backslash escapes); never closed, to the end of the text.
// - A named object: a type's name and what its writer glues to it before a structure run on to that structure's close:
//   Go's map[string]string{…}, []main.Token{…} and map[string]interface {}{…}, Node's Map(2) { … } and [Object: null
//   prototype] { … }; a capitalised name before white space and { (Node's, Rust's and C#'s Token { … }) or before a
//   line break and ( (PHP print_r's Array and Creds Object, also right after an entry's =>); PHP var_export's array (
//   and VarDumper's array:2 [.
// - An object in angle brackets: a value that opens with < or #< before a letter or _ (Python's <SimpleCookie: …> and
//   <Kind.BEARER: …>, Ruby's #<struct Token …> and #<Token:0x… @access=…>) runs to its matching >, counting the <
//   inside and skipping strings as a structure does, while the > of => and -> closes nothing; never closed, to the end
//   of the text.
// - Authorization: after a key ending in "authorization", a first word that can be a scheme and a space or tab take the
//   credentials after them, also in a list's [: one word, whose padding = are its own where the word ends after them,
//   or name=value and name="value" parameters joined by commas, a value of tokens joined by semicolons among them (as
//   AWS signs headers).
// - Cookies: after a key ending in "cookie", every name=value pair joined by semicolons (a value in either quote to its
//   close), or a list of such chains in brackets (Java's {Cookie=[a=1; b=2]}); after one ending in "set-cookie", also
//   the cookies of headers folded into one by a comma, attributes without a value and an Expires date. A parameter's or
//   cookie's value in quotes escaped as its string escapes them (\"…\" in a JSON string, \'…\' in a single-quoted one)
//   is read as quoted, and the chain goes on after it.
// - A key that begins a word or string its writer quoted, right after the quote or after the rest of its name and a -
//   or -- ('--password=…', ["POSTGRES_PASSWORD=…"], \"--token=…\", b'DB_PASSWORD=…'), whatever stands before the quote:
//   the value runs also to that quoting's close on its line, read as its writer quotes (a shell's '\'' goes on, and so
//   does a '' in a single-quoted word; a backslash escapes inside "…"; a quote escaped at some depth closes at the same
//   quote escaped the same way), read both bare and escaped after each odd number of the backslashes before it; but
//   where a bare value ends at a character beyond ASCII (full-width punctuation, CJK text after ASCII), there. A value
//   that opens with a quote of its own is read in that.
//
// The prices, text a reader may have wanted that goes with a value:
// - a backslash-led value hides the rest of its line unless a single quote and two double quotes follow it there (a
//   JSON object's other members, a sentence after \$VAR or a Windows path mostly go with it);
// - a quote right after a key that ends a string instead ({"msg":"…password="}, "n": 1) hides the text to the next
//   quote;
// - a string that begins with a key hides the words after the value to the string's close ({"msg":"token=abc expired"}
//   hides "expired"), and where the key's quote is escaped, to the close of the string it would open bare ({"msg": "run
//   \"--token=x y\" -v"} hides " -v");
// - a structure or quote never closed hides the rest of the text;
// - words after a bare value up to a close or a `, name=` on its line ([token=abc is invalid] hides "is invalid",
//   token=abc failed, retry=3 hides "failed"), and the rest of a line after a bracketed name's => ([token] => abc
//   (expired) hides "(expired)");
// - a capitalised bare value right before white space and { hides the object (token=ABC1 {"user":"bob"}), and one that
//   ends the text, or stands before a line break that does, with print_r's " Object" or not, hides to its end;
// - the right-hand side of an assignment to such a name in quoted source (token = fetch_token()), the word after an
//   empty value and a space (logfmt's token= duration=93, a shell's PASSWORD= ./run.sh), and what a text glues to the
//   end of a value in a URL that a URL may hold (a closing bracket, a comma, a single quote);
// - the word after an authorization value's first word and a space (authorization=required for alice hides "for"), the
//   name=value entries that follow a scheme's parameters or a cookie's pairs joined the same way (a map's accept=*/*, a
//   cookie's Path=/), and an attribute-like word between semicolons after a set-cookie key's cookies;
// - after a quoted name's => that ends its line ("token"=>), the next line's first word or what it opens, whoever wrote
//   it there, and the ) that closes var_dump's int(42).
//
// What it does not read: keys written with a colon or a space (Authorization: Bearer …, a map's 'password': …, YAML's
// password: x, a command line's --password x or -p x), keys of other names (api_key, passwd, credentials, private_key),
// credentials in a URL's user part (user:pass@host), a bare value that holds a space that no backslash escapes, where
// no quote wraps it and no entry end follows on its line (a line's PASSWORD=two words, token=a b user=bob), or that
// holds a quote, ; , or & where no quote wraps it (SECRET=a;b,c&d), the CJK text that an ASCII value runs straight into
// (password=abc密钥123), and a value that a writer quoted or escaped in a way not named above (a value split across lines
// by a logger, HTML entities, base64 of a whole line).
//
// The cost grows with the text alone, whatever its keys, openings, spellings and depths: texts made to have values read
// again and again take a few times as long per byte as plain log text, no more at 16 MiB than at 1 MiB.
std::string redact_detail(std::string_view detail, std::size_t limit = 600);

// The bytes of a text that `redact_detail` replaces, from `start` up to `end`.
struct HiddenStretch {
    std::size_t start;
    std::size_t end;
};

// What `redact_detail` hides in `detail`, in order, none overlapping; each one becomes one "[redacted]". For tests
// that compare what two texts hide byte by byte.
std::vector<HiddenStretch> hidden_stretches(std::string_view detail);

// How many bytes and kept places the finders of values' ends step over while `hidden_stretches` reads `detail`: for
// tests that pin that this stays within a small multiple of the text, whatever the text.
std::size_t end_finder_steps(std::string_view detail);

// What is shown of a text of which only the end was kept: from its first whole line on when it was cut (the cut
// may have fallen between a key and its value, and a value without its key cannot be recognised); "..." when
// no whole line with more than white space is left.
std::string_view from_first_whole_line(std::string_view kept, bool cut);

// What may be redacted of a text of which only the start was kept: up to and with its last line break when it was
// cut, nothing when it holds none; the caller marks the cut. A value cut within its line may be read shorter than the
// whole text reads it (a cookie's next pair without its =), while whatever the whole text hides before a line break,
// the text up to that line break hides too.
std::string_view to_last_whole_line(std::string_view kept, bool cut);

}
