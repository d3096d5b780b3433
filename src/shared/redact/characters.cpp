#include "shared/redact/characters.h"

#include "shared/text.h"

#include <algorithm>
#include <array>

namespace kestrin::shared::redact::value_ends {

std::size_t backslashes_before(std::string_view text, std::size_t index)
{
    auto const last = text.substr(0, index).find_last_not_of('\\');
    return last == std::string_view::npos ? index : index - last - 1;
}

namespace {

// Full-width punctuation and CJK brackets never stand inside a token or a URL, so even the forms whose ASCII ones
// do (: . ! ?) end a value, and Chinese text after it stays readable.
constexpr std::u32string_view kWideValueEnds = U"\uFF0C\uFF1B\uFF1A\u3002\u3001\uFF01\uFF1F\uFF06\uFF02\uFF07\uFF08"
                                               U"\uFF09\u300C\u300D\u300E\u300F\u3010\u3011\u300A\u300B\u3008\u3009";

struct ScalarRange {
    char32_t first;
    char32_t last;
};

constexpr auto kCjkLetters = std::to_array<ScalarRange>({
    { 0x1100, 0x11FF },
    { 0x3005, 0x3007 },
    { 0x3021, 0x3029 },
    { 0x3038, 0x303B },
    { 0x3040, 0x30FF },
    { 0x3130, 0x318F },
    { 0x31F0, 0x31FF },
    { 0x3400, 0x4DBF },
    { 0x4E00, 0x9FFF },
    { 0xA960, 0xA97F },
    { 0xAC00, 0xD7FF },
    { 0xF900, 0xFAFF },
    { 0xFF66, 0xFFDC },
    { 0x1B000, 0x1B16F },
    { 0x20000, 0x3FFFF },
});

}

bool ends_value(std::string_view rest)
{
    auto const lead = static_cast<unsigned char>(rest.front());
    if (lead < 0x80)
        return ends_value(rest.front());
    if (lead < 0xC0)
        return false;
    return is_wide_value_end(first_scalar(rest).value);
}

bool is_wide_value_end(char32_t scalar)
{
    return kWideValueEnds.contains(scalar) || text::is_white_space(scalar);
}

bool is_cjk_letter(char32_t scalar)
{
    return std::ranges::any_of(
        kCjkLetters, [&](ScalarRange range) { return scalar >= range.first && scalar <= range.last; });
}

}
