#include "modules/local_mcp/catalog/tool_search.h"

#include "shared/text.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <fmt/format.h>
#include <limits>
#include <numeric>
#include <set>
#include <string.h>
#include <unordered_map>
#include <unordered_set>

namespace kestrin::modules::local_mcp::catalog {

using shared::json::Json;
using shared::json::OrderedJson;

void to_json(OrderedJson& json, CatalogRoutingStatusView const& view)
{
    json = OrderedJson {
        { "mode", view.mode == CatalogRoutingMode::Direct ? "direct" : "hybrid" },
        { "totalEnabledTools", view.total_enabled_tools },
        { "pinnedDirectTools", view.pinned_direct_tools },
        { "searchableOverflowTools", view.searchable_overflow_tools },
        { "wireToolCount", view.wire_tool_count },
        { "wireCatalogBytes", view.wire_catalog_bytes },
        { "esp32BudgetBytes", view.esp32_budget_bytes },
        { "activationThresholdTools", view.activation_threshold_tools },
        { "activationThresholdBytes", view.activation_threshold_bytes },
    };
}

namespace tool_search {

namespace {

constexpr std::size_t kToolThreshold = 20;
constexpr std::size_t kByteThreshold = 49152;
constexpr std::size_t kEnvelope = 164;
constexpr std::size_t kPinLimit = 12;
constexpr std::size_t kPinnedAliasLimit = 63;
constexpr std::size_t kPinnedEntryLimit = 5984;
constexpr std::size_t kServiceListLimit = 120;
constexpr std::size_t kSearchBudget = 8192;
constexpr std::size_t kSuggestionBudget = 4096;
// Characters of a requested name that suggestions score: the edit distance costs the product of the lengths per
// tool, so a name from the robot is cut far above any real tool name or alias first.
constexpr std::size_t kSuggestionNameLimit = 256;

constexpr char kSearchDescription[] = "搜索电脑上另外 {0} 个未直接列出的本地工具（服务：{1}）。当用户提到的电脑服务或功能不在当前工具列表中时，必须先调用此工具搜索，拿到结果后立即调用 desktop_mcp_invoke_tool 执行，不要直接说没有工具。Search {0} additional local desktop MCP tools ({1}) and immediately call desktop_mcp_invoke_tool.";
constexpr char kSearchDescriptionWithoutServices[] = "搜索电脑上另外 {0} 个未直接列出的本地工具。当用户提到的电脑服务或功能不在当前工具列表中时，必须先调用此工具搜索，拿到结果后立即调用 desktop_mcp_invoke_tool 执行，不要直接说没有工具。Search {0} additional local desktop MCP tools and immediately call desktop_mcp_invoke_tool.";
constexpr char kQueryDescription[] = "中文或英文关键词、服务名或用户意图（传 '*' 浏览工具）。Search keywords, service name, or intent.";
constexpr char kLimitDescription[] = "最多返回的工具数量（1-8，默认 5）。Maximum matching tools (1-8, default 5).";
constexpr char kInvokeDescription[] = "执行通过 desktop_mcp_search_tools 查找到的本地电脑工具，传入精确 tool_name 与可选 arguments。Invoke an enabled local desktop MCP tool returned by desktop_mcp_search_tools.";
constexpr char kToolNameDescription[] = "desktop_mcp_search_tools 返回的精确 tool_name。Exact tool_name returned by desktop_mcp_search_tools.";
constexpr char kArgumentsDescription[] = "可选的目标工具 JSON 参数对象。Optional JSON object of arguments for the target tool.";
constexpr char kFoundHint[] = "请立即在同一轮调用 desktop_mcp_invoke_tool，传入 matches 中的精确 tool_name 与 arguments。Immediately call desktop_mcp_invoke_tool with the exact tool_name and arguments from matches.";
constexpr char kEmptyHint[] = "未找到匹配的已启用工具，请换用更宽泛关键词或 query='*' 重试 desktop_mcp_search_tools。No matching enabled tools found. Retry desktop_mcp_search_tools with broader keywords or query '*'.";

std::size_t compact_size(Json const& value) { return shared::json::dump_compact(value).size(); }

Json empty_object_schema() { return Json { { "type", "object" }, { "properties", Json::object() } }; }

std::string trim_end(std::string_view text)
{
    // Trimming both ends is the same here: callers pass texts that start with no white space.
    return std::string(shared::text::trim(text));
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_cjk(char32_t c)
{
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

void ascii_word_terms(std::u32string const& word, std::vector<Term>& terms)
{
    std::vector<std::string> parts;
    std::string part;
    for (std::size_t index = 0; index < word.size(); ++index) {
        char32_t const c = word[index];
        if (!part.empty()) {
            char32_t const p = word[index - 1];
            bool const has_next = index + 1 < word.size();
            char32_t const n = has_next ? word[index + 1] : 0;
            bool const split = (is_ascii_letter(p) && is_ascii_digit(c)) || (is_ascii_digit(p) && is_ascii_letter(c))
                || (is_ascii_upper(c) && is_ascii_lower(p)) || (is_ascii_upper(c) && is_ascii_upper(p) && has_next && is_ascii_lower(n));
            if (split)
                parts.push_back(std::exchange(part, {}));
        }
        part.push_back(static_cast<char>(is_ascii_upper(c) ? c - 'A' + 'a' : c));
    }
    if (!part.empty())
        parts.push_back(std::move(part));
    for (auto const& piece : parts)
        terms.push_back({ piece, 1.0 });
    if (parts.size() >= 2)
        terms.push_back({ std::accumulate(parts.begin(), parts.end(), std::string()), 1.0 });
}

void cjk_terms(std::u32string const& run, std::vector<Term>& terms)
{
    for (char32_t c : run) {
        std::string text;
        shared::text::append_utf8(text, c);
        terms.push_back({ std::move(text), 0.6 });
    }
    if (run.size() < 2)
        return;
    for (std::size_t index = 0; index + 1 < run.size(); ++index) {
        std::string text;
        shared::text::append_utf8(text, run[index]);
        shared::text::append_utf8(text, run[index + 1]);
        terms.push_back({ std::move(text), 2.0 });
    }
}

void schema_property_names(Json const& schema, std::vector<std::string>& names)
{
    if (!schema.is_object())
        return;
    if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
        for (auto const& [name, value] : properties->items()) {
            names.push_back(name);
            schema_property_names(value, names);
        }
    }
    if (auto items = schema.find("items"); items != schema.end())
        schema_property_names(*items, names);
}

using Document = std::unordered_map<std::string, double>;

void add_terms(Document& document, std::string_view text, double factor)
{
    for (auto const& term : tokenize(text))
        document[term.text] += factor * term.weight;
}

Document search_document(IndexedTool const& entry)
{
    Document names;
    add_terms(names, entry.tool_name, 3.0);
    Document aliases;
    add_terms(aliases, entry.alias, 3.0);
    for (auto const& [term, value] : aliases) {
        auto [found, inserted] = names.emplace(term, value);
        if (!inserted)
            found->second = std::max(found->second, value);
    }
    add_terms(names, entry.connection_name, 2.5);
    add_terms(names, entry.description, 1.2);
    std::vector<std::string> properties;
    schema_property_names(entry.input_schema, properties);
    for (auto const& property : properties)
        add_terms(names, property, 0.8);
    return names;
}

Json match_entry(IndexedTool const& entry, Json schema)
{
    return Json {
        { "tool_name", entry.alias },
        { "service", entry.connection_name },
        { "raw_name", entry.tool_name },
        { "description", clip_text(entry.description, 240) },
        { "inputSchema", std::move(schema) },
    };
}

// Score highest first, then the pinning order. The order is total (positions are unique), so only the first
// `needed` places are put in order and the rest is left as it falls.
void sort_candidates(std::vector<std::pair<std::size_t, double>>& candidates, std::vector<IndexedTool> const& entries,
    std::size_t needed = std::numeric_limits<std::size_t>::max())
{
    auto const middle = candidates.begin() + static_cast<std::ptrdiff_t>(std::min(needed, candidates.size()));
    std::partial_sort(candidates.begin(), middle, candidates.end(), [&](auto const& left, auto const& right) {
        if (auto order = std::strong_order(right.second, left.second); order != 0)
            return order < 0;
        auto const& a = entries[left.first];
        auto const& b = entries[right.first];
        if (a.pin_priority != b.pin_priority)
            return a.pin_priority > b.pin_priority;
        if (a.connection_rank != b.connection_rank)
            return a.connection_rank < b.connection_rank;
        return a.catalog_position < b.catalog_position;
    });
}

std::vector<std::string> term_set(std::string_view text)
{
    std::vector<std::string> set;
    for (auto& term : tokenize(text))
        set.push_back(std::move(term.text));
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
}

double jaccard(std::vector<std::string> const& a, std::vector<std::string> const& b)
{
    if (a.empty() || b.empty())
        return 0.0;
    std::vector<std::string> shared_terms;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared_terms));
    auto const united = a.size() + b.size() - shared_terms.size();
    return static_cast<double>(shared_terms.size()) / static_cast<double>(united);
}
}

std::size_t wire_catalog_bytes(std::vector<Json> const& tools)
{
    std::size_t size = 2;
    for (std::size_t index = 0; index < tools.size(); ++index)
        size += compact_size(tools[index]) + (index > 0 ? 1 : 0);
    return size + kEnvelope;
}

std::vector<std::string> overflow_services(std::vector<IndexedTool> const& entries, std::vector<bool> const& pinned_by_position)
{
    std::vector<std::string> services;
    std::unordered_set<std::string_view> seen;
    for (auto const& entry : entries) {
        if (entry.catalog_position < pinned_by_position.size() && pinned_by_position[entry.catalog_position])
            continue;
        if (seen.insert(entry.connection_name).second)
            services.push_back(entry.connection_name);
    }
    return services;
}

namespace {

// The services of the unpinned entries in the order of their first unpinned entry, as `overflow_services` gives
// them, kept up to date while the pinning walk tries candidates: walking every entry for each candidate made the
// walk quadratic in the number of tools.
class OverflowServices {
public:
    explicit OverflowServices(std::vector<IndexedTool> const& entries)
    {
        std::unordered_map<std::string_view, std::size_t> ids;
        for (std::size_t index = 0; index < entries.size(); ++index) {
            auto [found, inserted] = ids.try_emplace(entries[index].connection_name, m_names.size());
            if (inserted) {
                m_names.push_back(entries[index].connection_name);
                m_unpinned.emplace_back();
            }
            m_service_of.push_back(found->second);
            m_unpinned[found->second].insert(index);
        }
    }

