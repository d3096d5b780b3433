#include "modules/local_mcp/feishu/capability.h"

#include <fmt/format.h>

namespace kestrin::modules::local_mcp::feishu {

namespace {

constexpr std::string_view kNames[] = { "mail", "tasks", "calendar", "messages" };

Error unknown_variant(std::string_view found)
{
    return Error::from_message(fmt::format("unknown variant `{}`, expected one of `mail`, `tasks`, `calendar`, `messages`", found));
}

}

std::string_view to_string(Capability capability)
{
    return kNames[static_cast<std::size_t>(capability)];
}

std::optional<Capability> parse_capability(std::string_view text)
{
    for (auto capability : kAllCapabilities) {
        if (to_string(capability) == text)
            return capability;
    }
    return std::nullopt;
}

ErrorOr<Capability> capability_from_json(shared::json::Json const& value)
{
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        if (auto capability = parse_capability(text))
            return *capability;
        return unknown_variant(text);
    }
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        if (auto capability = parse_capability(value.begin().key()))
            return *capability;
        return unknown_variant(value.begin().key());
    }
    return Error::from_message("invalid type: expected a capability name (`mail`, `tasks`, `calendar` or `messages`)");
}

std::vector<std::string_view> const& required_scopes(Capability capability)
{
    static std::vector<std::string_view> const scopes[] = {
        { "mail:user_mailbox.message:readonly", "mail:user_mailbox.message.body:read", "mail:user_mailbox.message.subject:read",
            "mail:user_mailbox.message.address:read", "mail:user_mailbox.message:send" },
        { "task:task:read", "task:task:write" },
        { "calendar:calendar:read", "calendar:calendar.event:read", "calendar:calendar.event:create", "calendar:calendar.free_busy:read" },
        { "contact:user:search", "contact:user.base:readonly", "im:chat:read", "im:message", "im:message.send_as_user" },
    };
    return scopes[static_cast<std::size_t>(capability)];
}

}
