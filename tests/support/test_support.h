#pragma once
// Helpers for every test: matchers over ErrorOr and a scratch directory removed at the end of the test.

#include "shared/error.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// Skips the running test when there is no X display to open a window on: window tests report skipped (exit
// 77 when every case skips) instead of failing outside Xvfb.
#define KESTRIN_SKIP_WITHOUT_DISPLAY()                                           \
    do {                                                                         \
        if (!std::getenv("DISPLAY"))                                             \
            GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";        \
    } while (false)

namespace kestrin::testing {

MATCHER(IsOk, "is a value")
{
    if (arg.has_value())
        return true;
    *result_listener << "error " << arg.error().code << ": " << arg.error().message;
    return false;
}

MATCHER_P(IsOkAndHolds, matcher, "is a value that matches")
{
    if (!arg.has_value()) {
        *result_listener << "error " << arg.error().code << ": " << arg.error().message;
        return false;
    }
    return ::testing::ExplainMatchResult(matcher, *arg, result_listener);
}

// The error's message matches `message_matcher`.
MATCHER_P(ErrorMessage, message_matcher, "is an error whose message matches")
{
    if (arg.has_value()) {
        *result_listener << "is a value";
        return false;
    }
    return ::testing::ExplainMatchResult(message_matcher, arg.error().message, result_listener);
}

MATCHER_P2(ErrorIs, code, message_matcher, "is an error with the code and message")
{
    if (arg.has_value()) {
        *result_listener << "is a value";
        return false;
    }
    if (arg.error().code != code) {
        *result_listener << "code is " << arg.error().code << " (" << arg.error().message << ")";
        return false;
    }
    return ::testing::ExplainMatchResult(message_matcher, arg.error().message, result_listener);
}

// A fresh directory below the build tree, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    std::filesystem::path operator/(std::filesystem::path const& relative) const { return m_path / relative; }

private:
    std::filesystem::path m_path;
};

// Writes `contents` to `path` (creating parents) and returns the path.
std::filesystem::path write_file(std::filesystem::path const& path, std::string const& contents, int mode = 0644);
std::string read_file(std::filesystem::path const& path);

// Whether `condition` holds within `limit`, asked every 10 ms. The one way a test waits for what another thread or
// process does: the deadline is generous because a loaded machine may take seconds for what usually takes
// milliseconds, and a test that passes returns as soon as the condition holds.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The descriptors above 2 that process `pid` holds, each with what it points at ("socket:[123]", a path, ...).
std::map<int, std::string> descriptors_above_2(pid_t pid);
// The local port of every TCP socket of this network namespace (IPv4 and IPv6), by the socket's inode.
std::map<std::uint64_t, std::uint16_t> tcp_sockets_by_inode();
// What each of `descriptors` is, made readable: a TCP socket becomes "TCP socket on port N", others stay as they are.
std::vector<std::string> describe_descriptors(std::map<int, std::string> const& descriptors);

// The fixture directory tests/fixtures.
std::filesystem::path fixtures_dir();

// The folder of the running test executable in the build tree (what KESTRIN_TEST_BINARY_DIR names). Found at
// run time, so no object holds the build directory's name and ccache serves a new build directory.
std::filesystem::path test_binary_dir();

}
