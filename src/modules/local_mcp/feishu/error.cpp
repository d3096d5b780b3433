#include "modules/local_mcp/feishu/error.h"

#include "modules/local_mcp/feishu/sanitize.h"

namespace kestrin::modules::local_mcp::feishu {

FeishuError FeishuError::bare(std::string_view code)
{
    return FeishuError { std::string(code), std::nullopt };
}

FeishuError FeishuError::with_detail(std::string_view code, std::string_view text)
{
    return FeishuError { std::string(code), sanitize_detail(text) };
}

FeishuError FeishuError::refused(Refusal const& refusal)
{
    return with_detail(codes::kInvalidArguments, refusal.text);
}

}
