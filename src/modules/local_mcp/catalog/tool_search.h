#pragma once
// Routing and search over the enabled-tool index. The routed catalogue decides what "tools/list" sends: every
// definition while they are few and small ("direct"), else up to 12 pinned tools and two meta tools that search
// and invoke the rest ("hybrid"). The search ranks tools by BM25 over weighted terms plus a bonus for a name
// hit, within fixed byte budgets. Everything here is pure; sizes are bytes of json::dump_compact.

#include "modules/local_mcp/catalog/catalog.h"
#include "shared/json.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::local_mcp::catalog {

enum class CatalogRoutingMode { Direct, Hybrid };

// What the page reads of the routing; serialised with its members in declared order.
struct CatalogRoutingStatusView {
    CatalogRoutingMode mode { CatalogRoutingMode::Direct };
    std::uint64_t total_enabled_tools { 0 };
    std::uint64_t pinned_direct_tools { 0 };
    std::uint64_t searchable_overflow_tools { 0 };
    std::uint64_t wire_tool_count { 0 };
    std::uint64_t wire_catalog_bytes { 0 };
    std::uint64_t esp32_budget_bytes { 65536 };
    std::uint64_t activation_threshold_tools { 20 };
    std::uint64_t activation_threshold_bytes { 49152 };

    bool operator==(CatalogRoutingStatusView const&) const = default;
};
void to_json(shared::json::OrderedJson&, CatalogRoutingStatusView const&);

struct RoutedCatalog {
    std::vector<shared::json::Json> tools; // in wire order
    CatalogRoutingStatusView status;
    bool hybrid { false };
};

namespace tool_search {

inline constexpr char kSearchToolName[] = "desktop_mcp_search_tools";
inline constexpr char kInvokeToolName[] = "desktop_mcp_invoke_tool";

RoutedCatalog build_routed_catalog(std::vector<IndexedTool> const&);
// The same, with the compact sizes of the entries' definitions that the caller already measured.
RoutedCatalog build_routed_catalog(std::vector<IndexedTool> const&, std::vector<std::size_t> const& definition_sizes);
// The compact size of the list as one array, plus the 164 bytes of the envelope.
std::size_t wire_catalog_bytes(std::vector<shared::json::Json> const&);
// The connection names of the entries not pinned, in catalogue order, each once.
std::vector<std::string> overflow_services(std::vector<IndexedTool> const&, std::vector<bool> const& pinned_by_position);
// The names cleaned and joined with ", " within 120 characters.
std::string service_list_text(std::vector<std::string> const& services);
// The search tool, then the invoke tool, for `unpinned` tools of the services `service_list`.
std::pair<shared::json::Json, shared::json::Json> meta_tool_definitions(std::size_t unpinned, std::string_view service_list);

// Control characters removed, trimmed; beyond `limit` characters the first `limit`, trailing white space
// removed, and "...".
std::string clip_text(std::string_view, std::size_t limit);

struct Term {
    std::string text;
    double weight { 0 };
    bool operator==(Term const&) const = default;
};
std::vector<Term> tokenize(std::string_view);

// The schema cut down to types of at most 24 properties, for results over budget.
shared::json::Json summary_schema(shared::json::Json const&);
double edit_similarity(std::u32string_view, std::u32string_view);
double term_overlap(std::string_view, std::string_view);
std::string sanitize_tool_name_for_error(std::string_view);

// The search documents of an index with their document frequencies and lower-cased fields, built once and
// shared by every query on that index. Results are the same as those of a fresh build.
class SearchIndex {
public:
    explicit SearchIndex(std::vector<IndexedTool> entries);
    ~SearchIndex();
    SearchIndex(SearchIndex&&) noexcept;
    SearchIndex& operator=(SearchIndex&&) noexcept;

    std::vector<IndexedTool> const& entries() const { return m_entries; }
    std::vector<double> bm25_scores(std::string_view query) const;
    shared::json::Json search_tools(std::string_view query, std::optional<std::uint64_t> limit) const;
    shared::json::Json suggest_similar_tools(std::string_view requested, std::size_t limit) const;

private:
    struct Prepared;
    std::vector<IndexedTool> m_entries;
    std::unique_ptr<Prepared> m_prepared;
};

// The same, on a fresh build of the index.
std::vector<double> bm25_scores(std::vector<IndexedTool> const&, std::string_view query);
shared::json::Json search_tools(std::vector<IndexedTool> const&, std::string_view query, std::optional<std::uint64_t> limit);
shared::json::Json suggest_similar_tools(std::vector<IndexedTool> const&, std::string_view requested, std::size_t limit);

}

}