    void pin(std::size_t index) { m_unpinned[m_service_of[index]].erase(index); }
    void unpin(std::size_t index) { m_unpinned[m_service_of[index]].insert(index); }

    std::vector<std::string> list() const
    {
        std::vector<std::pair<std::size_t, std::size_t>> firsts; // first unpinned entry, service
        for (std::size_t service = 0; service < m_names.size(); ++service) {
            if (!m_unpinned[service].empty())
                firsts.emplace_back(*m_unpinned[service].begin(), service);
        }
        std::sort(firsts.begin(), firsts.end());
        std::vector<std::string> services;
        for (auto const& [first, service] : firsts)
            services.push_back(m_names[service]);
        return services;
    }

private:
    std::vector<std::string> m_names;
    std::vector<std::set<std::size_t>> m_unpinned;
    std::vector<std::size_t> m_service_of;
};

}

std::string service_list_text(std::vector<std::string> const& services)
{
    std::string text;
    std::size_t used = 0;
    for (std::size_t index = 0; index < services.size(); ++index) {
        auto const name = std::string(shared::text::trim(shared::text::remove_control_characters(services[index])));
        if (name.empty())
            continue;
        std::size_t const reserve = index + 1 < services.size() ? 5 : 0;
        std::size_t const separator = text.empty() ? 0 : 2;
        std::size_t const length = shared::text::scalar_count(name);
        if (reserve + used + separator + length <= kServiceListLimit) {
            if (!text.empty())
                text += ", ";
            text += name;
            used += separator + length;
            continue;
        }
        if (text.empty())
            return trim_end(shared::text::scalar_prefix(name, 117)) + "...";
        if (used + 5 <= kServiceListLimit)
            text += ", ...";
        return text;
    }
    return text;
}

std::pair<Json, Json> meta_tool_definitions(std::size_t unpinned, std::string_view service_list)
{
    auto description = service_list.empty() ? fmt::format(kSearchDescriptionWithoutServices, unpinned)
                                            : fmt::format(kSearchDescription, unpinned, service_list);
    Json search {
        { "name", kSearchToolName },
        { "description", std::move(description) },
        { "inputSchema", Json {
            { "type", "object" },
            { "required", Json::array({ "query" }) },
            { "properties", Json {
                { "query", Json { { "type", "string" }, { "description", kQueryDescription } } },
                { "limit", Json { { "type", "integer" }, { "description", kLimitDescription }, { "minimum", 1 }, { "maximum", 8 } } },
            } },
        } },
    };
    Json invoke {
        { "name", kInvokeToolName },
        { "description", kInvokeDescription },
        { "inputSchema", Json {
            { "type", "object" },
            { "required", Json::array({ "tool_name" }) },
            { "properties", Json {
                { "tool_name", Json { { "type", "string" }, { "description", kToolNameDescription } } },
                { "arguments", Json { { "type", "object" }, { "description", kArgumentsDescription } } },
            } },
        } },
    };
    return { std::move(search), std::move(invoke) };
}

RoutedCatalog build_routed_catalog(std::vector<IndexedTool> const& entries)
{
    std::vector<std::size_t> sizes;
    sizes.reserve(entries.size());
    for (auto const& entry : entries)
        sizes.push_back(compact_size(entry.definition));
    return build_routed_catalog(entries, sizes);
}

RoutedCatalog build_routed_catalog(std::vector<IndexedTool> const& entries, std::vector<std::size_t> const& sizes)
{
    RoutedCatalog routed;
    // "[" + the definitions joined by "," + "]".
    std::size_t full_size = 2 + kEnvelope + (entries.empty() ? 0 : entries.size() - 1);
    for (auto size : sizes)
        full_size += size;
    auto& status = routed.status;
    status.total_enabled_tools = entries.size();
    if (entries.size() <= kToolThreshold && full_size <= kByteThreshold) {
        status.mode = CatalogRoutingMode::Direct;
        status.pinned_direct_tools = entries.size();
        status.wire_tool_count = entries.size();
        status.wire_catalog_bytes = full_size;
        for (auto const& entry : entries)
            routed.tools.push_back(entry.definition);
        return routed;
    }

    std::vector<std::pair<std::size_t, double>> order;
    order.reserve(entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index)
        order.emplace_back(index, 0.0);
    sort_candidates(order, entries);

    OverflowServices services(entries);
    std::vector<std::size_t> pinned;            // entry indices in pinning order
    std::size_t pinned_bytes = 0;               // their compact sizes, summed
    auto const list_with_meta = [&](std::size_t pinned_count) {
        auto [search, invoke] = meta_tool_definitions(entries.size() - pinned_count, service_list_text(services.list()));
        return std::pair { std::move(search), std::move(invoke) };
    };
    for (auto const& [index, score] : order) {
        if (pinned.size() >= kPinLimit)
            break;
        auto const& entry = entries[index];
        if (entry.alias.size() > kPinnedAliasLimit || entry.alias == kSearchToolName || entry.alias == kInvokeToolName)
            continue;
        auto const entry_bytes = sizes[index];
        if (entry_bytes > kPinnedEntryLimit)
            continue;
        services.pin(index);
        auto const [search, invoke] = list_with_meta(pinned.size() + 1);
        // "[" + pinned + "," + search + "," + invoke + "]": every element is followed by a comma but the last.
        auto const candidate_size = 2 + pinned_bytes + entry_bytes + (pinned.size() + 1) + compact_size(search) + 1 + compact_size(invoke) + kEnvelope;
        if (candidate_size > kByteThreshold) {
            services.unpin(index);
            continue;
        }
        pinned.push_back(index);
        pinned_bytes += entry_bytes;
    }
    for (auto index : pinned)
        routed.tools.push_back(entries[index].definition);
    auto [search, invoke] = list_with_meta(pinned.size());
    routed.tools.push_back(std::move(search));
    routed.tools.push_back(std::move(invoke));
    status.mode = CatalogRoutingMode::Hybrid;
    status.pinned_direct_tools = pinned.size();
    status.searchable_overflow_tools = entries.size() - pinned.size();
    status.wire_tool_count = pinned.size() + 2;
    status.wire_catalog_bytes = wire_catalog_bytes(routed.tools);
    routed.hybrid = true;
    return routed;
}

std::string clip_text(std::string_view text, std::size_t limit)
{
    auto cleaned = shared::text::remove_control_characters(text);
    auto const trimmed = shared::text::trim(cleaned);
    if (shared::text::scalar_count(trimmed) <= limit)
        return std::string(trimmed);
    return trim_end(shared::text::scalar_prefix(trimmed, limit)) + "...";
}

std::vector<Term> tokenize(std::string_view text)
{
    std::vector<Term> terms;
    std::u32string word;
    std::u32string run;
    auto flush_word = [&] {
        if (!word.empty())
            ascii_word_terms(word, terms);
        word.clear();
    };
    auto flush_run = [&] {
        if (!run.empty())
            cjk_terms(run, terms);
        run.clear();
    };
    for (char32_t c : shared::text::to_scalars(text)) {
        if (is_ascii_letter(c) || is_ascii_digit(c)) {
            flush_run();
            word.push_back(c);
        } else if (is_cjk(c)) {
            flush_word();
            run.push_back(c);
        } else {
            flush_word();
            flush_run();
        }
    }
    flush_word();
    flush_run();
    return terms;
}

Json summary_schema(Json const& schema)
{
    if (!schema.is_object())
        return empty_object_schema();
    Json summary = Json::object();
    auto type = schema.find("type");
    summary["type"] = type != schema.end() ? *type : Json("object");
    if (auto required = schema.find("required"); required != schema.end() && required->is_array() && !required->empty())
        summary["required"] = *required;
    Json properties = Json::object();
    if (auto members = schema.find("properties"); members != schema.end() && members->is_object()) {
        std::size_t count = 0;
        for (auto const& [name, value] : members->items()) {
            if (count++ == 24)
                break;
            Json property_type = "string";
            if (value.is_object()) {
                if (auto inner = value.find("type"); inner != value.end())
                    property_type = *inner;
            }
            properties[name] = Json { { "type", std::move(property_type) } };
        }
    }
    summary["properties"] = std::move(properties);
    return summary;
}

double edit_similarity(std::u32string_view left, std::u32string_view right)
{
    auto const longest = std::max(left.size(), right.size());
    if (longest == 0)
        return 0.0;
    std::vector<std::size_t> previous(right.size() + 1);
    std::vector<std::size_t> current(right.size() + 1);
    std::iota(previous.begin(), previous.end(), 0);
    for (std::size_t i = 1; i <= left.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= right.size(); ++j) {
            std::size_t const substitution = previous[j - 1] + (left[i - 1] == right[j - 1] ? 0 : 1);
            current[j] = std::min({ previous[j] + 1, current[j - 1] + 1, substitution });
        }
        std::swap(previous, current);
    }
    return 1.0 - static_cast<double>(previous[right.size()]) / static_cast<double>(longest);
}

