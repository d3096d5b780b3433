#pragma once
// Redaction of details taken from outside tools before they are shown.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shared::redact {

// Values after "token=", "secret=", "password=", "authorization=" and "cookie=" (any case) become "[redacted]": a bare
// value up to a space, tab, line break or non-ASCII white space (U+00A0, U+3000 and the like), one of & , ; " ', one
// of the full-width ， ； ： 。 、 ！ ？ ＆ ＂ ＇ or the CJK brackets and quotes （ ） 「 」 『 』 【 】 《 》 〈 〉 (not at an ASCII
// : . ! ? or bracket, which stand inside tokens, URLs and passwords), and a value of ASCII alone also up to a Han, kana
// or hangul letter; a value with any other character before such a letter, or backslashes alone, runs on over it, so
// the CJK text that an ASCII value runs straight into (password=abc密钥123) is shown, the price of keeping Chinese and
// Japanese texts readable. A quoted value is replaced with its quotes up to the closing quote (a backslash escapes the
// next character; never closed: to the end). A value opens with a quote when it starts with any quote character (ASCII,
// typographic, corner and CJK brackets, guillemets; „ closes with “ or ”, ‚ with ‘ or ’, ‹ with › and › with ‹, « with
// » and » with «, （ with ）, 【 with 】, 《 with 》, 〈 with 〉), or with one escaped at some depth of JSON strings (\" inside
// one, \\\" inside two, and so on, or the same with '), or written as a \u escape (\u201c inside one, \\u201c inside
// two) or a \x escape as Python and C reprs write one (\x22, \\x22 inside a JSON string); it runs to a closing quote
// written the same way, else to the end of the string it stands in, else to the end. Any other value that begins with a
// backslash (escaped backslashes among them, which open nothing) runs, when its key stands in a string, to the next
// quote on its line that no backslash escapes, else to the line's end (the text may have been cut inside the string);
// elsewhere it is a bare value. A key stands in a string when the last such quote before it on its line may open one:
// not a quote right after a letter or digit (an inch mark, a word's closing quote) unless the word is a string prefix
// (b"…", u"…"), nor one where JSON closes a string (before : , } ] or the line's end), nor one with white space after
// it and text other than white space, = : ( or ' right before it ("}" at); a key's own quoted value's quotes are passed
// over. Where the last double quote before the key is a stray one, opening no string and standing after no letter or
// digit, a single quote may open it as well (a Python repr of text that holds double quotes), and the value runs to the
// next single quote. No pairing of the line's quotes is read, so a stray quote earlier on the line changes nothing. In
// a string, a quote right after a key opens the key's value only where JSON closes no string and the value closes on
// its line or the line is the last; else the value is empty. A key inside another key's hidden stretch hides its own
// value to its own end, and the stretches are hidden as one (past 64 such keys, to the end of the text). The result is
// cut to `limit` characters followed by "..." when longer.
std::string redact_detail(std::string_view detail, std::size_t limit = 600);

// The bytes of a text that `redact_detail` replaces, from `start` up to `end`.
struct HiddenStretch {
    std::size_t start;
    std::size_t end;
};

// What `redact_detail` hides in `detail`, in order, none overlapping; each one becomes one "[redacted]". For tests
// that compare what two texts hide byte by byte.
std::vector<HiddenStretch> hidden_stretches(std::string_view detail);

// What is shown of a text of which only the end was kept: from its first whole line on when it was cut (the cut
// may have fallen between a key and its value, and a value without its key cannot be recognised); "..." when
// no whole line with more than white space is left.
std::string_view from_first_whole_line(std::string_view kept, bool cut);

}
