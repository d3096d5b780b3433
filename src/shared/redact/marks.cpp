#include "shared/redact/marks.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kestrin::shared::redact::value_ends {

std::size_t run_list(std::size_t before)
{
    return static_cast<std::size_t>(std::bit_width(before + 1)) - 1;
}

std::size_t most_before(std::size_t list)
{
    return (std::size_t { 2 } << list) - 2;
}

namespace {

constexpr std::size_t kWordBits = 64;

// The marks a byte takes whatever stands around it, one bit each in a byte of its own, so that eight bytes' bits are
// gathered by one multiplication; and whether it is one of the few whose marks depend on what stands around it (a
// quote, a backslash, a %, a character beyond ASCII), which are read one by one.
enum ByteClass : std::uint8_t {
    kEndsValue = 1 << 0,
    kAsciiText = 1 << 1,
    kEndsUrlValue = 1 << 2,
    kLineEnd = 1 << 3,
    kNonAscii = 1 << 4,
    kSquareClose = 1 << 5,
    kReadApart = 1 << 6,
};

// The mark of each byte class but the last.
constexpr std::array<Mark, 6> kClassMarks { Mark::ValueEnd, Mark::AsciiText, Mark::UrlEnd, Mark::LineEnd, Mark::NonAscii,
    Mark::SquareClose };

constexpr auto kByteClasses = [] {
    constexpr std::string_view kLookedAtApart = "\\\"'`%";
    std::array<std::uint8_t, 256> classes {};
    for (std::size_t byte = 0; byte < 0x80; ++byte) {
        auto const c = static_cast<char>(byte);
        std::uint8_t bits = 0;
        if (ends_value(c))
            bits |= kEndsValue;
        if (c != '\\')
            bits |= kAsciiText;
        if (!is_url_value_character(c))
            bits |= kEndsUrlValue;
        if (is_line_end(c))
            bits |= kLineEnd;
        if (c == ']')
            bits |= kSquareClose;
        if (kLookedAtApart.contains(c))
            bits |= kReadApart;
        classes[byte] = bits;
    }
    for (std::size_t byte = 0x80; byte < 0x100; ++byte)
        classes[byte] = static_cast<std::uint8_t>(kNonAscii | kEndsUrlValue | (byte >= 0xC0 ? kReadApart : 0));
    return classes;
}();

// One bit for each of 64 bytes' classes: where `class_bit` is set. Eight bytes' bits are gathered at once: each byte's
// bit is moved to the top byte of the product at its own place, and no two bits of it meet on the way.
std::uint64_t gathered(std::array<std::uint8_t, kWordBits> const& classes, std::uint8_t class_bit)
{
    constexpr std::uint64_t kLowBits = 0x0101010101010101;
    constexpr std::uint64_t kGather = 0x0102040810204080;
    auto const shift = static_cast<unsigned>(std::countr_zero(class_bit));
    std::uint64_t word = 0;
    for (std::size_t eight = 0; eight < kWordBits / 8; ++eight) {
        std::uint64_t bytes = 0;
        std::memcpy(&bytes, classes.data() + 8 * eight, 8);
        if constexpr (std::endian::native == std::endian::big)
            bytes = std::byteswap(bytes);
        word |= ((((bytes >> shift) & kLowBits) * kGather) >> 56) << (8 * eight);
    }
    return word;
}

// Whether `code` closes a quote of `kQuotes`, as the \u or \x escapes a value opens with close.
bool closes_a_quote(char32_t code)
{
    for (auto const& pair : kQuotes) {
        for (std::size_t at = 0; at < pair.closes.size();) {
            auto const close = first_scalar(pair.closes.substr(at));
            if (close.value == code)
                return true;
            at += close.size;
        }
    }
    return false;
}

// Whether the ' at `index` is one of the '\'' that a shell writes a ' inside a single-quoted word with: the close, the
// escaped quote or the quote that opens the word again.
bool in_written_quote(std::string_view text, std::size_t index)
{
    constexpr std::string_view kWrittenQuote = R"('\'')";
    for (std::size_t offset : { 0, 2, 3 }) {
        if (index >= offset && text.substr(index - offset, kWrittenQuote.size()) == kWrittenQuote)
            return true;
    }
    return false;
}

// What a character beyond ASCII is to the marks: whether a bare value ends at it, and which of `kCloses` it is
// (`kCloses.count` when none). The characters of both stand below U+3100 or from U+FE00 on, and a table of those,
// made once, answers each at one look: Chinese, Japanese and Korean letters stand between and are none.
struct WideCharacter {
    bool ends_value;
    std::size_t close;
};

WideCharacter wide_character(char32_t scalar)
{
    constexpr char32_t kLowEnd = 0x3100;
    constexpr char32_t kHighStart = 0xFE00;
    constexpr std::uint8_t kEndsValue = 0x80;
    static auto const kTable = [] {
        std::vector<std::uint8_t> table(kLowEnd + (0x10000 - kHighStart));
        for (std::size_t at = 0; at < table.size(); ++at) {
            auto const character = static_cast<char32_t>(at < kLowEnd ? at : at - kLowEnd + kHighStart);
            auto const close = close_number(character);
            table[at] = static_cast<std::uint8_t>((is_wide_value_end(character) ? kEndsValue : 0) | close);
        }
        return table;
    }();
    static_assert(kCloses.count < 0x80);
    std::uint8_t entry = static_cast<std::uint8_t>(kCloses.count);
    if (scalar < kLowEnd)
        entry = kTable[scalar];
    else if (scalar >= kHighStart && scalar < 0x10000)
        entry = kTable[scalar - kHighStart + kLowEnd];
    else if (scalar >= 0x10000)
        entry = static_cast<std::uint8_t>((is_wide_value_end(scalar) ? kEndsValue : 0) | kCloses.count);
    return { (entry & kEndsValue) != 0, static_cast<std::size_t>(entry & ~kEndsValue) };
}

void add(ByRun& lists, std::size_t index, std::size_t before)
{
    auto const list = run_list(before);
    if (lists.size() <= list)
        lists.resize(list + 1);
    lists[list].push_back({ index, before });
}

}