double term_overlap(std::string_view left, std::string_view right) { return jaccard(term_set(left), term_set(right)); }



std::string sanitize_tool_name_for_error(std::string_view name)
{
    auto cleaned = shared::text::remove_control_characters(name);
    return std::string(shared::text::trim(shared::text::scalar_prefix(cleaned, 64)));
}

namespace {

// One lower-cased field of every entry, joined by NUL bytes, so that a query is looked for in every entry in one
// pass: the pass looks for the needle's rarest byte (by its count in the fields) with memchr and compares only
// there. A needle holding a NUL byte is looked for entry by entry.
class Haystack {
public:
    void add(std::string_view field)
    {
        m_starts.push_back(m_text.size());
        m_text.append(field);
        m_text.push_back('\0');
        for (unsigned char byte : field)
            ++m_counts[byte];
    }

    // Sets `found[i]` for every entry i whose field contains `needle`.
    void mark_containing(std::string_view needle, std::vector<char>& found) const
    {
        if (needle.empty() || needle.find('\0') != std::string_view::npos) {
            for (std::size_t index = 0; index < m_starts.size(); ++index) {
                if (field(index).find(needle) != std::string_view::npos)
                    found[index] = 1;
            }
            return;
        }
        std::size_t rare = 0;
        for (std::size_t index = 1; index < needle.size(); ++index) {
            if (m_counts[static_cast<unsigned char>(needle[index])] < m_counts[static_cast<unsigned char>(needle[rare])])
                rare = index;
        }
        auto const* const begin = m_text.data();
        auto const* const end = begin + m_text.size();
        auto const* from = begin;
        while (end - from >= static_cast<std::ptrdiff_t>(needle.size())) {
            auto const* byte = static_cast<char const*>(memchr(from + rare, needle[rare], static_cast<std::size_t>(end - from) - rare));
            if (!byte)
                return;
            auto const* const start = byte - rare;
            if (end - start < static_cast<std::ptrdiff_t>(needle.size()) || memcmp(start, needle.data(), needle.size()) != 0) {
                from = start + 1;
                continue;
            }
            // One hit settles the entry: go on from the next one.
            auto const entry = static_cast<std::size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), static_cast<std::size_t>(start - begin)) - m_starts.begin()) - 1;
            found[entry] = 1;
            from = entry + 1 < m_starts.size() ? begin + m_starts[entry + 1] : end;
        }
    }

    std::string_view field(std::size_t index) const
    {
        auto const end = index + 1 < m_starts.size() ? m_starts[index + 1] - 1 : m_text.size() - 1;
        return std::string_view(m_text).substr(m_starts[index], end - m_starts[index]);
    }

