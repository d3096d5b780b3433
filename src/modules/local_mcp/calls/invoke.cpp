#include "modules/local_mcp/calls/invoke.h"

#include "modules/local_mcp/calls/audit.h"
#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/catalog/tool_search.h"
#include "modules/local_mcp/store/state.h"
#include "shared/text.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <limits>

namespace kestrin::modules::local_mcp::calls {

using catalog::IndexedTool;
using catalog::ResolvedCatalogEntry;
using store::Connection;
using store::LocalMcpState;

namespace {

using shared::json::Json;
namespace asio = shared::async::asio;

constexpr char kMetaProvider[] = "metaGateway";
constexpr char kSearchShortName[] = "search_tools";
constexpr char kInvokeShortName[] = "invoke_tool";
constexpr std::size_t kSuggestionLimit = 3;

Json content_result(Json const& payload, bool is_error)
{
    Json result = { { "content", Json::array({ { { "type", "text" }, { "text", shared::json::dump_compact(payload) } } }) } };
    if (is_error)
        result["isError"] = true;
    return result;
}

std::uint64_t elapsed_milliseconds(std::chrono::steady_clock::time_point start)
{
    auto const elapsed = std::chrono::steady_clock::now() - start;
    auto const count = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (count < 0)
        return 0;
    return static_cast<std::uint64_t>(count);
}

InvokeOutcome invoke_refusal(std::string code, std::string reason)
{
    return InvokeOutcome::err(kMetaProvider, kInvokeShortName, std::move(code), std::nullopt, std::move(reason));
}

// The search meta tool's limit: a non-negative integer, else none.
std::optional<std::uint64_t> search_limit(Json const& arguments)
{
    if (!arguments.is_object())
        return std::nullopt;
    auto found = arguments.find("limit");
    if (found == arguments.end() || !found->is_number_integer())
        return std::nullopt;
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    auto const value = found->get<std::int64_t>();
    if (value < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

ResolvedCatalogEntry const* resolve_target(std::vector<ResolvedCatalogEntry> const& entries, std::string_view target)
{
    for (auto const& entry : entries) {
        if (entry.alias == target)
            return entry.tool.contains("name") && entry.tool["name"].is_string() ? &entry : nullptr;
    }
    ResolvedCatalogEntry const* match = nullptr;
    for (auto const& entry : entries) {
        auto name = entry.tool.find("name");
        if (name == entry.tool.end() || !name->is_string() || name->get_ref<std::string const&>() != target)
            continue;
        if (match)
            return nullptr;
        match = &entry;
    }
    return match;
}

struct Call {
    std::vector<Connection> connections;
    Json arguments;
    shell::AppHandle* app;
    std::shared_ptr<LocalMcpState> state;
    ToolExecutor const& execute;
};

shared::async::Task<InvokeOutcome> run_invoke_meta(Call const& call, std::vector<IndexedTool> const& indexed)
{
    auto const& arguments = call.arguments;
    if (!arguments.is_object())
        co_return invoke_refusal("invalid_arguments", "invoke_tool arguments must be an object");
    auto name = arguments.find("tool_name");
    if (name == arguments.end() || !name->is_string() || shared::text::trim(name->get_ref<std::string const&>()).empty())
        co_return invoke_refusal("invalid_arguments", "missing or empty tool_name");
    std::string const target(shared::text::trim(name->get_ref<std::string const&>()));
    Json inner = Json::object();
    if (auto found = arguments.find("arguments"); found != arguments.end() && !found->is_null()) {
        if (!found->is_object())
            co_return invoke_refusal("invalid_arguments", "inner arguments must be a JSON object");
        inner = *found;
    }
    if (target == catalog::tool_search::kSearchToolName || target == catalog::tool_search::kInvokeToolName)
        co_return invoke_refusal("meta_tool_recursion_forbidden", "meta-tool recursion forbidden");

    auto const entries = catalog::resolved_catalog_entries(call.connections);
    auto const* entry = resolve_target(entries, target);
    if (!entry) {
        auto candidates = catalog::tool_search::suggest_similar_tools(indexed, target, kSuggestionLimit);
        auto hint = candidates.empty()
            ? "Tool not found or disabled. Call desktop_mcp_search_tools with broader keywords to find enabled tools."
            : "Tool not found or ambiguous. Immediately retry desktop_mcp_invoke_tool with one of the exact tool_name values from candidates, or call desktop_mcp_search_tools.";
        Json payload = {
            { "candidates", std::move(candidates) },
            { "error", "tool_not_found" },
            { "hint", hint },
            { "requested", catalog::tool_search::sanitize_tool_name_for_error(target) },
        };
        InvokeOutcome outcome;
        outcome.result = content_result(payload, true);
        outcome.tool = kInvokeShortName;
        outcome.provider = kMetaProvider;
        outcome.error_code = "tool_not_found";
        outcome.reason = "tool_not_found";
        co_return outcome;
    }
    auto outcome = co_await call.execute(entry->connection, entry->tool["name"].get<std::string>(), inner, call.app, call.state);
    co_return InvokeOutcome::with_audit_target(std::move(outcome), entry->alias, std::move(inner));
}

shared::async::Task<InvokeOutcome> run_meta(Call const& call, std::string const& name)
{
    bool const search = name == catalog::tool_search::kSearchToolName;
    auto const indexed = catalog::index_enabled_tools(call.connections);
    auto const routed = catalog::tool_search::build_routed_catalog(indexed);
    if (!routed.hybrid) {
        co_return InvokeOutcome::err(kMetaProvider, search ? kSearchShortName : kInvokeShortName,
            "desktop_mcp_unavailable", std::nullopt, "meta-gateway inactive in direct mode");
    }
    if (search) {
        std::string query;
        if (call.arguments.is_object()) {
            if (auto found = call.arguments.find("query"); found != call.arguments.end() && found->is_string())
                query = found->get<std::string>();
        }
        co_return InvokeOutcome::ok(kMetaProvider, kSearchShortName,
            text_result(catalog::tool_search::search_tools(indexed, query, search_limit(call.arguments))));
    }
    co_return co_await run_invoke_meta(call, indexed);
}

shared::async::Task<InvokeOutcome> run_direct(Call const& call, std::string const& name)
{
    auto const entries = catalog::resolved_catalog_entries(call.connections);
    for (auto const& entry : entries) {
        if (entry.alias != name)
            continue;
        auto tool_name = entry.tool.find("name");
        if (tool_name == entry.tool.end() || !tool_name->is_string())
            break;
        co_return co_await call.execute(entry.connection, tool_name->get<std::string>(), call.arguments, call.app, call.state);
    }
    co_return InvokeOutcome::err("unknown", "", "desktop_mcp_unavailable", std::nullopt, "unknown or disabled tool alias");
}

}

InvokeOutcome InvokeOutcome::ok(std::string provider, std::string tool, Json result)
{
    InvokeOutcome outcome;
    outcome.result = std::move(result);
    outcome.tool = std::move(tool);
    outcome.provider = std::move(provider);
    outcome.success = true;
    return outcome;
}

InvokeOutcome InvokeOutcome::err(std::string provider, std::string tool, std::string code,
    std::optional<std::string> detail, std::optional<std::string> reason)
{
    Json payload = { { "error", code } };
    if (detail) {
        if (auto trimmed = shared::text::trim(*detail); !trimmed.empty())
            payload["detail"] = std::string(trimmed);
    }
    InvokeOutcome outcome;
    outcome.result = content_result(payload, true);
    outcome.tool = std::move(tool);
    outcome.provider = std::move(provider);
    outcome.error_code = std::move(code);
    outcome.reason = reason ? std::move(reason) : std::move(detail);
    return outcome;
}

InvokeOutcome InvokeOutcome::with_audit_target(InvokeOutcome outcome, std::string alias, Json arguments)
{
    outcome.audit_alias = std::move(alias);
    outcome.audit_arguments = std::move(arguments);
    return outcome;
}

Json text_result(Json const& payload)
{
    return content_result(payload, false);
}

shared::async::Task<Json> invoke_tool(std::vector<Connection> connections, Json params,
    std::optional<std::filesystem::path> audit_path, shell::AppHandle* app, std::shared_ptr<LocalMcpState> state,
    ToolExecutor execute)
{
    // A cancellation is looked at, never thrown at the next wait: the flag belongs to the whole spawned thread, and
    // the spawn's own hand-back of the result or failure would throw it too, outside any handler, ending the
    // program. Cancelled operations still end with their error.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto const start = std::chrono::steady_clock::now();
    std::optional<std::string> name;
    Json arguments = nullptr;
    if (params.is_object()) {
        if (auto found = params.find("name"); found != params.end() && found->is_string())
            name = found->get<std::string>();
        if (auto found = params.find("arguments"); found != params.end())
            arguments = *found;
    }

    Call const call { std::move(connections), arguments, app, std::move(state), execute };
    InvokeOutcome outcome;
    if (!name)
        outcome = InvokeOutcome::err("unknown", "", "desktop_mcp_unavailable", std::nullopt, "missing tool name");
    else if (*name == catalog::tool_search::kSearchToolName || *name == catalog::tool_search::kInvokeToolName)
        outcome = co_await run_meta(call, *name);
    else
        outcome = co_await run_direct(call, *name);

    auto const elapsed = elapsed_milliseconds(start);
    // A caller that gave up has already answered; the call leaves no trace.
    auto const cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        co_return std::move(outcome.result);

    auto record = audit::build_record(outcome.audit_alias.value_or(name.value_or("")), outcome.provider, outcome.tool,
        outcome.audit_arguments.value_or(arguments), elapsed, outcome.success, outcome.error_code, outcome.reason);
    if (audit_path) {
        try {
            co_await shared::async::spawn_blocking([path = *audit_path, record = std::move(record)] {
                audit::append_entry_with_limit(path, record, audit::kAuditLimitBytes);
            });
        } catch (std::exception const&) {
            // The answer never depends on the audit.
        }
    }
    co_return std::move(outcome.result);
}

}
