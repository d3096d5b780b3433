#pragma once
// The readings of a byte stream that known secrets are matched in: the bytes as they are, and spelt with JSON
// string escapes, percent escapes and base64. Each reader turns items of the stream (bytes, or runs of separators)
// into the items of its reading, each with the bytes of the stream it stands for.

#include "shared/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::shared::redact::readings {

// A byte of a word, or a run of separators.
using Symbol = std::uint16_t;
constexpr Symbol kSeparator = 256;
constexpr std::size_t kAlphabet = 257;

enum class More { Possible, None };

inline bool is_separator(char32_t scalar)
{
    return text::is_white_space(scalar) || scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
}

inline bool is_line_break(char32_t scalar) { return scalar == '\n' || scalar == '\r' || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029; }

// A symbol of one reading of the stream and the bytes [start, end) of the stream it stands for: the bytes of a
// character, or of the escape a character was read from (each byte of an escaped character stands for all of
// them).
// An escape whose backslash may be the text's own, before a secret escaped one level deeper whose first letter it
// took (`\n`, `\r`, `\t`, `\b`, `\f`, `\uXXXX`), also carries that letter (with the four digits after a `u`)
// and where each starts: the first item read from it. A digit may itself be the start of a match, so it keeps its
// own bytes (an escape's bytes fit the offsets: at the deepest level a few hundred KiB).
struct Item {
    Symbol symbol { 0 };
    bool line_break { false };
    char letter { 0 };
    std::array<char, 4> digits {};
    std::uint64_t start { 0 };
    std::uint64_t end { 0 };
    std::uint64_t letter_start { 0 };
    std::array<std::uint32_t, 4> digit_offsets {}; // from `letter_start`
};

struct Unit {
    Symbol symbol;
    std::uint8_t length;
    bool line_break;
};

// The byte or separator at the start of `rest` (not empty) as it stands; nothing while `rest` ends inside a
// character that may still become a separator and more bytes may follow.
inline std::optional<Unit> literal_unit(std::string_view rest, More more)
{
    auto const lead = static_cast<unsigned char>(rest.front());
    if (lead < 0x80) {
        if (lead <= 0x20 || lead == 0x7F)
            return Unit { kSeparator, 1, lead == '\n' || lead == '\r' };
        return Unit { lead, 1, false };
    }
    // Separators above U+007F begin with C2 (U+0080 to U+00A0) or E1 to E3 (U+1680 to U+3000); every other
    // character goes on as bytes of its own.
    std::size_t const length = lead == 0xC2 ? 2 : (lead >= 0xE1 && lead <= 0xE3 ? 3 : 1);
    if (length == 1)
        return Unit { lead, 1, false };
    char32_t scalar = lead & (length == 2 ? 0x1F : 0x0F);
    for (std::size_t index = 1; index < length; ++index) {
        if (index == rest.size())
            return more == More::Possible ? std::nullopt : std::optional(Unit { lead, 1, false });
        auto const next = static_cast<unsigned char>(rest[index]);
        if ((next & 0xC0) != 0x80)
            return Unit { lead, 1, false };
        scalar = (scalar << 6) | (next & 0x3F);
    }
    if (is_separator(scalar))
        return Unit { kSeparator, static_cast<std::uint8_t>(length), is_line_break(scalar) };
    return Unit { lead, 1, false };
}

// One level of JSON string escapes, read from the items of the level below as JSON reads them: `\\` is a
// backslash, `\"` and `\/` the character, `\n` and `\r` a line break, `\t`, `\b` and `\f` a separator, `\uXXXX`
// (a surrogate pair: two such) the character. A backslash before anything else is the text's own and stays, and
// so does what follows it, so no byte of the text is lost. Holds at most the twelve items of a surrogate pair.
class EscapeReader {
public:
    bool idle() const { return m_count == 0; }
    // Where the first item held starts; only while one is.
    std::uint64_t held_from() const { return m_held[0].start; }
    // How many escapes it has read: while no more, it gives out the items it is given.
    std::uint64_t escapes() const { return m_escapes; }

    template <typename Out>
    void feed(Item const& item, Out const& out)
    {
        if (m_count == 0 && item.symbol != '\\')
            return out(item);
        m_held[m_count++] = item;
        resolve(More::Possible, out);
    }

    // The end of the stream: what is held is read as it stands.
    template <typename Out>
    void finish(Out const& out) { resolve(More::None, out); }

private:
    enum class Read { Done, Wait, Not };

    template <typename Out>
    void resolve(More more, Out const& out)
    {
        while (m_count > 0) {
            if (m_held[0].symbol != '\\') {
                out(m_held[0]);
                drop(1);
                continue;
            }
            std::size_t length = 0;
            auto const read = escape(length, out);
            if (read == Read::Done) {
                ++m_escapes;
                drop(length);
                continue;
            }
            if (read == Read::Wait && more == More::Possible)
                return;
            out(m_held[0]);
            drop(1);
        }
    }

