#pragma once
// The error of every Feishu operation: a fixed code beginning "feishu_" and an optional detail that has passed
// `sanitize_detail`, so no token, open id or home path of an outside report reaches a result or a log.

#include "shared/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::local_mcp::feishu {

struct FeishuError {
    std::string code;
    std::optional<std::string> detail;

    // An error without detail.
    static FeishuError bare(std::string code);
    // The detail is `sanitize_detail` of the text; none when that leaves nothing.
    static FeishuError with_detail(std::string code, std::string_view text);

    bool operator==(FeishuError const&) const = default;
};

template<typename T>
using FeishuResult = ErrorOr<T, FeishuError>;

}
