#include "modules/local_mcp/feishu/error.h"

#include "modules/local_mcp/feishu/sanitize.h"

namespace kestrin::modules::local_mcp::feishu {

FeishuError FeishuError::bare(std::string code)
{
    return FeishuError { std::move(code), std::nullopt };
}

FeishuError FeishuError::with_detail(std::string code, std::string_view text)
{
    return FeishuError { std::move(code), sanitize_detail(text) };
}

}
