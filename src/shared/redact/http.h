#pragma once
// Values written in HTTP's own syntax: an authorization scheme's credentials, and a cookie's name=value pairs, with
// the characters HTTP writes them with.

#include "shared/redact/escaped.h"
#include "shared/redact/pairs.h"
#include "shared/redact/words.h"

#include <cstddef>
#include <string_view>

namespace kestrin::shared::redact::value_ends {

class HttpValues {
public:
    HttpValues(Scan& scan, Words& words, EscapedEnds& escaped)
        : m_scan(scan)
        , m_words(words)
        , m_pairs(scan, escaped)
    {
    }

    // After an authorization key, a first word that can be a scheme, then white space on its line: the credentials
    // after those, one word (token68, read as a bare value; the = that pad it where the word ends after them are its own) or
    // name=value and name="value" parameters joined by commas, whichever reaches further, also in a list's [; `start`
    // when the key is another or no credentials follow. A quote there opens no credentials: none are quoted, and a
    // stray one would hide the rest of the text.
    std::size_t credentials(std::size_t start, std::string_view key);

    // After a cookie key, every name=value pair joined by semicolons, and after a set-cookie key the cookies of headers
    // folded into one and their attributes; a value that opens with [ is read as the list it opens, each element a
    // chain of pairs, to its ]. `start` when the key is another or no pair starts there.
    std::size_t cookies(std::size_t start, std::string_view key);

private:
    bool is_padded_token(std::size_t start);
    // Just past a list of chains of cookies that opens at `start` with [; `start` when no pair follows the [.
    std::size_t cookie_list(std::size_t start);

    Scan& m_scan;
    Words& m_words;
    PairChains m_pairs;
    // The lists of cookies read so far, by the ends of their elements.
    KeptChains m_cookie_lists { m_scan.steps(), m_scan.size() };
};

}
