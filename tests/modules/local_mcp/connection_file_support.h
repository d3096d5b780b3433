#pragma once
// What the tests of the hub's commands share about the connection file and the records in it.

#include "shared/json.h"
#include "support/test_support.h"

#include <cctype>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace kestrin::modules::local_mcp::testing {

// What tells a rewritten file from an untouched one.
struct FileIdentity {
    ino_t inode { 0 };
    timespec modified {};
    std::string contents;
    bool operator==(FileIdentity const& other) const
    {
        return inode == other.inode && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
            && contents == other.contents;
    }
};

inline FileIdentity identity_of(std::filesystem::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return { info.st_ino, info.st_mtim, kestrin::testing::read_file(path) };
}

// A tool definition as a server lists it.
inline shared::json::Json tool(std::string name)
{
    return shared::json::Json { { "name", std::move(name) }, { "inputSchema", { { "type", "object" } } } };
}

// The UUID in upper case and braces: the commands take any form.
inline std::string braced_upper(std::string const& id)
{
    std::string text = "{";
    for (char c : id)
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text + "}";
}

}
