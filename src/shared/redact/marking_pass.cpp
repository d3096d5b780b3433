#include "shared/redact/marking_pass.h"

#include "shared/redact/escaped.h"
#include "shared/redact/quoted.h"
#include "shared/redact/quoted_words.h"
#include "shared/redact/structures.h"
#include "shared/redact/words.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kestrin::shared::redact::value_ends {

namespace {

constexpr std::size_t kWordBits = TextMarks::kWordBits;

// The marks a byte takes whatever stands around it, one bit each in a byte of its own, so that eight bytes' bits are
// gathered by one multiplication; and whether it is one of the few whose marks depend on what stands around it (a
// quote, a backslash, a %, a character beyond ASCII), which are read one by one.
enum ByteClass : std::uint8_t {
    kEndsValue = 1 << 0,
    kAsciiButBackslash = 1 << 1,
    kEndsUrlValue = 1 << 2,
    kLineEnd = 1 << 3,
    kNonAscii = 1 << 4,
    kSquareClose = 1 << 5,
    kBracket = 1 << 6,
    kReadApart = 1 << 7,
};

// The mark of each byte class but the last.
constexpr std::array<Mark, 7> kClassMarks { Mark::ValueEnd, Mark::AsciiButBackslash, Mark::UrlEnd, Mark::LineEnd, Mark::NonAscii,
    Mark::SquareClose, Mark::StructurePlace };

constexpr auto kByteClasses = [] {
    constexpr std::string_view kLookedAtApart = "\\\"'`%<>";
    std::array<std::uint8_t, 256> classes {};
    for (std::size_t byte = 0; byte < 0x80; ++byte) {
        auto const c = static_cast<char>(byte);
        std::uint8_t bits = 0;
        if (ends_value(c))
            bits |= kEndsValue;
        if (c != '\\')
            bits |= kAsciiButBackslash;
        if (!is_url_value_character(c))
            bits |= kEndsUrlValue;
        if (is_line_end(c))
            bits |= kLineEnd;
        if (c == ']')
            bits |= kSquareClose;
        if (kLookedAtApart.contains(c))
            bits |= kReadApart;
        if (std::string_view("()[]{}").contains(c))
            bits |= kBracket;
        classes[byte] = bits;
    }
    for (std::size_t byte = 0x80; byte < 0x100; ++byte)
        classes[byte] = static_cast<std::uint8_t>(kNonAscii | kEndsUrlValue | (byte >= 0xC0 ? kReadApart : 0));
    return classes;
}();

// The classes of 64 bytes, and one bit for each of them: where `class_bit` is set. As vectors, so that a vector
// instruction gathers many bytes' bits at once.
using Classes = ByteLanes;

std::uint64_t gathered(Classes const& classes, std::uint8_t class_bit)
{
    return lane_bits(classes & class_bit);
}

// Hands a byte read apart to each room whose values end at bytes of its kind, which marks it. A reading whose ends
// stand at a byte of its own kind adds a room's function here, and the byte to `kLookedAtApart`. Quotes are marked 64
// at a time, below; one is read apart only after more than one backslash, an odd number, to be listed.
void mark_apart(ApartByte& byte)
{
    switch (byte.character()) {
    case '\\':
        mark_escape_letter(byte);
        mark_blank_escape(byte);
        return;
    case '"':
    case '\'':
        list_escaped_quote(byte);
        return;
    case '`':
        mark_backtick(byte);
        return;
    case '%':
        mark_encoded_ampersand(byte);
        return;
    case '<':
    case '>':
        mark_angle_place(byte);
        return;
    default:
        byte.read_wide();
        mark_wide_end(byte);
        mark_wide_close(byte);
    }
}

}

TextMarks mark_text(std::string_view text, std::size_t& steps)
{
    TextMarks marks(text.size());
    steps += text.size();
    // The run of backslashes that ended last, which escapes what stands right after it.
    std::size_t run_end = 0;
    std::size_t run = 0;
    Runs backslash_runs;
    Runs single_runs;
    for (std::size_t start = 0; start < text.size(); start += kWordBits) {
        auto const bytes = text.substr(start, kWordBits);
        std::array<std::uint8_t, kWordBits> each_class {};
        for (std::size_t at = 0; at < bytes.size(); ++at)
            each_class[at] = kByteClasses[static_cast<unsigned char>(bytes[at])];
        Classes classes;
        std::memcpy(&classes, each_class.data(), kWordBits);
        WordMarks word {};
        for (std::size_t each = 0; each < kClassMarks.size(); ++each)
            word[static_cast<std::size_t>(kClassMarks[each])] = gathered(classes, static_cast<std::uint8_t>(1 << each));
        auto apart = gathered(classes, kReadApart);
        // Quotes and backslashes are among the ASCII bytes read apart.
        if ((apart & ~word[static_cast<std::size_t>(Mark::NonAscii)]) == 0) {
            backslash_runs.skip();
            single_runs.skip();
        } else {
            WordBytes const bytes(text, start, backslash_runs);
            auto const quotes = bytes.quotes();
            if (quotes == 0) {
                single_runs.skip();
            } else {
                mark_quotes(bytes, single_runs, word);
                mark_escaped_quotes(bytes, word);
                mark_shell_closes(bytes, word);
                mark_string_quotes(bytes, word);
                apart &= ~quotes | (bytes.after_odd_backslashes() & bytes.where('\\', -2));
            }
        }
        // Each byte read apart's marks are kept by its place, and each mark's bits gathered from them after: no byte
        // waits on the word that the byte before it wrote.
        std::array<std::uint32_t, kWordBits> apart_marks;
        std::array<std::uint8_t, kWordBits> apart_places;
        std::size_t apart_count = 0;
        std::uint32_t any_marks = 0;
        for (; apart != 0; apart &= apart - 1) {
            auto const index = start + static_cast<std::size_t>(std::countr_zero(apart));
            ApartByte byte(marks, text, index, run_end == index ? run : 0);
            if (byte.character() == '\\') {
                run = byte.backslashes() + 1;
                run_end = index + 1;
            }
            mark_apart(byte);
            apart_marks[apart_count] = byte.fixed_marks();
            apart_places[apart_count++] = static_cast<std::uint8_t>(index % kWordBits);
            any_marks |= byte.fixed_marks();
        }
        for (; any_marks != 0; any_marks &= any_marks - 1) {
            auto const mark = static_cast<unsigned>(std::countr_zero(any_marks));
            std::uint64_t bits = 0;
            for (std::size_t each = 0; each < apart_count; ++each)
                bits |= std::uint64_t { (apart_marks[each] >> mark) & 1 } << apart_places[each];
            word[mark] |= bits;
        }
        for (std::size_t each = 0; each < kFixedMarks; ++each) {
            if (word[each] != 0)
                marks.mark_word(each, start / kWordBits, word[each]);
        }
    }
    return marks;
}

}
