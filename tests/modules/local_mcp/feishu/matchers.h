#pragma once
// Matchers over results whose error is a FeishuError or a Refusal.

#include "modules/local_mcp/feishu/error.h"

#include <gmock/gmock.h>
#include <optional>
#include <string>

namespace kestrin::modules::local_mcp::feishu::testing {

inline std::string describe(FeishuError const& error)
{
    return error.code + " / " + error.detail.value_or("<no detail>");
}
inline std::string describe(Refusal const& refusal) { return refusal.text; }

MATCHER_P(Holds, matcher, "is a value that matches")
{
    if (!arg.has_value()) {
        *result_listener << "fails with " << describe(arg.error());
        return false;
    }
    return ::testing::ExplainMatchResult(matcher, *arg, result_listener);
}

// A FeishuError with exactly this code and detail (std::nullopt: none).
MATCHER_P2(FailsWith, code, detail, "fails with the code and detail")
{
    if (arg.has_value()) {
        *result_listener << "is a value";
        return false;
    }
    *result_listener << "fails with " << describe(arg.error());
    return arg.error().code == code && arg.error().detail == std::optional<std::string>(detail);
}

// A refusal text.
MATCHER_P(RefusedWith, text, "is refused with the text")
{
    if (arg.has_value()) {
        *result_listener << "is a value";
        return false;
    }
    *result_listener << "is refused with " << arg.error().text;
    return arg.error().text == std::string(text);
}

}
