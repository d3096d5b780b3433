#pragma once
// UUID version 4 identifiers.

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::shared::ids {

// A random UUID version 4, lower-case hyphenated ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string uuid_v4();
// The same, as 32 lower-case hexadecimal digits.
std::string uuid_v4_simple();

// Accepts the hyphenated, 32-hex, braced and urn:uuid: forms in any case; returns the lower-case hyphenated form.
std::optional<std::string> parse_uuid(std::string_view);
// The 16 bytes of a UUID in any form parse_uuid accepts, in UUID byte order; nothing when it is not one.
std::optional<std::string> uuid_bytes(std::string_view);

}
