// The hub's tool search over a synthetic catalogue of 10,000 tools in 20 connections: search_tools on a
// prepared index for six kinds of query (goal: median under 1 ms), and suggest_similar_tools and
// current_catalog at 1,000 tools. Each is also printed as a ratio to a reference measured in the same run: one
// pass lower-casing every tool's fields.

#include "medians.h"
#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/catalog/tool_search.h"
#include "shared/text.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <map>
#include <random>

namespace {

namespace local_mcp = kestrin::modules::local_mcp;
using kestrin::shared::json::Json;

constexpr char kWords[][12] = { "weather", "forecast", "city", "music", "song", "note", "file", "search", "current", "time",
    "calendar", "event", "task", "mail", "send", "read", "list", "create", "update", "delete", "photo", "map", "route", "device" };
constexpr char32_t kChinese[] = U"天气预报城市音乐歌曲笔记文件搜索当前时间日历事件任务邮件发送读取列表创建更新删除照片地图路线设备";

std::string chinese_text(std::mt19937& random, std::size_t characters)
{
    std::u32string text;
    for (std::size_t i = 0; i < characters; ++i)
        text.push_back(kChinese[random() % (std::size(kChinese) - 1)]);
    return kestrin::shared::text::to_utf8(text);
}

std::string words(std::mt19937& random, std::size_t length)
{
    std::string text;
    while (text.size() < length)
        text += std::string(kWords[random() % std::size(kWords)]) + " ";
    return text.substr(0, length);
}

Json schema(std::mt19937& random)
{
    Json properties = Json::object();
    auto const count = 5 + random() % 26;
    for (std::size_t i = 0; i < count; ++i) {
        Json property { { "type", "string" }, { "description", words(random, 40) } };
        if (i % 4 == 0)
            property = Json { { "type", "object" }, { "properties", Json { { fmt::format("inner{}", i), Json { { "type", "integer" } } } } } };
        properties[fmt::format("{}_{}", kWords[random() % std::size(kWords)], i)] = std::move(property);
    }
    return Json { { "type", "object" }, { "properties", std::move(properties) }, { "required", Json::array() } };
}

std::vector<local_mcp::store::Connection> connections(std::size_t tools)
{
    std::mt19937 random(7);
    std::vector<local_mcp::store::Connection> result(20);
    for (std::size_t c = 0; c < result.size(); ++c) {
        auto& connection = result[c];
        connection.id = fmt::format("00000000-0000-4000-8000-{:012}", c);
        connection.name = c % 5 == 0 ? chinese_text(random, 4) : fmt::format("Service {}", c);
        connection.enabled = true;
        connection.endpoint = "http://127.0.0.1:9/mcp";
    }
    for (std::size_t t = 0; t < tools; ++t) {
        auto& connection = result[t % result.size()];
        std::string const first = kWords[random() % std::size(kWords)];
        std::string const second = kWords[random() % std::size(kWords)];
        auto name = t % 2 ? fmt::format("{}_{}_{}", first, second, t) : fmt::format("{}{}{}", first, static_cast<char>(second[0] - 'a' + 'A'), second.substr(1) + std::to_string(t));
        auto const description_length = 100 + random() % 301;
        auto description = t % 5 == 0 ? chinese_text(random, description_length / 3) : words(random, description_length);
        connection.tools.push_back(Json { { "name", name }, { "description", description }, { "inputSchema", schema(random) } });
    }
    return result;
}

std::vector<local_mcp::catalog::IndexedTool> const& index_of(std::size_t tools)
{
    static std::map<std::size_t, std::vector<local_mcp::catalog::IndexedTool>> indexes;
    auto found = indexes.find(tools);
    if (found == indexes.end())
        found = indexes.emplace(tools, local_mcp::catalog::index_enabled_tools(connections(tools))).first;
    return found->second;
}

local_mcp::catalog::tool_search::SearchIndex const& prepared_index()
{
    static local_mcp::catalog::tool_search::SearchIndex const prepared(index_of(10000));
    return prepared;
}

using kestrin::bench::medians;
using kestrin::bench::timed;

std::string const kLongQuery = [] {
    std::mt19937 random(11);
    return words(random, 300);
}();

struct Query {
    char const* label;
    std::string text;
};
std::vector<Query> const kQueries {
    { "star", "*" },
    { "weather_forecast", "weather forecast" },
    { "getCurrentTime", "getCurrentTime" },
    { "three_chinese", "天气预" },
    { "300_characters", kLongQuery },
    { "nothing", "zzqx vvbk" },
};

void search_tools(benchmark::State& state)
{
    auto const& query = kQueries[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(query.label);
    auto const& index = prepared_index();
    timed(state, std::string("search ") + query.label, [&] { benchmark::DoNotOptimize(index.search_tools(query.text, std::nullopt)); });
}

void lower_case_reference(benchmark::State& state)
{
    auto const& index = index_of(static_cast<std::size_t>(state.range(0)));
    timed(state, fmt::format("reference {}", state.range(0)), [&] {
        std::size_t bytes = 0;
        for (auto const& tool : index) {
            bytes += kestrin::shared::text::unicode_lower(tool.tool_name).size() + kestrin::shared::text::unicode_lower(tool.alias).size()
                + kestrin::shared::text::unicode_lower(tool.connection_name).size() + kestrin::shared::text::unicode_lower(tool.description).size();
        }
        benchmark::DoNotOptimize(bytes);
    });
}

void suggest_similar_tools(benchmark::State& state)
{
    auto const& index = index_of(1000);
    timed(state, "suggest 1000", [&] { benchmark::DoNotOptimize(local_mcp::catalog::tool_search::suggest_similar_tools(index, "serch_weather", 3)); });
}

void current_catalog(benchmark::State& state)
{
    auto const list = connections(1000);
    timed(state, "catalog 1000", [&] { benchmark::DoNotOptimize(local_mcp::catalog::current_catalog(list, std::nullopt)); });
}

BENCHMARK(search_tools)->DenseRange(0, static_cast<int>(kQueries.size()) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(lower_case_reference)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(suggest_similar_tools)->Unit(benchmark::kMicrosecond);
BENCHMARK(current_catalog)->Unit(benchmark::kMicrosecond);

}

int main(int argc, char** argv)
{
    if (!kestrin::bench::run_benchmarks(argc, argv))
        return 1;
    auto const& values = medians();
    auto const reference = [](std::size_t tools) { return kestrin::bench::median_of(fmt::format("reference {}", tools)); };
    std::printf("\nmedians (goal for search: under 1 ms), each with its ratio to lower-casing every tool's fields once:\n");
    for (auto const& [name, seconds] : values) {
        if (name.starts_with("reference"))
            continue;
        auto const tools = name.starts_with("search") ? 10000 : 1000;
        std::printf("  %-28s %10.3f ms   ratio %.3f   %s\n", name.c_str(), seconds * 1e3, reference(tools) > 0 ? seconds / reference(tools) : 0.0,
            name.starts_with("search") ? (seconds < 1e-3 ? "goal met" : "goal missed") : "");
    }
    return 0;
}
