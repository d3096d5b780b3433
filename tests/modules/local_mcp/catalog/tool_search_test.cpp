// Routing of the catalogue and the tool search.

#include "modules/local_mcp/catalog/tool_search.h"

#include "shared/text.h"
#include "support/test_support.h"

#include <fmt/format.h>

namespace kestrin::modules::local_mcp::catalog::tool_search {
namespace {

using shared::json::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Each;
using ::testing::Gt;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The two meta tools for 3 unpinned tools of the services "A, B", as the wire carries them.
constexpr char kMetaGolden[] = R"golden([{"description":"搜索电脑上另外 3 个未直接列出的本地工具（服务：A, B）。当用户提到的电脑服务或功能不在当前工具列表中时，必须先调用此工具搜索，拿到结果后立即调用 desktop_mcp_invoke_tool 执行，不要直接说没有工具。Search 3 additional local desktop MCP tools (A, B) and immediately call desktop_mcp_invoke_tool.","inputSchema":{"properties":{"limit":{"description":"最多返回的工具数量（1-8，默认 5）。Maximum matching tools (1-8, default 5).","maximum":8,"minimum":1,"type":"integer"},"query":{"description":"中文或英文关键词、服务名或用户意图（传 '*' 浏览工具）。Search keywords, service name, or intent.","type":"string"}},"required":["query"],"type":"object"},"name":"desktop_mcp_search_tools"},{"description":"执行通过 desktop_mcp_search_tools 查找到的本地电脑工具，传入精确 tool_name 与可选 arguments。Invoke an enabled local desktop MCP tool returned by desktop_mcp_search_tools.","inputSchema":{"properties":{"arguments":{"description":"可选的目标工具 JSON 参数对象。Optional JSON object of arguments for the target tool.","type":"object"},"tool_name":{"description":"desktop_mcp_search_tools 返回的精确 tool_name。Exact tool_name returned by desktop_mcp_search_tools.","type":"string"}},"required":["tool_name"],"type":"object"},"name":"desktop_mcp_invoke_tool"}])golden";

IndexedTool entry(std::size_t position, std::string connection, std::string tool, int priority = 2, std::size_t rank = 0)
{
    IndexedTool result;
    result.alias = "desktop_mcp_" + catalog::slug(connection) + "_" + tool;
    result.connection_name = std::move(connection);
    result.tool_name = std::move(tool);
    result.input_schema = Json { { "type", "object" }, { "properties", Json::object() } };
    result.definition = Json { { "name", result.alias }, { "description", "" }, { "inputSchema", Json::object() } };
    result.pin_priority = priority;
    result.connection_rank = rank;
    result.catalog_position = position;
    return result;
}

// Pads the definition's description so that its compact form is exactly `bytes` long.
IndexedTool sized(IndexedTool tool, std::size_t bytes)
{
    tool.definition["description"] = "";
    auto const base = shared::json::dump_compact(tool.definition).size();
    tool.definition["description"] = std::string(bytes - base, 'x');
    return tool;
}

std::vector<std::string> names(std::vector<Json> const& tools)
{
    std::vector<std::string> result;
    for (auto const& tool : tools)
        result.push_back(tool["name"].get<std::string>());
    return result;
}

TEST(Routing, an_empty_index_is_direct)
{
    auto routed = build_routed_catalog({});
    EXPECT_FALSE(routed.hybrid);
    EXPECT_THAT(routed.tools, IsEmpty());
    EXPECT_EQ(routed.status, (CatalogRoutingStatusView { CatalogRoutingMode::Direct, 0, 0, 0, 0, 166 }));
    shared::json::OrderedJson view = routed.status;
    EXPECT_EQ(shared::json::dump_compact(view), R"({"mode":"direct","totalEnabledTools":0,"pinnedDirectTools":0,"searchableOverflowTools":0,)"
        R"("wireToolCount":0,"wireCatalogBytes":166,"esp32BudgetBytes":65536,"activationThresholdTools":20,"activationThresholdBytes":49152})");
}

TEST(Routing, thresholds)
{
    // 20 entries at exactly 49152 bytes on the wire: 2 + sizes + 19 commas + 164.
    std::vector<IndexedTool> twenty;
    for (std::size_t i = 0; i < 20; ++i)
        twenty.push_back(sized(entry(i, "svc", fmt::format("t{}", i)), i == 0 ? 2455 : 2448));
    auto direct = build_routed_catalog(twenty);
    EXPECT_EQ(direct.status.mode, CatalogRoutingMode::Direct);
    EXPECT_EQ(direct.status.wire_catalog_bytes, 49152u);
    EXPECT_EQ(direct.tools.size(), 20u);

    auto twenty_one = twenty;
    for (auto& tool : twenty_one)
        tool = sized(tool, 100);
    twenty_one.push_back(entry(20, "svc", "t20"));
    auto many = build_routed_catalog(twenty_one);
    EXPECT_TRUE(many.hybrid);
    EXPECT_EQ(many.status.mode, CatalogRoutingMode::Hybrid);

    // Three entries at 49153 bytes, each too large to pin: only the meta tools go on the wire.
    std::vector<IndexedTool> large { sized(entry(0, "a", "x"), 16328), sized(entry(1, "b", "y"), 16328), sized(entry(2, "b", "z"), 16329) };
    EXPECT_EQ(wire_catalog_bytes({ large[0].definition, large[1].definition, large[2].definition }), 49153u);
    auto heavy = build_routed_catalog(large);
    EXPECT_TRUE(heavy.hybrid);
    EXPECT_THAT(names(heavy.tools), ElementsAre(kSearchToolName, kInvokeToolName));
    EXPECT_EQ(heavy.status.pinned_direct_tools, 0u);
    EXPECT_EQ(heavy.status.searchable_overflow_tools, 3u);
    EXPECT_EQ(heavy.status.wire_tool_count, 2u);
    EXPECT_EQ(heavy.status.wire_catalog_bytes, wire_catalog_bytes(heavy.tools));
    EXPECT_THAT(heavy.tools[0]["description"].get<std::string>(), ::testing::HasSubstr("a, b"));
}

TEST(Routing, pins_go_round_the_connections)
{
    std::vector<IndexedTool> entries;
    for (std::size_t tool = 0; tool < 10; ++tool) {
        for (std::size_t service = 0; service < 3; ++service) {
            auto position = entries.size();
            entries.push_back(entry(position, fmt::format("s{}", service), fmt::format("t{}", tool), 2, tool));
        }
    }
    auto routed = build_routed_catalog(entries);
    ASSERT_TRUE(routed.hybrid);
    std::vector<std::string> expected;
    for (std::size_t tool = 0; tool < 4; ++tool)
        for (std::size_t service = 0; service < 3; ++service)
            expected.push_back(fmt::format("desktop_mcp_s{}_t{}", service, tool));
    expected.push_back(kSearchToolName);
    expected.push_back(kInvokeToolName);
    EXPECT_THAT(names(routed.tools), ElementsAreArray(expected));
    EXPECT_EQ(routed.status, (CatalogRoutingStatusView { CatalogRoutingMode::Hybrid, 30, 12, 18, 14, wire_catalog_bytes(routed.tools) }));
}

TEST(Routing, entries_that_are_never_pinned)
{
    std::vector<IndexedTool> entries;
    for (std::size_t i = 0; i < 21; ++i)
        entries.push_back(entry(i, "svc", fmt::format("t{}", i)));
    entries[0].alias = std::string(64, 'a');
    entries[0].definition["name"] = entries[0].alias;
    entries[1].alias = kInvokeToolName;
    entries[2].alias = std::string(63, 'b'); // one byte less is allowed
    entries[2].definition["name"] = entries[2].alias;
    for (auto& tool : entries)
        tool.pin_priority = 4;
    auto routed = build_routed_catalog(entries);
    auto const wire = names(routed.tools);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), std::string(64, 'a')), 0);
    EXPECT_EQ(wire[0], std::string(63, 'b'));
    EXPECT_EQ(routed.status.pinned_direct_tools, 12u);
    EXPECT_EQ(routed.status.searchable_overflow_tools, 9u);
}

