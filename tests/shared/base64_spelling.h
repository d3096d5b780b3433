#pragma once
// Base64 as writers spell it, for the known-secret tests.

#include "shared/crypto.h"

#include <string>
#include <string_view>

namespace kestrin::shared::redact::testing {

// `bytes` in base64, in the standard or the URL-safe alphabet, padded or not.
inline std::string base64_spelling(std::string_view bytes, bool url_safe, bool padded)
{
    auto text = url_safe ? crypto::base64url_encode(bytes) : crypto::base64_encode(bytes);
    while (text.ends_with('='))
        text.pop_back();
    if (padded)
        text.append((4 - text.size() % 4) % 4, '=');
    return text;
}

}
