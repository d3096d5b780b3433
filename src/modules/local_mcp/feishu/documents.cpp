#include "modules/local_mcp/feishu/documents.h"

#include "modules/local_mcp/feishu/arguments.h"
#include "modules/local_mcp/feishu/runner.h"
#include "modules/local_mcp/feishu/settings.h"
#include "shared/text.h"
#include "shared/url.h"

#include <fmt/format.h>

namespace kestrin::modules::local_mcp::feishu {

namespace {

using shared::json::member_or_null;

constexpr std::string_view kSearch = "search_documents";
constexpr std::string_view kRead = "read_document";
constexpr std::size_t kQueryLimit = 200;
constexpr std::size_t kDocumentLimit = 1024;
constexpr std::size_t kMarkdownLimit = 6000;
constexpr std::size_t kTitleLimit = 200;
constexpr std::size_t kSnippetLimit = 300;

bool on_document_domain(std::string_view host)
{
    for (std::string_view domain : { std::string_view(settings::kFeishuDocumentDomain), std::string_view(settings::kLarkDocumentDomain) }) {
        if (host == domain)
            return true;
        if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

bool is_ascii_alphanumeric(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

std::string prefix_of_member(Json const& value, std::string_view key, std::size_t limit)
{
    auto text = shared::json::string_member(value, key);
    if (!text)
        return {};
    return std::string(shared::text::scalar_prefix(*text, limit));
}

}

std::vector<Json> tool_definitions()
{
    Json query {
        { "type", "string" },
        { "minLength", 1 },
        { "maxLength", kQueryLimit },
        { "description", "Keyword to search in Feishu cloud documents (e.g. '项目周报')." },
    };
    Json document {
        { "type", "string" },
        { "minLength", 1 },
        { "maxLength", kDocumentLimit },
        { "description", fmt::format("Feishu docx or wiki URL returned by search_documents (e.g. 'https://xxx.{}/docx/Abc123').", settings::kFeishuDocumentDomain) },
    };
    auto definition = [](std::string_view name, std::string_view description, std::string_view field, Json property) {
        return Json {
            { "name", name },
            { "description", description },
            { "inputSchema", Json {
                { "type", "object" },
                { "required", Json::array({ field }) },
                { "additionalProperties", false },
                { "properties", Json { { field, std::move(property) } } },
            } },
            { "annotations", Json { { "readOnlyHint", true } } },
        };
    };
    return {
        definition(kSearch, "Search Feishu (飞书) cloud documents by keyword. Returns titles, links and snippets. Use read_document to open a result.", "query", std::move(query)),
        definition(kRead, "Read a Feishu (飞书) cloud document as Markdown. Use the docx or wiki link returned by search_documents. Long documents return a preview.", "document", std::move(document)),
    };
}

ErrorOr<std::vector<std::string>, Refusal> build_command_args(std::string_view tool, Json const& arguments)
{
    if (tool != kSearch && tool != kRead)
        return Refusal { "unknown Feishu document tool" };
    bool const search = tool == kSearch;
    std::string_view const field = search ? "query" : "document";
    if (!arguments.is_object())
        return Refusal { "arguments must be a JSON object" };
    // Keys are visited in byte order (the object's own order), so the smallest unexpected key is reported.
    for (auto const& [key, value] : arguments.items()) {
        if (key == field || is_ignored_argument_key(key))
            continue;
        return Refusal { fmt::format("unexpected argument '{}'; allowed fields: {}", shown_key(key), field) };
    }
    auto found = arguments.find(field);
    if (found == arguments.end())
        return Refusal { fmt::format("missing required argument '{}'", field) };
    if (!found->is_string())
        return Refusal { fmt::format("invalid '{}': expected non-empty string", field) };
    auto const text = shared::text::trim(found->get_ref<std::string const&>());
    if (text.empty())
        return Refusal { fmt::format("invalid '{}': cannot be empty", field) };
    auto const limit = search ? kQueryLimit : kDocumentLimit;
    if (shared::text::scalar_count(text) > limit)
        return Refusal { fmt::format("invalid '{}': exceeds max length of {} characters", field, limit) };
    if (search)
        return std::vector<std::string> { "docs", "+search", "--as", "user", "--json", flag_word("query", text), "--page-size=8" };
    auto url = normalize_document_url(text);
    if (!url)
        return Refusal { fmt::format("invalid 'document': expected https://*.{}/docx/... or /wiki/... URL", settings::kFeishuDocumentDomain) };
    return std::vector<std::string> { "docs", "+fetch", "--as", "user", "--json", flag_word("doc", *url), "--doc-format=markdown" };
}

std::optional<std::string> normalize_document_url(std::string_view text)
{
    auto url = shared::url::Url::parse(text);
    if (!url)
        return std::nullopt;
    if (url->scheme() != "https" || !url->host() || url->port() || !url->username().empty() || !url->password().empty())
        return std::nullopt;
    auto const& host = *url->host();
    if (!on_document_domain(host) || url->has_opaque_path())
        return std::nullopt;
    auto const path = url->path();
    auto const segments = shared::text::split(path, '/');
    // "/docx/Abc" splits into "", "docx", "Abc"; a trailing "/" adds an empty fourth part.
    if (segments.size() != 3 || !segments[0].empty() || (segments[1] != "docx" && segments[1] != "wiki") || !is_ascii_alphanumeric(segments[2]))
        return std::nullopt;
    return fmt::format("https://{}{}", host, path);
}

FeishuResult<Json> summarize(std::string_view tool, Json const& printed)
{
    if (member_or_null(printed, "ok") != Json(true))
        return classify_cli_error(printed);
    auto const& data = member_or_null(printed, "data");
    if (tool == kSearch) {
        Json documents = Json::array();
        if (auto const& results = member_or_null(data, "results"); results.is_array()) {
            for (auto const& result : results) {
                if (auto entry = document_entry(result))
                    documents.push_back(std::move(*entry));
            }
        }
        return Json { { "documents", std::move(documents) }, { "hasMore", member_or_null(data, "has_more") == Json(true) } };
    }
    auto const& content = member_or_null(member_or_null(data, "document"), "content");
    if (!content.is_string())
        return FeishuError::bare(codes::kCliFailed);
    auto const& markdown = content.get_ref<std::string const&>();
    auto const kept = shared::text::scalar_prefix(markdown, kMarkdownLimit);
    return Json { { "markdown", std::string(kept) }, { "truncated", kept.size() < markdown.size() } };
}

std::optional<Json> document_entry(Json const& result)
{
    auto const& link = member_or_null(member_or_null(result, "result_meta"), "url");
    if (!link.is_string())
        return std::nullopt;
    auto url = normalize_document_url(link.get_ref<std::string const&>());
    if (!url)
        return std::nullopt;
    return Json {
        { "url", std::move(*url) },
        { "title", prefix_of_member(result, "title_highlighted", kTitleLimit) },
        { "snippet", prefix_of_member(result, "summary_highlighted", kSnippetLimit) },
    };
}

}