TEST(Routing, a_candidate_over_the_limit_is_skipped_and_a_smaller_one_pinned)
{
    std::vector<IndexedTool> entries;
    for (std::size_t i = 0; i < 9; ++i)
        entries.push_back(sized(entry(i, "big", fmt::format("t{}", i), i < 8 ? 4 : 3), 5900));
    entries.push_back(sized(entry(9, "small", "s", 2), 200));
    entries.push_back(sized(entry(10, "huge", "h", 4, 8), 5985)); // over the entry limit
    auto routed = build_routed_catalog(entries);
    auto const wire = names(routed.tools);
    EXPECT_THAT(wire, SizeIs(11));
    EXPECT_EQ(wire[8], "desktop_mcp_small_s");
    EXPECT_EQ(std::count(wire.begin(), wire.end(), "desktop_mcp_big_t8"), 0);
    EXPECT_LE(routed.status.wire_catalog_bytes, 49152u);
    EXPECT_EQ(routed.status.searchable_overflow_tools, 2u);
    // The services of the unpinned entries, in catalogue order.
    EXPECT_THAT(routed.tools[9]["description"].get<std::string>(), ::testing::HasSubstr("2 "));
    EXPECT_THAT(routed.tools[9]["description"].get<std::string>(), ::testing::HasSubstr("big, huge"));
}

