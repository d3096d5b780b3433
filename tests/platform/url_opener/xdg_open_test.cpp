#include "platform/url_opener/xdg_open.h"

#include "support/test_support.h"

#include <chrono>
#include <fstream>
#include <unistd.h>

namespace kestrin::platform::url_opener {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;

using kestrin::testing::eventually;

// Children of this process that have ended but were not reaped.
int zombie_children()
{
    int zombies = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (name) state ppid ..."; the name may hold blanks, so read after its closing parenthesis.
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state == 'Z' && parent == ::getpid())
            ++zombies;
    }
    return zombies;
}

TEST(XdgOpen, hands_the_url_over_without_waiting_and_reaps_the_helper)
{
    kestrin::testing::TempDir directory;
    auto const script = kestrin::testing::write_file(directory / "xdg-open",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$#\" \"$@\" > \"" + (directory / "arguments.tmp").string() + "\"\n"
        "mv \"" + (directory / "arguments.tmp").string() + "\" \"" + (directory / "arguments").string() + "\"\n"
        "i=0\n"
        "while [ ! -e \"" + (directory / "release").string() + "\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "touch \"" + (directory / "done").string() + "\"\n",
        0755);
    XdgOpenUrlOpener opener(script.string());

    for (auto const* url : { "https://example.com/a?b=c d", "http://example.com/" }) {
        std::filesystem::remove(directory / "arguments");
        std::filesystem::remove(directory / "release");
        std::filesystem::remove(directory / "done");
        ASSERT_THAT(opener.open(url), IsOk());
        // The helper is still held back by the missing release file, so open() cannot have waited for it.
        EXPECT_FALSE(std::filesystem::exists(directory / "done"));
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(directory / "arguments"); }));
        EXPECT_EQ(kestrin::testing::read_file(directory / "arguments"), "1\n" + std::string(url) + "\n");
        kestrin::testing::write_file(directory / "release", "");
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(directory / "done"); }));
    }
    EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

TEST(XdgOpen, a_missing_helper_fails_with_the_system_error)
{
    XdgOpenUrlOpener opener("/nonexistent/xdg-open");
    EXPECT_THAT(opener.open("https://example.com/"), ErrorMessage(std::string("No such file or directory")));
}

}
}
