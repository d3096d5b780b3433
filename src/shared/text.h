#pragma once
// Text helpers: Unicode-aware trimming, ASCII lower-casing and lossy UTF-8 decoding.

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::shared::text {

// Removes leading and trailing code points with the Unicode White_Space property. Invalid UTF-8 is kept as is.
std::string_view trim(std::string_view);

// The trimmed text, or nothing when nothing is left.
std::optional<std::string> trimmed_or_none(std::string_view);

// Lower-cases A-Z only; every other byte is unchanged.
std::string ascii_lower(std::string_view);

// Full Unicode lower-casing in ICU's root locale; invalid UTF-8 is decoded lossily first.
std::string unicode_lower(std::string_view);

bool is_valid_utf8(std::string_view);

// The bytes as text: valid UTF-8 unchanged, each maximal invalid sequence replaced by U+FFFD.
std::string decode_lossy_utf8(std::string_view bytes);

}
