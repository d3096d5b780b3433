#include "shared/redact/words.h"

#include <algorithm>

namespace kestrin::shared::redact::value_ends {

namespace {

constexpr MarkSet kValueEnds { Mark::ValueEnd };
constexpr MarkSet kNonAscii { Mark::NonAscii };
constexpr MarkSet kAsciiButBackslash { Mark::AsciiButBackslash };
constexpr MarkSet kUrlEnds { Mark::UrlEnd };

}

std::size_t Words::bare(std::size_t start)
{
    auto const end = m_scan.first(m_value_ends, kValueEnds, start);
    auto const non_ascii = m_scan.first(m_non_ascii, kNonAscii, start);
    if (end <= non_ascii)
        return end;
    // Every value starts right after its own =, blank or opening, so no two of these searches start inside one run of
    // bytes beyond ASCII and backslashes: they never step over the same stretch, and each starts afresh.
    auto const ascii_text = m_scan.first_afresh(kAsciiButBackslash, start);
    auto const after_ascii = ascii_text < non_ascii && is_cjk_letter(first_scalar(m_scan.text().substr(non_ascii)).value);
    return after_ascii ? non_ascii : end;
}

std::size_t Words::in_url(std::size_t start, std::size_t encodings)
{
    auto const end = m_scan.first(m_url_ends, kUrlEnds, start);
    if (encodings == 1)
        return end;
    auto const& ampersands = m_scan.marks().encoded_ampersands();
    auto const at = m_encoded_ampersands[encodings].find(ListPlaces<EncodedAmpersand>(ampersands), start, m_scan.steps(),
        [&](EncodedAmpersand const& ampersand) { return ampersand.encodings <= encodings; });
    return at < ampersands.size() ? std::min(end, ampersands[at].index) : end;
}

// An & encoded once ends any value in a URL; one encoded more, those whose = was encoded as often.
void mark_encoded_ampersand(ApartByte& byte)
{
    auto const rest = byte.text().substr(byte.index());
    std::size_t size = 1;
    while (rest.substr(size).starts_with("25"))
        size += 2;
    if (!rest.substr(size).starts_with("26"))
        return;
    if (size == 1)
        byte.mark(Mark::UrlEnd);
    else
        byte.encoded_ampersands().push_back({ byte.index(), (size + 1) / 2 });
}

}
