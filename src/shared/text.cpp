#include "shared/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace kestrin::shared::text {

namespace {

// Decodes one UTF-8 sequence at `text[index]`; returns its length, or 0 when it is not valid there.
// `code_point` receives the value. Overlong forms, surrogates and values above U+10FFFF are invalid.
std::size_t decode_one(std::string_view text, std::size_t index, char32_t& code_point)
{
    auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
    std::uint8_t lead = byte(index);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code_point = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code_point = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code_point = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (index + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        std::uint8_t continuation = byte(index + i);
        if ((continuation & 0xC0) != 0x80)
            return 0;
        code_point = (code_point << 6) | (continuation & 0x3F);
    }
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
        return 0;
    return length;
}

// How many bytes starting at `index` form the longest prefix of a valid sequence (at least 1).
// Each such maximal prefix becomes one U+FFFD, as the Unicode standard recommends.
std::size_t invalid_run_length(std::string_view text, std::size_t index)
{
    auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
    std::uint8_t lead = byte(index);
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else
        return 1;
    std::size_t consumed = 1;
    for (std::size_t i = 1; i < length && index + i < text.size(); ++i) {
        std::uint8_t continuation = byte(index + i);
        if (continuation < low || continuation > high)
            break;
        low = 0x80;
        high = 0xBF;
        ++consumed;
    }
    return consumed;
}

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

}

std::string_view trim(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t code_point = 0;
        std::size_t length = decode_one(text, begin, code_point);
        if (length == 0 || !is_white_space(code_point))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        char32_t code_point = 0;
        std::size_t length = decode_one(text, start, code_point);
        if (length != end - start || !is_white_space(code_point))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<std::string> trimmed_or_none(std::string_view text)
{
    auto trimmed = trim(text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::string ascii_lower(std::string_view text)
{
    std::string result(text);
    for (auto& c : result) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

std::string unicode_lower(std::string_view text)
{
    auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    source.toLower(icu::Locale::getRoot());
    std::string result;
    source.toUTF8String(result);
    return result;
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t index = 0; index < text.size();) {
        char32_t code_point = 0;
        std::size_t length = decode_one(text, index, code_point);
        if (length == 0)
            return false;
        index += length;
    }
    return true;
}

std::string decode_lossy_utf8(std::string_view bytes)
{
    if (is_valid_utf8(bytes))
        return std::string(bytes);
    std::string result;
    result.reserve(bytes.size() + 8);
    for (std::size_t index = 0; index < bytes.size();) {
        char32_t code_point = 0;
        std::size_t length = decode_one(bytes, index, code_point);
        if (length > 0) {
            result.append(bytes.substr(index, length));
            index += length;
            continue;
        }
        result.append("\xEF\xBF\xBD");
        index += invalid_run_length(bytes, index);
    }
    return result;
}

}