    // The escape that the held items begin with, given out when it is one.
    template <typename Out>
    Read escape(std::size_t& length, Out const& out) const
    {
        if (m_count < 2)
            return Read::Wait;
        auto const first = m_held[0].start;
        auto const symbol = m_held[1].symbol;
        length = 2;
        auto const letter = [&](bool line_break) {
            return Item { .symbol = kSeparator, .line_break = line_break, .letter = static_cast<char>(symbol), .start = first,
                .end = m_held[1].end, .letter_start = m_held[1].start };
        };
        switch (symbol) {
        case '\\':
        case '"':
        case '/':
            out(Item { .symbol = symbol, .start = first, .end = m_held[1].end });
            return Read::Done;
        case 'n':
        case 'r':
            out(letter(true));
            return Read::Done;
        case 't':
        case 'b':
        case 'f':
            out(letter(false));
            return Read::Done;
        case 'u':
            break;
        default:
            return Read::Not;
        }
        char32_t scalar = 0;
        if (auto const read = hex4(2, scalar); read != Read::Done)
            return read;
        length = 6;
        if (scalar >= 0xDC00 && scalar <= 0xDFFF)
            return Read::Not;
        if (scalar >= 0xD800 && scalar <= 0xDBFF) {
            for (auto [index, expected] : { std::pair<std::size_t, Symbol>(6, '\\'), std::pair<std::size_t, Symbol>(7, 'u') }) {
                if (m_count <= index)
                    return Read::Wait;
                if (m_held[index].symbol != expected)
                    return Read::Not;
            }
            char32_t low = 0;
            if (auto const read = hex4(8, low); read != Read::Done)
                return read;
            if (low < 0xDC00 || low > 0xDFFF)
                return Read::Not;
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (low - 0xDC00);
            length = 12;
        }
        Item item { .start = first, .end = m_held[length - 1].end };
        if (length == 6) {
            item.letter = 'u';
            item.letter_start = m_held[1].start;
            for (std::size_t index = 0; index < item.digits.size(); ++index) {
                item.digits[index] = static_cast<char>(m_held[2 + index].symbol);
                item.digit_offsets[index] = static_cast<std::uint32_t>(m_held[2 + index].start - item.letter_start);
            }
        }
        if (is_separator(scalar)) {
            item.symbol = kSeparator;
            item.line_break = is_line_break(scalar);
            out(item);
            return Read::Done;
        }
        std::string bytes;
        text::append_utf8(bytes, scalar);
        for (char byte : bytes) {
            item.symbol = static_cast<unsigned char>(byte);
            out(item);
            // The letter is the start of text once, not once per byte.
            item.letter = 0;
        }
        return Read::Done;
    }

    // Four hex digits from the held item `from` on: their value, too few held so far, or not hex digits.
    Read hex4(std::size_t from, char32_t& value) const
    {
        std::array<char, 4> digits {};
        std::size_t count = 0;
        for (; count < digits.size() && from + count < m_count; ++count) {
            auto const symbol = m_held[from + count].symbol;
            if (symbol >= 0x80)
                return Read::Not;
            digits[count] = static_cast<char>(symbol);
        }
        std::uint32_t read = 0;
        auto const end = std::from_chars(digits.data(), digits.data() + count, read, 16).ptr;
        if (count > 0 && end != digits.data() + count)
            return Read::Not;
        if (count < digits.size())
            return Read::Wait;
        value = read;
        return Read::Done;
    }

    void drop(std::size_t count)
    {
        std::move(m_held.begin() + static_cast<std::ptrdiff_t>(count), m_held.begin() + static_cast<std::ptrdiff_t>(m_count), m_held.begin());
        m_count -= count;
    }

    std::array<Item, 12> m_held {};
    std::size_t m_count { 0 };
    std::uint64_t m_escapes { 0 };
};

// Bytes decoded from escapes of some kind, made into items as the stream's own bytes are: a separator character
// decoded from several escapes is one separator. Holds at most the bytes of one character.
class DecodedBytes {
public:
    bool idle() const { return m_count == 0; }

    // A decoded byte and the bytes [start, end) of the stream it stands for.
    template <typename Out>
    void feed(char byte, std::uint64_t start, std::uint64_t end, Out const& out)
    {
        auto const value = static_cast<unsigned char>(byte);
        if (m_count == 0 && !may_begin_separator(value)) {
            auto const separator = value <= 0x20 || value == 0x7F;
            return out(Item { .symbol = separator ? kSeparator : static_cast<Symbol>(value), .line_break = value == '\n' || value == '\r', .start = start, .end = end });
        }
        m_bytes[m_count] = byte;
        m_starts[m_count] = start;
        m_ends[m_count] = end;
        ++m_count;
        resolve(More::Possible, out);
    }

    // No more bytes follow these: what is held is read as it stands.
    template <typename Out>
    void finish(Out const& out) { resolve(More::None, out); }

