#pragma once
// Redaction of details taken from outside tools before they are shown.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::shared::redact {

// Values after "token=", "secret=", "password=", "authorization=" and "cookie=" (any case) become "[redacted]": a bare
// value up to a space, tab, line break or non-ASCII white space (U+00A0, U+3000 and the like), one of & , ; " ', one
// of the full-width ， ； ： 。 、 ！ ？ ＆ ＂ ＇ or the CJK brackets and quotes （ ） 「 」 『 』 【 】 《 》 〈 〉 (not at an ASCII
// : . ! ? or bracket, which stand inside tokens, URLs and passwords), and a value of ASCII alone also up to a Han, kana
// or hangul letter; a value with any other character before such a letter runs on over it, so the CJK text that an
// ASCII value runs straight into (password=abc密钥123) is shown, the price of keeping Chinese and Japanese texts
// readable. A quoted value is replaced with its quotes up to the closing quote (a backslash escapes the next
// character; never closed: to the end). A value opens with a quote when it starts with any quote character (ASCII,
// typographic, corner and CJK brackets, guillemets; „ closes with “ or ”, ‚ with ‘ or ’, ‹ with › and › with ‹, «
// with » and » with «, （ with ）, 【 with 】, 《 with 》, 〈 with 〉), or with one escaped at some depth of JSON
// strings (\" inside one, \\\" inside two, and so on, or the same with '), or written as a \u escape (\u201c inside
// one, \\u201c inside two) or a \x escape as Python and C reprs write one (\x22, \\x22 inside a JSON string); it runs
// to a closing quote written the same way, else to the end of the string it stands in, else to the end. Any other value
// that begins with a backslash (escaped backslashes among them, which open nothing) runs to the end of the outermost
// string when its key stands inside a JSON string, and is a bare value elsewhere. A key stands inside a JSON string
// when it stands between two quotes on its line that no backslash escapes, paired in turn, or after such a quote left
// unpaired on the last line (the text may have been cut inside the string). A quote right after an ASCII letter or
// digit closes a string but opens none (an inch mark, a word's closing quote) unless that word is a string prefix
// (b, r, u, f, br, rb, fr or rf in any case: b"…", u"…"). A quote that stands where JSON opens a string (after a { or
// [ that is not a string's first character, after a , or : right after a string's closing quote, or after a , right
// after } ] or a number, true, false or null; spaces between), not where JSON closes one (before : , } ] or the
// line's end), and whose string would close where JSON closes one or run to the line's end, closes the string open
// before it and opens another, so a stray quote earlier on the line (parse error near '"' in {"e_":…}) leaves the
// JSON after it as it stands, and quoted text that ends in { [ or , ("list {") still closes at its own quote; a stray
// quote before JSON whose first string begins with : , } or ] does not. A quote that stands right before a key, and
// not right after a letter or digit (unless a string prefix), also closes the string open before it and opens
// another, so the key stands in the string its own quote opens however the quotes before it paired ('"'
// "password=\\…", "x {" '"' "password=\\…"), and the quotes after pair from that string's close. The price: a
// string's closing quote right before a key ("a "token=\\…, ""token=\\…) is taken for an opening one, so a
// backslash-led value there runs to the next quote or the last line's end, not to a space. A quote right after a key
// inside a string, not where JSON closes one, opens that key's quoted value, which the string holds
// ("token=\\abc password="x y" ok"): the value closes at the next quote on its line, or runs to the end when that
// line is the last and holds none, and the string runs on after it; on another line with no such quote, it closes
// the string. The result is cut to `limit` characters followed by "..." when longer.
std::string redact_detail(std::string_view detail, std::size_t limit = 600);

// What is shown of a text of which only the end was kept: from its first whole line on when it was cut (the cut
// may have fallen between a key and its value, and a value without its key cannot be recognised); "..." when
// no whole line with more than white space is left.
std::string_view from_first_whole_line(std::string_view kept, bool cut);

}