private:
    std::string m_text;
    std::vector<std::size_t> m_starts;
    std::array<std::size_t, 256> m_counts {};
};

}

struct SearchIndex::Prepared {
    struct Posting {
        std::size_t document;
        // tf × 2.2 ÷ (tf + 1.2 × (0.25 + 0.75 × dl ÷ avgdl)): everything of a term's score in this document but
        // the query's side.
        double saturation;
    };
    // Per term, the documents that hold it in document order.
    std::unordered_map<std::string, std::vector<Posting>> postings;
    // Lower-cased fields: tool names, aliases, connection names, descriptions.
    std::vector<std::string> lower_tool_names;
    std::vector<std::string> lower_aliases;
    Haystack tool_names;
    Haystack aliases;
    Haystack connection_names;
    Haystack descriptions;
    // For suggestions: the lower-cased names as characters and as sorted sets of distinct terms.
    std::vector<std::u32string> tool_name_scalars;
    std::vector<std::u32string> alias_scalars;
    std::vector<std::vector<std::string>> tool_name_terms;
    std::vector<std::vector<std::string>> alias_terms;
};

SearchIndex::SearchIndex(std::vector<IndexedTool> entries)
    : m_entries(std::move(entries))
    , m_prepared(std::make_unique<Prepared>())
{
    auto& prepared = *m_prepared;
    std::vector<Document> documents;
    std::vector<double> lengths;
    documents.reserve(m_entries.size());
    double total = 0;
    for (auto const& entry : m_entries) {
        documents.push_back(search_document(entry));
        double length = 0;
        for (auto const& [term, value] : documents.back())
            length += value;
        total += length;
        lengths.push_back(length);
    }
    double const average_length = m_entries.empty() ? 1.0 : std::max(1.0, total / static_cast<double>(m_entries.size()));
    for (std::size_t index = 0; index < m_entries.size(); ++index) {
        double const norm = 1.2 * (0.25 + 0.75 * lengths[index] / average_length);
        for (auto const& [term, tf] : documents[index])
            prepared.postings[term].push_back({ index, tf * 2.2 / (tf + norm) });
        auto const& entry = m_entries[index];
        prepared.lower_tool_names.push_back(shared::text::unicode_lower(entry.tool_name));
        prepared.lower_aliases.push_back(shared::text::unicode_lower(entry.alias));
        prepared.tool_names.add(prepared.lower_tool_names.back());
        prepared.aliases.add(prepared.lower_aliases.back());
        prepared.connection_names.add(shared::text::unicode_lower(entry.connection_name));
        prepared.descriptions.add(shared::text::unicode_lower(entry.description));
        prepared.tool_name_scalars.push_back(shared::text::to_scalars(prepared.lower_tool_names.back()));
        prepared.alias_scalars.push_back(shared::text::to_scalars(prepared.lower_aliases.back()));
        prepared.tool_name_terms.push_back(term_set(prepared.lower_tool_names.back()));
        prepared.alias_terms.push_back(term_set(prepared.lower_aliases.back()));
    }
}