    // Whether a separator of several bytes may begin with `byte` (see `literal_unit`).
    static bool may_begin_separator(unsigned char byte) { return byte == 0xC2 || (byte >= 0xE1 && byte <= 0xE3); }

private:
    template <typename Out>
    void resolve(More more, Out const& out)
    {
        while (m_count > 0) {
            auto const unit = literal_unit(std::string_view(m_bytes.data(), m_count), more);
            if (!unit)
                return;
            out(Item { .symbol = unit->symbol, .line_break = unit->line_break, .start = m_starts[0], .end = m_ends[unit->length - 1] });
            std::shift_left(m_bytes.begin(), m_bytes.begin() + m_count, unit->length);
            std::shift_left(m_starts.begin(), m_starts.begin() + m_count, unit->length);
            std::shift_left(m_ends.begin(), m_ends.begin() + m_count, unit->length);
            m_count -= unit->length;
        }
    }

    std::array<char, 3> m_bytes {};
    std::array<std::uint64_t, 3> m_starts {};
    std::array<std::uint64_t, 3> m_ends {};
    std::size_t m_count { 0 };
};

// Percent escapes, as URLs and form bodies write bytes: `%XX` (digits in either case) is the byte; a `%` before
// anything else stays, and so does what follows it. A `+` is given out as it stands: the reading decides whether it
// is one or a space.
class PercentReader {
public:
    static bool starts_escape(Symbol symbol) { return symbol == '%' || symbol == '+'; }
    // Whether `item`, given out by the reader, is a `+` as written, which may also stand for a space.
    static bool is_plus(Item const& item) { return item.symbol == '+' && item.end - item.start == 1; }

    bool idle() const { return m_count == 0 && m_decoded.idle(); }

    template <typename Out>
    void feed(Item const& item, Out const& out)
    {
        if (m_count > 0 && digit(item.symbol) < 0)
            flush(out);
        if (m_count == 0 && item.symbol != '%') {
            m_decoded.finish(out);
            return out(item);
        }
        m_held[m_count++] = item;
        if (m_count < m_held.size())
            return;
        m_count = 0;
        auto const byte = static_cast<char>(digit(m_held[1].symbol) * 16 + digit(m_held[2].symbol));
        m_decoded.feed(byte, m_held[0].start, m_held[2].end, out);
    }

    template <typename Out>
    void finish(Out const& out) { flush(out); }

    // Whether `bytes`, a `%` and what has come after it, is too short to tell whether the `%` begins an escape: it
    // does not where a byte that is no hex digit follows it.
    static bool may_be_escape(std::string_view bytes)
    {
        return bytes.size() < 3 && std::ranges::all_of(bytes.substr(1), [](char byte) { return digit(static_cast<unsigned char>(byte)) >= 0; });
    }

    // What the escape at the start of `bytes` (a `%` and the two bytes after it, fewer only at the end of the
    // stream) is read as.
    struct Escape {
        enum class Kind { Symbol, SeparatorBegun, None } kind;
        Symbol symbol { 0 };
    };
    static Escape escape_of(std::string_view bytes)
    {
        if (bytes.size() < 3 || digit(static_cast<unsigned char>(bytes[1])) < 0 || digit(static_cast<unsigned char>(bytes[2])) < 0)
            return { Escape::Kind::None };
        auto const byte = static_cast<unsigned char>(digit(static_cast<unsigned char>(bytes[1])) * 16 + digit(static_cast<unsigned char>(bytes[2])));
        if (DecodedBytes::may_begin_separator(byte))
            return { Escape::Kind::SeparatorBegun };
        return { Escape::Kind::Symbol, byte <= 0x20 || byte == 0x7F ? kSeparator : static_cast<Symbol>(byte) };
    }

private:
    static int digit(Symbol symbol) { return text::hex_digit_value(symbol); }

    // What is held is no escape: the text it is.
    template <typename Out>
    void flush(Out const& out)
    {
        m_decoded.finish(out);
        for (std::size_t index = 0; index < m_count; ++index)
            out(m_held[index]);
        m_count = 0;
    }

    std::array<Item, 3> m_held {};
    std::size_t m_count { 0 };
    DecodedBytes m_decoded;
};

// The six bits a base64 character stands for, in the standard or the URL-safe alphabet; -1 for any other symbol.
inline int base64_value(Symbol symbol)
{
    static constexpr auto kValues = [] {
        std::array<std::int8_t, kAlphabet> values {};
        values.fill(-1);
        constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t index = 0; index < kStandard.size(); ++index)
            values[static_cast<unsigned char>(kStandard[index])] = static_cast<std::int8_t>(index);
        values['-'] = 62;
        values['_'] = 63;
        return values;
    }();
    return kValues[symbol];
}

// The bytes of the group of four base64 characters whose values stand at the low 24 bits of `bits`, written with
// its `count` first characters (2 to 4: an unpadded end writes fewer).
template <typename Each>
void each_base64_byte(std::uint32_t bits, std::size_t count, Each const& each)
{
    bits <<= 6 * (4 - count);
    for (std::size_t index = 0; index + 1 < count; ++index)
        each(index, static_cast<char>(bits >> (16 - 8 * index)));
}

}
