#pragma once
// The Feishu workspace areas a connection may switch on, in their fixed order, with their JSON forms.

#include "shared/error.h"
#include "shared/json.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::feishu {

enum class Capability { Mail, Tasks, Calendar, Messages };

inline constexpr std::array kAllCapabilities { Capability::Mail, Capability::Tasks, Capability::Calendar, Capability::Messages };

// "mail", "tasks", "calendar", "messages".
std::string_view to_string(Capability);
std::optional<Capability> parse_capability(std::string_view);
// The string form, or the one-member object form whose key is the name and whose value is null ({"mail": null}).
// Anything else fails with a text that lists the four names.
ErrorOr<Capability> capability_from_json(shared::json::Json const&);

// The permission scopes that must all be granted before a capability counts as granted.
std::vector<std::string_view> const& required_scopes(Capability);

}