SearchIndex::~SearchIndex() = default;
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;

std::vector<double> SearchIndex::bm25_scores(std::string_view query) const
{
    auto const count = m_entries.size();
    if (count == 0)
        return {};
    auto const& prepared = *m_prepared;
    auto const terms = tokenize(query);
    auto const lowered = shared::text::unicode_lower(shared::text::trim(query));
    bool const has_bonus = shared::text::scalar_count(lowered) > 1;
    std::vector<double> scores(count, 0.0);
    if (!has_bonus && terms.empty())
        return scores;
    // A term repeated in the query counts once per repetition: its query sides are summed and its postings
    // walked once, in the order of its first appearance.
    std::vector<std::pair<std::vector<Prepared::Posting> const*, double>> weighted;
    std::unordered_map<std::string_view, std::size_t> seen;
    for (auto const& term : terms) {
        auto found = prepared.postings.find(term.text);
        if (found == prepared.postings.end())
            continue;
        double const df = static_cast<double>(found->second.size());
        double const idf = std::log((static_cast<double>(count) - df + 0.5) / (df + 0.5) + 1.0);
        auto [place, inserted] = seen.try_emplace(term.text, weighted.size());
        if (inserted)
            weighted.emplace_back(&found->second, 0.0);
        weighted[place->second].second += term.weight * idf;
    }
    for (auto const& [postings, weight] : weighted) {
        for (auto const& posting : *postings)
            scores[posting.document] += weight * posting.saturation;
    }
    if (!has_bonus)
        return scores;
    std::vector<char> in_name(count, 0);
    std::vector<char> in_connection(count, 0);
    std::vector<char> in_description(count, 0);
    prepared.tool_names.mark_containing(lowered, in_name);
    prepared.aliases.mark_containing(lowered, in_name);
    prepared.connection_names.mark_containing(lowered, in_connection);
    prepared.descriptions.mark_containing(lowered, in_description);
    for (std::size_t index = 0; index < count; ++index) {
        double& score = scores[index];
        if (in_name[index])
            score += lowered == prepared.lower_tool_names[index] || lowered == prepared.lower_aliases[index] ? 25 : 10;
        else if (in_connection[index])
            score += 5;
        else if (in_description[index])
            score += 3;
    }
    return scores;
}