TextMarks::TextMarks(std::string_view text, std::size_t& steps)
    : m_size(text.size())
    , m_words(text.size() / kWordBits + 1)
{
    m_first_word.fill(kNoBits);
    // Room for the marks that most texts hold, so that a short text's marks take one allocation.
    m_bits.reserve(8 * m_words);
    steps += text.size();
    // The run of backslashes that ended last, which escapes what stands right after it.
    std::size_t run_end = 0;
    std::size_t run = 0;
    for (std::size_t start = 0; start < text.size(); start += kWordBits) {
        auto const bytes = text.substr(start, kWordBits);
        std::array<std::uint8_t, kWordBits> classes {};
        for (std::size_t at = 0; at < bytes.size(); ++at)
            classes[at] = kByteClasses[static_cast<unsigned char>(bytes[at])];
        std::array<std::uint64_t, kFixedMarks> word {};
        for (std::size_t each = 0; each < kClassMarks.size(); ++each)
            word[static_cast<std::size_t>(kClassMarks[each])] = gathered(classes, static_cast<std::uint8_t>(1 << each));
        for (auto apart = gathered(classes, kReadApart); apart != 0; apart &= apart - 1) {
            auto const offset = static_cast<std::size_t>(std::countr_zero(apart));
            auto const index = start + offset;
            auto const at = std::uint64_t { 1 } << offset;
            auto const c = text[index];
            auto const before = run_end == index ? run : 0;
            if (c == '\\') {
                run = before + 1;
                run_end = index + 1;
                auto const letter = run_end < text.size() ? text[run_end] : '\0';
                if (letter == 'u' || letter == 'x') {
                    auto const escape = hex_escape(text.substr(run_end));
                    if (escape && closes_a_quote(escape->code))
                        add(m_escapes.letters[{ letter, escape->code }], run_end, run);
                }
            } else if (c == '"' || c == '\'') {
                auto const is_double = c == '"';
                if (!is_double && !in_written_quote(text, index))
                    word[static_cast<std::size_t>(Mark::ShellClose)] |= at;
                if (before % 2 == 0) {
                    word[static_cast<std::size_t>(is_double ? Mark::Double : Mark::Single)] |= at;
                    if (text.substr(index, 3) == (is_double ? "\"\"\"" : "'''"))
                        word[static_cast<std::size_t>(is_double ? Mark::TripleDouble : Mark::TripleSingle)] |= at;
                }
                else if (before == 1) {
                    word[static_cast<std::size_t>(is_double ? Mark::DoubleAfterOneBackslash : Mark::SingleAfterOneBackslash)] |= at;
                    if (text.substr(index + 1, 4) == (is_double ? R"(\"\")" : R"(\'\')"))
                        word[static_cast<std::size_t>(is_double ? Mark::TripleDoubleAfterOneBackslash : Mark::TripleSingleAfterOneBackslash)] |= at;
                }
                else
                    add(is_double ? m_escapes.doubles : m_escapes.singles, index, before);
            } else if (c == '`') {
                if (before % 2 == 0)
                    mark(*close_mark('`'), index);
            } else if (c == '%') {
                // An & encoded once ends any value in a URL; one encoded more, those whose = was encoded as often.
                std::size_t size = 1;
                while (text.substr(index + size).starts_with("25"))
                    size += 2;
                if (text.substr(index + size).starts_with("26") && size == 1)
                    word[static_cast<std::size_t>(Mark::UrlEnd)] |= at;
                else if (text.substr(index + size).starts_with("26"))
                    m_encoded_ampersands.push_back({ index, (size + 1) / 2 });
            } else {
                auto const scalar = first_scalar(text.substr(index)).value;
                auto const wide = wide_character(scalar);
                if (wide.ends_value)
                    word[static_cast<std::size_t>(Mark::ValueEnd)] |= at;
                if (index > 0 && is_ascii_letter_or_digit(text[index - 1]) && is_cjk_letter(scalar))
                    word[static_cast<std::size_t>(Mark::CjkAfterAscii)] |= at;
                if (wide.close < kCloses.count && before % 2 == 0)
                    mark(*close_mark(kCloses.characters[wide.close]), index);
            }
        }
        for (std::size_t each = 0; each < kFixedMarks; ++each) {
            if (word[each] != 0)
                bits_of(each)[start / kWordBits] = word[each];
        }
    }
}

