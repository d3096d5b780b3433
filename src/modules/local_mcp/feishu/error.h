#pragma once
// The error vocabulary of the Feishu provider. Every failure is a `FeishuError`: one of the codes below and an
// optional detail that has passed `sanitize_detail`, so no token, open id or home path of an outside report
// reaches a result or a log. A check of a call's arguments refuses with a `Refusal` naming the argument, which
// becomes the detail of "feishu_invalid_arguments" where the call fails; the page's commands show the code alone.

#include "shared/error.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::modules::local_mcp::feishu {

namespace codes {
inline constexpr std::string_view kAuthRequired = "feishu_auth_required";
inline constexpr std::string_view kPermissionDenied = "feishu_permission_denied";
inline constexpr std::string_view kCliMissing = "feishu_cli_missing";
inline constexpr std::string_view kCliFailed = "feishu_cli_failed";
inline constexpr std::string_view kCliTimeout = "feishu_cli_timeout";
inline constexpr std::string_view kOutputTooLarge = "feishu_output_too_large";
inline constexpr std::string_view kInvalidArguments = "feishu_invalid_arguments";
inline constexpr std::string_view kRecipientUnavailable = "feishu_recipient_unavailable";
inline constexpr std::string_view kApprovalExpired = "feishu_approval_expired";
inline constexpr std::string_view kApprovalUnavailable = "feishu_approval_unavailable";
inline constexpr std::string_view kPreviousApprovalPending = "feishu_previous_approval_pending";
}

// The text that refuses a call's arguments, as written (e.g. "missing required argument 'query'").
struct Refusal {
    std::string text;

    bool operator==(Refusal const&) const = default;
};

struct FeishuError {
    std::string code;
    std::optional<std::string> detail;

    // An error without detail.
    static FeishuError bare(std::string_view code);
    // The detail is `sanitize_detail` of the text; none when that leaves nothing.
    static FeishuError with_detail(std::string_view code, std::string_view text);
    // "feishu_invalid_arguments" with the refusal's text as the detail.
    static FeishuError refused(Refusal const&);

    bool operator==(FeishuError const&) const = default;
};

template<typename T>
using FeishuResult = ErrorOr<T, FeishuError>;

}
