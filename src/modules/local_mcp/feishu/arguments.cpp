#include "modules/local_mcp/feishu/arguments.h"

#include <fmt/format.h>

namespace kestrin::modules::local_mcp::feishu {

bool is_ignored_argument_key(std::string_view key)
{
    return key == "bot_id" || key == "product_id" || key == "client_ext_info";
}

std::string shown_key(std::string_view key)
{
    std::string shown;
    for (char c : key) {
        bool const kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (kept && shown.size() < 40)
            shown.push_back(c);
    }
    return shown.empty() ? std::string("<invalid>") : shown;
}

std::optional<Refusal> plain_text_refusal(std::string_view argument, std::string_view value)
{
    if (!value.starts_with('@') && value != "-" && value.find("![") == std::string_view::npos)
        return std::nullopt;
    return Refusal { fmt::format("invalid '{}': plain text cannot start with '@', equal '-', or contain '!['", argument) };
}

}
