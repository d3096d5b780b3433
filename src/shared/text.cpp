#include "shared/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <unicode/ustring.h>
#include <vector>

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

bool is_blank(std::string_view text)
{
    return trim(text).empty();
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

std::optional<std::size_t> first_invalid_utf8(std::string_view text)
{
    for (std::size_t index = 0; index < text.size();) {
        char32_t code_point = 0;
        std::size_t length = decode_one(text, index, code_point);
        if (length > 0) {
            index += length;
            continue;
        }
        auto const lead = static_cast<std::uint8_t>(text[index]);
        bool const can_lead = lead >= 0xC2 && lead <= 0xF4;
        if (can_lead && index + invalid_run_length(text, index) == text.size())
            return std::nullopt;
        return index;
    }
    return std::nullopt;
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


namespace {
// The length of the scalar at `index`: a valid sequence, or the invalid run that stands for one U+FFFD.
std::size_t scalar_length(std::string_view text, std::size_t index, char32_t& scalar)
{
    std::size_t length = decode_one(text, index, scalar);
    if (length > 0)
        return length;
    scalar = 0xFFFD;
    return invalid_run_length(text, index);
}
}

std::u32string to_scalars(std::string_view text)
{
    std::u32string result;
    result.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        char32_t scalar = 0;
        index += scalar_length(text, index, scalar);
        result.push_back(scalar);
    }
    return result;
}

void append_utf8(std::string& out, char32_t scalar)
{
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF))
        scalar = 0xFFFD;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

std::string to_utf8(std::u32string_view scalars)
{
    std::string result;
    result.reserve(scalars.size());
    for (char32_t scalar : scalars)
        append_utf8(result, scalar);
    return result;
}

std::size_t scalar_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t index = 0; index < text.size(); ++count) {
        char32_t scalar = 0;
        index += scalar_length(text, index, scalar);
    }
    return count;
}

std::string_view scalar_prefix(std::string_view text, std::size_t count)
{
    std::size_t index = 0;
    for (std::size_t taken = 0; taken < count && index < text.size(); ++taken) {
        char32_t scalar = 0;
        index += scalar_length(text, index, scalar);
    }
    return text.substr(0, index);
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

std::string remove_control_characters(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t index = 0; index < text.size();) {
        char32_t scalar = 0;
        auto const length = scalar_length(text, index, scalar);
        if (!(scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F)))
            result.append(text.substr(index, length));
        index += length;
    }
    return result;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}