Json SearchIndex::search_tools(std::string_view query, std::optional<std::uint64_t> limit) const
{
    auto const trimmed = shared::text::trim(query);
    auto const echoed = clip_text(trimmed, 128);
    std::size_t const most = !limit ? 5 : std::clamp<std::uint64_t>(*limit, 1, 8);
    std::vector<std::pair<std::size_t, double>> candidates;
    if (trimmed.empty() || trimmed == "*") {
        for (std::size_t index = 0; index < m_entries.size(); ++index)
            candidates.emplace_back(index, 1.0);
    } else {
        auto const scores = bm25_scores(trimmed);
        for (std::size_t index = 0; index < scores.size(); ++index) {
            if (scores[index] > 0)
                candidates.emplace_back(index, scores[index]);
        }
    }
    sort_candidates(candidates, m_entries, most);
    Json result {
        { "query", echoed },
        { "totalSearchable", m_entries.size() },
        { "matches", Json::array() },
        { "hint", kFoundHint },
    };
    auto& matches = result["matches"];
    // The compact result is the one with no match plus each match and a comma between two.
    std::size_t size = compact_size(result);
    auto const fits = [&](Json entry) {
        auto const entry_size = compact_size(entry) + (matches.empty() ? 0 : 1);
        if (size + entry_size > kSearchBudget)
            return false;
        size += entry_size;
        matches.push_back(std::move(entry));
        return true;
    };
    for (std::size_t taken = 0; taken < candidates.size() && taken < most; ++taken) {
        auto const& entry = m_entries[candidates[taken].first];
        if (fits(match_entry(entry, entry.input_schema)))
            continue;
        if (fits(match_entry(entry, summary_schema(entry.input_schema))))
            continue;
        if (matches.empty())
            matches.push_back(match_entry(entry, empty_object_schema()));
        break;
    }
    if (matches.empty())
        result["hint"] = kEmptyHint;
    return result;
}