void TextMarks::mark(std::size_t mark, std::size_t index)
{
    bits_of(mark)[index / kWordBits] |= std::uint64_t { 1 } << (index % kWordBits);
}

std::uint64_t* TextMarks::bits_of(std::size_t mark)
{
    if (m_first_word[mark] == kNoBits) {
        m_first_word[mark] = m_bits.size();
        m_bits.resize(m_bits.size() + m_words);
    }
    return m_bits.data() + m_first_word[mark];
}

std::uint64_t TextMarks::word_of(MarkSet const& marks, std::size_t word) const
{
    std::uint64_t found = 0;
    for (auto const mark : marks) {
        if (m_first_word[mark] != kNoBits)
            found |= m_bits[m_first_word[mark] + word];
    }
    return found;
}

bool TextMarks::any_of(MarkSet const& marks) const
{
    return std::ranges::any_of(marks, [&](std::size_t mark) { return m_first_word[mark] != kNoBits; });
}

std::size_t TextMarks::first(MarkSet const& marks, std::size_t from, std::size_t& steps, std::size_t limit) const
{
    ++steps;
    auto const end = std::min(limit, m_size);
    if (from >= end || !any_of(marks))
        return m_size;
    auto word = from / kWordBits;
    auto found = word_of(marks, word) & (~std::uint64_t { 0 } << (from % kWordBits));
    while (found == 0) {
        if (++word * kWordBits >= end)
            return m_size;
        found = word_of(marks, word);
        ++steps;
    }
    auto const index = word * kWordBits + static_cast<std::size_t>(std::countr_zero(found));
    return index < end ? index : m_size;
}

std::optional<std::size_t> TextMarks::last_before(MarkSet const& marks, std::size_t to, std::size_t& steps) const
{
    ++steps;
    if (to == 0 || !any_of(marks))
        return std::nullopt;
    auto word = (to - 1) / kWordBits;
    auto found = word_of(marks, word) & (~std::uint64_t { 0 } >> (kWordBits - 1 - (to - 1) % kWordBits));
    while (found == 0) {
        if (word-- == 0)
            return std::nullopt;
        found = word_of(marks, word);
        ++steps;
    }
    return word * kWordBits + kWordBits - 1 - static_cast<std::size_t>(std::countl_zero(found));
}

}
