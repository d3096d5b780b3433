#pragma once
// Builds the music application's key-value store files for tests: records of length-prefixed keys and values
// behind the used length, and binary property lists made by Python's plistlib.

#include "shared/spawn.h"
#include "support/test_command.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace kestrin::modules::local_mcp::netease {

// The bytes of a binary property list that Python builds from `expression` (plistlib and UID in scope).
inline std::string binary_plist(std::string const& expression)
{
    auto command = kestrin::testing::test_command({ "/usr/bin/python3", "-c",
        "import plistlib, sys\nfrom plistlib import UID\nsys.stdout.buffer.write(plistlib.dumps(" + expression + ", fmt=plistlib.FMT_BINARY))" });
    auto output = shared::process::run(command);
    EXPECT_TRUE(output.has_value() && output->success()) << (output ? output->stderr_bytes : output.error().message);
    return output ? output->stdout_bytes : std::string {};
}

inline std::string varint(std::uint64_t value)
{
    std::string bytes;
    do {
        unsigned char byte = value & 0x7F;
        value >>= 7;
        if (value)
            byte |= 0x80;
        bytes.push_back(static_cast<char>(byte));
    } while (value);
    return bytes;
}

inline std::string record(std::string_view key, std::string_view value)
{
    return varint(key.size()) + std::string(key) + varint(value.size()) + std::string(value);
}

// A store: the used length (records plus the 4 bytes after it), 4 unread bytes, the records.
inline std::string store(std::string const& records)
{
    std::uint32_t used = static_cast<std::uint32_t>(records.size() + 4);
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>((used >> shift) & 0xFF));
    bytes += std::string("\xAA\xBB\xCC\xDD", 4);
    return bytes + records;
}

}