Json SearchIndex::suggest_similar_tools(std::string_view requested, std::size_t limit) const
{
    auto const trimmed = shared::text::trim(shared::text::scalar_prefix(shared::text::trim(requested), kSuggestionNameLimit));
    Json suggestions = Json::array();
    if (m_entries.empty() || limit == 0 || trimmed.empty())
        return suggestions;
    auto const lowered = shared::text::unicode_lower(trimmed);
    auto const lowered_scalars = shared::text::to_scalars(lowered);
    auto const lowered_terms = term_set(lowered);
    auto const scores = bm25_scores(trimmed);
    auto const& prepared = *m_prepared;
    std::vector<std::pair<std::size_t, double>> candidates;
    for (std::size_t index = 0; index < m_entries.size(); ++index) {
        auto const& name = prepared.lower_tool_names[index];
        auto const& alias = prepared.lower_aliases[index];
        double const edit = std::max(edit_similarity(lowered_scalars, prepared.tool_name_scalars[index]), edit_similarity(lowered_scalars, prepared.alias_scalars[index]));
        double const overlap = std::max(jaccard(lowered_terms, prepared.tool_name_terms[index]), jaccard(lowered_terms, prepared.alias_terms[index]));
        double const contains = (name.find(lowered) != std::string::npos || alias.find(lowered) != std::string::npos) ? 4.0 : 0.0;
        if (scores[index] <= 0 && edit < 0.35 && overlap <= 0 && contains == 0)
            continue;
        candidates.emplace_back(index, scores[index] + 8 * edit + 6 * overlap + contains);
    }
    sort_candidates(candidates, m_entries, 3);
    auto const examined = std::min({ limit, std::size_t { 3 }, candidates.size() });
    for (std::size_t taken = 0; taken < examined; ++taken) {
        auto const& entry = m_entries[candidates[taken].first];
        for (auto schema : { entry.input_schema, summary_schema(entry.input_schema) }) {
            suggestions.push_back(Json { { "tool_name", entry.alias }, { "description", clip_text(entry.description, 240) }, { "inputSchema", std::move(schema) } });
            if (compact_size(suggestions) <= kSuggestionBudget)
                break;
            suggestions.erase(suggestions.size() - 1);
        }
    }
    return suggestions;
}

std::vector<double> bm25_scores(std::vector<IndexedTool> const& entries, std::string_view query)
{
    return SearchIndex(entries).bm25_scores(query);
}

Json search_tools(std::vector<IndexedTool> const& entries, std::string_view query, std::optional<std::uint64_t> limit)
{
    return SearchIndex(entries).search_tools(query, limit);
}

Json suggest_similar_tools(std::vector<IndexedTool> const& entries, std::string_view requested, std::size_t limit)
{
    return SearchIndex(entries).suggest_similar_tools(requested, limit);
}

}

}
