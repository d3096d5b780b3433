#include "modules/local_mcp/netease/web_api.h"

#include "shared/http.h"

namespace kestrin::modules::local_mcp::netease {

namespace {

void append_form_component(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
}

}

std::string form_encode(QueryPairs const& pairs)
{
    std::string out;
    for (auto const& [name, value] : pairs) {
        if (!out.empty())
            out.push_back('&');
        append_form_component(out, name);
        out.push_back('=');
        append_form_component(out, value);
    }
    return out;
}

ErrorOr<shared::json::Json> get_json(Context const& context, std::string_view path, QueryPairs const& query, std::uint64_t max_body_bytes)
{
    shared::http::ClientOptions options;
    options.timeout = context.timing.request_timeout;
    options.redirects.mode = shared::http::RedirectMode::None;
    auto client = TRY(shared::http::Client::build(std::move(options)));

    shared::http::Request request;
    request.url = context.api_base + std::string(path) + "?" + form_encode(query);
    request.headers.push_back({ "referer", context.api_base + "/" });
    auto response = TRY(client.fetch(request, max_body_bytes));
    if (response.status < 200 || response.status > 299)
        return Error::from_message("unexpected status");
    if (response.body_over_limit)
        return Error::from_message("body too large");
    return shared::json::parse(response.body);
}

bool reports_success(shared::json::Json const& answer)
{
    auto const* code = shared::json::find_member(answer, "code");
    return code && code->is_number_integer() && code->get<std::int64_t>() == 200;
}

}
