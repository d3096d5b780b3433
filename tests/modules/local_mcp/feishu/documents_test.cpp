// The document tools: definitions, arguments, document links and the shaping of answers.

#include "modules/local_mcp/feishu/documents.h"

#include "matchers.h"
#include "support/test_support.h"

namespace kestrin::modules::local_mcp::feishu {
namespace {

using testing::Holds;
using ::testing::ElementsAre;

std::string repeated(std::string_view piece, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

TEST(DocumentTools, definitions_are_written_with_sorted_keys_and_the_texts_as_given)
{
    auto definitions = tool_definitions();
    ASSERT_EQ(definitions.size(), 2u);
    EXPECT_EQ(shared::json::dump_compact(definitions[0]),
        R"({"annotations":{"readOnlyHint":true},"description":"Search Feishu (飞书) cloud documents by keyword. Returns titles, links and snippets. Use read_document to open a result.","inputSchema":{"additionalProperties":false,"properties":{"query":{"description":"Keyword to search in Feishu cloud documents (e.g. '项目周报').","maxLength":200,"minLength":1,"type":"string"}},"required":["query"],"type":"object"},"name":"search_documents"})");
    EXPECT_EQ(shared::json::dump_compact(definitions[1]),
        R"({"annotations":{"readOnlyHint":true},"description":"Read a Feishu (飞书) cloud document as Markdown. Use the docx or wiki link returned by search_documents. Long documents return a preview.","inputSchema":{"additionalProperties":false,"properties":{"document":{"description":"Feishu docx or wiki URL returned by search_documents (e.g. 'https://xxx.feishu.cn/docx/Abc123').","maxLength":1024,"minLength":1,"type":"string"}},"required":["document"],"type":"object"},"name":"read_document"})");
}

TEST(DocumentTools, arguments_become_command_words)
{
    struct Case {
        std::string name;
        std::string tool;
        Json arguments;
        std::variant<std::vector<std::string>, std::string> expected;
    };
    std::string const chinese_200 = repeated("周", 200);
    Case const cases[] = {
        { "the example", "search_documents", { { "query", "项目周报" }, { "bot_id", 7 } },
            std::vector<std::string> { "docs", "+search", "--as", "user", "--json", "--query=项目周报", "--page-size=8" } },
        { "the query is trimmed and kept whole", "search_documents", { { "query", "  周报 a b\u3000" } },
            std::vector<std::string> { "docs", "+search", "--as", "user", "--json", "--query=周报 a b", "--page-size=8" } },
        { "200 Chinese characters", "search_documents", { { "query", chinese_200 } },
            std::vector<std::string> { "docs", "+search", "--as", "user", "--json", "--query=" + chinese_200, "--page-size=8" } },
        { "201 Chinese characters", "search_documents", { { "query", chinese_200 + "周" } }, "invalid 'query': exceeds max length of 200 characters" },
        { "an unexpected key", "search_documents", { { "query", "x" }, { "page", 2 } }, "unexpected argument 'page'; allowed fields: query" },
        { "the smallest unexpected key is named", "search_documents", { { "query", "x" }, { "zz", 1 }, { "aa", 1 } },
            "unexpected argument 'aa'; allowed fields: query" },
        { "a Chinese key", "search_documents", { { "query", "x" }, { "页码", 1 } }, "unexpected argument '<invalid>'; allowed fields: query" },
        { "a key is shown cut and cleaned", "search_documents", { { "query", "x" }, { "a.b" + std::string(50, 'k'), 1 } },
            "unexpected argument 'ab" + std::string(38, 'k') + "'; allowed fields: query" },
        { "the skipped keys", "read_document",
            { { "document", "https://a.feishu.cn/docx/X1" }, { "bot_id", 1 }, { "product_id", 2 }, { "client_ext_info", {} } },
            std::vector<std::string> { "docs", "+fetch", "--as", "user", "--json", "--doc=https://a.feishu.cn/docx/X1", "--doc-format=markdown" } },
        { "missing", "search_documents", Json::object(), "missing required argument 'query'" },
        { "null", "search_documents", { { "query", nullptr } }, "invalid 'query': expected non-empty string" },
        { "blanks", "search_documents", { { "query", " \t " } }, "invalid 'query': cannot be empty" },
        { "not an object", "search_documents", Json::array(), "arguments must be a JSON object" },
        { "an unknown tool", "search_email", { { "query", "x" } }, "unknown Feishu document tool" },
        { "a refused link", "read_document", { { "document", "http://a.feishu.cn/docx/X1" } },
            "invalid 'document': expected https://*.feishu.cn/docx/... or /wiki/... URL" },
        { "a link over 1024 characters", "read_document", { { "document", "https://a.feishu.cn/docx/" + std::string(1000, 'a') } },
            "invalid 'document': exceeds max length of 1024 characters" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto words = build_command_args(test.tool, test.arguments);
        if (auto const* expected = std::get_if<std::vector<std::string>>(&test.expected)) {
            EXPECT_THAT(words, Holds(*expected));
        } else {
            ASSERT_FALSE(words.has_value());
            EXPECT_EQ(words.error().text, std::get<std::string>(test.expected));
        }
    }
}

TEST(DocumentTools, only_document_links_on_the_document_domains_pass)
{
    struct Case {
        std::string link;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "https://team.sub.feishu.cn/wiki/AbC123?from=search#part", "https://team.sub.feishu.cn/wiki/AbC123" },
        { "https://feishu.cn/docx/Abc", "https://feishu.cn/docx/Abc" },
        { "https://x.larksuite.com:443/docx/Abc", "https://x.larksuite.com/docx/Abc" },
        { "https://X.FEISHU.CN/docx/Abc", "https://x.feishu.cn/docx/Abc" },
        { "https://team.sub.feishu.cn/wiki/AbC123/", std::nullopt },
        { "http://x.feishu.cn/docx/Abc", std::nullopt },
        { "https://x.feishu.cn:8443/docx/Abc", std::nullopt },
        { "https://me@x.feishu.cn/docx/Abc", std::nullopt },
        { "https://me:pw@x.feishu.cn/docx/Abc", std::nullopt },
        { "https://x.feishu.cn/docx/abc-def", std::nullopt },
        { "https://x.feishu.cn/docs/abc", std::nullopt },
        { "https://x.feishu.cn/DOCX/abc", std::nullopt },
        { "https://x.feishu.cn/docx/", std::nullopt },
        { "https://x.feishu.cn/docx/a/b", std::nullopt },
        { "https://x.feishu.cn.evil.example/docx/Abc", std::nullopt },
        { "https://xfeishu.cn/docx/Abc", std::nullopt },
        { "not a link", std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.link);
        EXPECT_EQ(normalize_document_url(test.link), test.expected);
    }
}

TEST(DocumentTools, search_answers_keep_document_links_only)
{
    Json printed { { "ok", true }, { "data", { { "has_more", true }, { "results", {
        { { "result_meta", { { "url", "https://a.feishu.cn/docx/One?x=1" } } }, { "title_highlighted", repeated("题", 250) }, { "summary_highlighted", repeated("s", 400) } },
        { { "result_meta", { { "url", "https://example.com/docx/Two" } } }, { "title_highlighted", "elsewhere" } },
        { { "result_meta", { { "url", 5 } } } },
        "not an object",
        { { "result_meta", { { "url", "https://b.larksuite.com/wiki/Three" } } }, { "title_highlighted", 3 } },
    } } } } };
    auto answer = summarize("search_documents", printed);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (Json { { "hasMore", true }, { "documents", {
        { { "url", "https://a.feishu.cn/docx/One" }, { "title", repeated("题", 200) }, { "snippet", repeated("s", 300) } },
        { { "url", "https://b.larksuite.com/wiki/Three" }, { "title", "" }, { "snippet", "" } },
    } } }));
    EXPECT_THAT(summarize("search_documents", Json { { "ok", true } }), Holds(Json { { "documents", Json::array() }, { "hasMore", false } }));
    EXPECT_THAT(summarize("search_documents", Json { { "ok", true }, { "data", { { "has_more", "true" }, { "results", "x" } } } }),
        Holds(Json { { "documents", Json::array() }, { "hasMore", false } }));
}

TEST(DocumentTools, read_answers_are_cut_at_6000_characters)
{
    auto read = [](Json content) { return summarize("read_document", Json { { "ok", true }, { "data", { { "document", { { "content", std::move(content) } } } } } }); };
    EXPECT_THAT(read(repeated("文", 6000)), Holds(Json { { "markdown", repeated("文", 6000) }, { "truncated", false } }));
    EXPECT_THAT(read(repeated("文", 6001)), Holds(Json { { "markdown", repeated("文", 6000) }, { "truncated", true } }));
    auto no_content = summarize("read_document", Json { { "ok", true }, { "data", { { "document", Json::object() } } } });
    ASSERT_FALSE(no_content.has_value());
    EXPECT_EQ(no_content.error(), FeishuError::bare("feishu_cli_failed"));
    auto no_ok = summarize("read_document", Json { { "data", { { "document", { { "content", "x" } } } } } });
    ASSERT_FALSE(no_ok.has_value());
    EXPECT_EQ(no_ok.error(), FeishuError::bare("feishu_cli_failed"));
    auto auth = summarize("search_documents", Json { { "ok", false }, { "error", { { "type", "auth" } } } });
    ASSERT_FALSE(auth.has_value());
    EXPECT_EQ(auth.error().code, "feishu_auth_required");
}

}
}
