#include "shared/redact/words.h"

#include "shared/redact/keys.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrin::shared::redact::value_ends {

namespace {

constexpr MarkSet kValueEnds { Mark::ValueEnd };
constexpr MarkSet kNonAscii { Mark::NonAscii };
constexpr MarkSet kAsciiButBackslash { Mark::AsciiButBackslash };
constexpr MarkSet kUrlEnds { Mark::UrlEnd };
constexpr MarkSet kBlankEscapes { Mark::BlankEscape };
constexpr MarkSet kLineEnds { Mark::LineEnd };
// A bracket, or a quote where a string may open; no quote stands inside a bare value.
constexpr MarkSet kBrackets { Mark::StructurePlace };

// What a byte is to the look along a value's line for its entry's end: most are nothing, and are passed at a glance;
// a bracket or a comma may end the entry.
enum class Look : std::uint8_t { Nothing, WordEnd, Equals, Stop, EntryEnd };

constexpr std::array<Look, 256> kLooks = [] {
    std::array<Look, 256> looks {};
    for (auto const c : { ' ', '\t', '\n', '\r' })
        looks[static_cast<unsigned char>(c)] = Look::WordEnd;
    looks['='] = Look::Equals;
    looks['"'] = Look::Stop;
    looks['\''] = Look::Stop;
    for (auto const c : { '{', '[', '(', '}', ']', ')', ',' })
        looks[static_cast<unsigned char>(c)] = Look::EntryEnd;
    // The first byte of a character beyond ASCII, which may be full-width punctuation.
    for (std::size_t c = 0xC0; c < 0x100; ++c)
        looks[c] = Look::Stop;
    return looks;
}();

}

std::size_t Words::bare(std::size_t start)
{
    return ended_before_cjk(start, m_scan.first(m_value_ends, kValueEnds, start));
}

std::size_t Words::past_escaped_blanks(std::size_t start, std::size_t bare)
{
    auto const& marks = m_scan.marks();
    auto const escaped = [&](std::size_t index) { return index > 0 && marks.holds_all(kBlankEscapes, index - 1); };
    if (bare == m_scan.size() || !escaped(bare))
        return bare;
    // The cut where CJK text follows ASCII searches afresh from the value's start a second time, for this value
    // alone: twice the bytes, never more.
    auto const unescaped = [&](std::size_t index) { return !escaped(index); };
    return ended_before_cjk(start, m_scan.first(m_unescaped_ends, kValueEnds, start, unescaped));
}

std::size_t Words::ended_before_cjk(std::size_t start, std::size_t end)
{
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

std::size_t EntryEnds::end(std::size_t start, std::size_t name_end, std::size_t word)
{
    auto const text = m_scan.text();
    if (after_bracketed_arrow(text, name_end, start))
        return m_scan.first(m_line_ends, kLineEnds, start);
    if (word == text.size() || !is_space_or_tab(text[word]))
        return word;
    // Looked over afresh, once for each first word's end: a look stops before the next word that holds an =, and every
    // bare value begins after its key's =, so a stretch is looked over again only from a value that begins right after
    // a first word ending in one (password=token= b c]); the keys glued into one word share its end.
    if (word != m_word) {
        m_word = word;
        m_entry_end = rest_end(word);
    }
    // A bracket the value's first word opened or closed would move where its entry ends: such a value ends there.
    if (m_entry_end == word || m_scan.first(m_brackets, kBrackets, start) < word)
        return word;
    return m_entry_end;
}

std::size_t EntryEnds::rest_end(std::size_t word)
{
    auto const text = m_scan.text();
    std::size_t depth = 0;
    // Just past the last word looked over.
    auto last = word;
    for (auto at = word;;) {
        at = m_scan.past(at, is_space_or_tab);
        if (at == text.size() || is_line_end(text[at]))
            return word;
        auto const word_start = at;
        auto end = text.size();
        for (; at < text.size(); ++at) {
            auto const look = kLooks[static_cast<unsigned char>(text[at])];
            if (look == Look::Nothing)
                continue;
            if (look == Look::WordEnd)
                break;
            // A word holding an = is an entry of its own, even past a close in it.
            if (look == Look::Equals) {
                m_scan.steps() += at + 1 - word_start;
                return word;
            }
            if (end < text.size())
                continue;
            auto const c = text[at];
            // The writers that end entries so print strings without quotes: a quote belongs to a string around the key
            // or to what follows, and full-width punctuation to a sentence.
            if (look == Look::Stop && (c == '"' || c == '\'' || ends_value(text.substr(at)))) {
                m_scan.steps() += at + 1 - word_start;
                return word;
            }
            if (is_opening_bracket(c))
                ++depth;
            else if (is_closing_bracket(c) && depth > 0)
                --depth;
            else if ((is_closing_bracket(c) || (c == ',' && entry_follows(at + 1))) && depth == 0)
                end = at == word_start ? last : at;
        }
        m_scan.steps() += at - word_start;
        if (end < text.size())
            return end;
        last = at;
    }
}

bool EntryEnds::entry_follows(std::size_t from)
{
    auto const text = m_scan.text();
    if (from == text.size() || !is_space_or_tab(text[from]))
        return false;
    auto const name = m_scan.past(from, is_space_or_tab);
    auto const name_end = m_scan.past(name, is_key_name_character);
    auto const equals = m_scan.past(name_end, is_space_or_tab);
    if (name_end == name || equals == text.size() || text[equals] != '=')
        return false;
    // Spaced out, == and => are a comparison and an arrow.
    auto const next = equals + 1 < text.size() ? text[equals + 1] : '\0';
    return equals == name_end || (next != '=' && next != '>');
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