TEST(Routing, service_lists)
{
    std::string const long_name = std::string(150, 'n') + "  " + std::string(48, 'm');
    struct Case {
        std::string name;
        std::vector<std::string> services;
        std::string expected;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 30; ++i)
        many.push_back(fmt::format("Service {:02}", i));
    Case const cases[] = {
        { "none", {}, "" },
        { "two", { "A", "B" }, "A, B" },
        { "cleaned", { " \x01" "A\t", "\u0085", "B" }, "A, B" },
        { "only empty names", { " ", "\x7f" }, "" },
        { "one long name", { long_name }, std::string(117, 'n') + "..." },
        { "a long name after a short one", { "A", long_name }, "A, ..." },
    };
    for (auto const& c : cases)
        EXPECT_EQ(service_list_text(c.services), c.expected) << c.name;
    auto const text = service_list_text(many);
    EXPECT_TRUE(text.ends_with(", ...")) << text;
    EXPECT_LE(shared::text::scalar_count(text), 120u);
    EXPECT_TRUE(text.starts_with("Service 00, Service 01, "));
    // A cut that ends in blanks loses them before the dots.
    EXPECT_EQ(service_list_text({ std::string(112, 'a') + std::string(8, ' ') + std::string(10, 'b') }), std::string(112, 'a') + "...");
}

TEST(Routing, meta_tools_on_the_wire)
{
    auto [search, invoke] = meta_tool_definitions(3, "A, B");
    EXPECT_EQ(shared::json::dump_compact(Json::array({ search, invoke })), kMetaGolden);
    auto [short_search, unused] = meta_tool_definitions(7, "");
    EXPECT_THAT(short_search["description"].get<std::string>(), ::testing::StartsWith("\u641c\u7d22\u7535\u8111\u4e0a\u53e6\u5916 7 \u4e2a\u672a\u76f4\u63a5\u5217\u51fa\u7684\u672c\u5730\u5de5\u5177\u3002"));
}

