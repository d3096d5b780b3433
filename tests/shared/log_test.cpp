#include "shared/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrin::shared;

TEST(Log, lines_carry_their_component_and_debug_lines_reach_a_capture)
{
    std::vector<std::pair<log::Level, std::string>> lines;
    {
        log::CaptureForTesting capture([&](log::Level level, std::string_view line) { lines.emplace_back(level, std::string(line)); });
        log::info("daemon", "started");
        log::debug("store", "cache ignored");
    }
    EXPECT_THAT(lines, testing::ElementsAre(testing::Pair(log::Level::Info, "[daemon] started"),
                           testing::Pair(log::Level::Debug, "[store] cache ignored")));
}