TEST(Search, tokenizer)
{
    struct Case {
        std::string text;
        std::vector<Term> terms;
    };
    Case const cases[] = {
        { "getCurrentTime", { { "get", 1 }, { "current", 1 }, { "time", 1 }, { "getcurrenttime", 1 } } },
        { "JSONParser", { { "json", 1 }, { "parser", 1 }, { "jsonparser", 1 } } },
        { "MP3Player", { { "mp", 1 }, { "3", 1 }, { "player", 1 }, { "mp3player", 1 } } },
        { "caf\u00e9", { { "caf", 1 } } },
        { "\u64ad\u653e\u97f3", { { "\u64ad", 0.6 }, { "\u653e", 0.6 }, { "\u97f3", 0.6 }, { "\u64ad\u653e", 2 }, { "\u653e\u97f3", 2 } } },
        { "play\u97f3\u4e50 now", { { "play", 1 }, { "\u97f3", 0.6 }, { "\u4e50", 0.6 }, { "\u97f3\u4e50", 2 }, { "now", 1 } } },
        { "GETCURRENTTIME", { { "getcurrenttime", 1 } } },
        { "\u2014\u2014 \u00e9", {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(tokenize(c.text), c.terms) << c.text;
}

std::vector<IndexedTool> music_and_time()
{
    std::vector<IndexedTool> entries;
    auto add = [&](std::string connection, std::string tool, std::string description, int priority) {
        auto item = entry(entries.size(), std::move(connection), std::move(tool), priority);
        item.description = std::move(description);
        item.definition["description"] = item.description;
        entries.push_back(std::move(item));
    };
    add("Music", "search_song", "Search songs by title", 4);
    add("Music", "play_song", "Play a song \u64ad\u653e\u97f3\u4e50", 4);
    add("Clock", "get_current_time", "Current time in a zone", 3);
    add("Clock", "getCurrentTime", "Legacy clock", 2);
    add("Notes", "append_note", "Append to the daily note", 2);
    return entries;
}

std::vector<std::string> match_names(Json const& result)
{
    std::vector<std::string> found;
    for (auto const& match : result["matches"])
        found.push_back(match["raw_name"].get<std::string>());
    return found;
}

TEST(Search, queries_find_their_tools)
{
    auto const entries = music_and_time();
    EXPECT_THAT(match_names(search_tools(entries, "getTime", std::nullopt)), ::testing::Contains("get_current_time"));
    auto const compound = search_tools(entries, "GETCURRENTTIME", std::nullopt);
    EXPECT_EQ(match_names(compound).front(), "getCurrentTime");
    auto const scores = bm25_scores(entries, "GETCURRENTTIME");
    EXPECT_GT(scores[3], 25.0); // the compound term and the +25 bonus
    EXPECT_EQ(match_names(search_tools(entries, "\u64ad\u653e\u97f3", std::nullopt)), std::vector<std::string> { "play_song" });
    auto const none = search_tools(entries, "zzzz", std::nullopt);
    EXPECT_THAT(none["matches"], IsEmpty());
    EXPECT_THAT(none["hint"].get<std::string>(), ::testing::StartsWith("\u672a\u627e\u5230"));
    EXPECT_THAT(bm25_scores(entries, "\u00e9"), Each(0.0)); // one character outside every term class
    EXPECT_THAT(bm25_scores({}, "song"), IsEmpty());
}

TEST(Search, limits_and_the_echoed_query)
{
    std::vector<IndexedTool> entries;
    for (std::size_t i = 0; i < 12; ++i)
        entries.push_back(entry(i, "svc", fmt::format("tool{}", i)));
    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t matches;
    };
    for (auto const& [limit, count] : { Case { std::nullopt, 5 }, Case { 0, 1 }, Case { 3, 3 }, Case { 20, 8 } })
        EXPECT_THAT(search_tools(entries, "*", limit)["matches"], SizeIs(count)) << limit.value_or(99);
    std::string const query = std::string(127, 'q') + "   " + std::string(170, 'r');
    auto const result = search_tools(entries, "  " + query + "  ", std::nullopt);
    EXPECT_EQ(result["query"], std::string(127, 'q') + "...");
    EXPECT_EQ(result["totalSearchable"], 12);
    auto const empty = search_tools({}, "", std::nullopt);
    EXPECT_EQ(empty["totalSearchable"], 0);
    EXPECT_THAT(empty["matches"], IsEmpty());
}

TEST(Search, browsing_lists_tools_in_pinning_order)
{
    auto const entries = music_and_time();
    auto const browsed = search_tools(entries, "*", 8);
    EXPECT_THAT(match_names(browsed), ElementsAre("search_song", "play_song", "get_current_time", "getCurrentTime", "append_note"));
    EXPECT_EQ(match_names(search_tools(entries, "   ", 8)), match_names(browsed));
    EXPECT_EQ(browsed["matches"][0], Json::parse(R"({"tool_name": "desktop_mcp_music_search_song", "service": "Music",
        "raw_name": "search_song", "description": "Search songs by title", "inputSchema": {"type": "object", "properties": {}}})"));
    EXPECT_THAT(browsed["hint"].get<std::string>(), ::testing::StartsWith("\u8bf7\u7acb\u5373"));
}

TEST(Search, results_stay_within_their_budget)
{
    auto entries = music_and_time();
    Json properties = Json::object();
    for (int i = 0; i < 60; ++i)
        properties[fmt::format("p{:02}", i)] = Json { { "type", "string" }, { "description", std::string(150, 'd') } };
    entries[0].input_schema = Json { { "type", "object" }, { "properties", properties }, { "required", Json::array({ "p00" }) } };
    auto const summarised = search_tools(entries, "search_song", 1);
    auto const& schema = summarised["matches"][0]["inputSchema"];
    EXPECT_EQ(schema["required"], Json::array({ "p00" }));
    EXPECT_THAT(schema["properties"], SizeIs(24));
    EXPECT_EQ(schema["properties"]["p23"], (Json { { "type", "string" } }));

    for (auto& property : properties)
        property["type"] = std::string(400, 't'); // even the summary is too large now
    entries[0].input_schema["properties"] = properties;
    auto const bare = search_tools(entries, "search_song", 3);
    EXPECT_THAT(bare["matches"], SizeIs(1));
    EXPECT_EQ(bare["matches"][0]["inputSchema"], Json::parse(R"({"type": "object", "properties": {}})"));
    for (auto const& query : { "search", "song", "*" })
        EXPECT_LE(shared::json::dump_compact(search_tools(entries, query, 8)).size(), 8192u) << query;
}

TEST(Search, similar_tools)
{
    auto const entries = music_and_time();
    auto const suggested = suggest_similar_tools(entries, "serch_song", 3);
    ASSERT_THAT(suggested, SizeIs(Gt(0u)));
    EXPECT_EQ(suggested[0]["tool_name"], "desktop_mcp_music_search_song");
    EXPECT_THAT(suggest_similar_tools(entries, "xyzzy_qqq", 3), IsEmpty());
    EXPECT_THAT(suggest_similar_tools(entries, "  ", 3), IsEmpty());
    EXPECT_THAT(suggest_similar_tools(entries, "song", 0), IsEmpty());
    EXPECT_THAT(suggest_similar_tools(entries, "song", 10), SizeIs(::testing::Le(3u)));
    EXPECT_DOUBLE_EQ(edit_similarity(U"serch_song", U"search_song"), 1.0 - 1.0 / 11.0);
    EXPECT_DOUBLE_EQ(term_overlap("get_time", "getTime"), 2.0 / 3.0);
    EXPECT_EQ(term_overlap("", "a"), 0.0);
}

TEST(Search, suggestions_score_only_the_first_256_characters_of_the_requested_name)
{
    auto entries = music_and_time();
    std::string const long_name(256, 'q');
    entries.push_back(entry(entries.size(), "Long", long_name));
    // Scored whole, the requested name would be nothing like the tool's; cut, it is the tool's name exactly.
    std::string chinese;
    for (int i = 0; i < 30'000; ++i)
        chinese += "\u5929";
    for (auto const& tail : { std::string(400'000, 'z'), chinese }) {
        auto const suggested = suggest_similar_tools(entries, long_name + tail, 3);
        ASSERT_THAT(suggested, SizeIs(Gt(0u)));
        EXPECT_EQ(suggested[0]["tool_name"], entries.back().alias);
        EXPECT_EQ(suggested, suggest_similar_tools(entries, long_name, 3));
    }
}

TEST(Search, a_prepared_index_answers_like_a_fresh_build)
{
    auto entries = music_and_time();
    for (std::size_t i = 0; i < 40; ++i) {
        auto item = entry(entries.size(), i % 2 ? "Weather" : "\u5929\u6c14", fmt::format("forecast_{}", i), 2, i / 2);
        item.description = i % 3 ? "Weather forecast for a city" : "\u5929\u6c14\u9884\u62a5";
        entries.push_back(std::move(item));
    }
    SearchIndex prepared(entries);
    for (auto const& query : { "*", "weather forecast", "getCurrentTime", "\u5929\u6c14\u9884", "serch_song", "none at all", "" }) {
        EXPECT_EQ(prepared.search_tools(query, 8), search_tools(entries, query, 8)) << query;
        EXPECT_EQ(prepared.bm25_scores(query), bm25_scores(entries, query)) << query;
        EXPECT_EQ(prepared.suggest_similar_tools(query, 3), suggest_similar_tools(entries, query, 3)) << query;
    }
}

TEST(Search, tool_names_in_error_texts)
{
    std::string const name = " " + std::string(40, 'a') + "\n" + std::string(59, 'b');
    EXPECT_EQ(sanitize_tool_name_for_error(name), std::string(40, 'a') + std::string(23, 'b'));
    EXPECT_EQ(clip_text("\x01 ab \u0085", 5), "ab");
    EXPECT_EQ(clip_text("abc def", 4), "abc...");
}

}
}
