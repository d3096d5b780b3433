#include "desktop_region/desktop_region.h"

#include "desktop_region/region_build.h"

#include <cstdio>
#include <fmt/format.h>
#include <cstdlib>

namespace kestrin::desktop_region {

namespace {

using shared::json::Json;

constexpr std::string_view kInvalidTable = "validated desktop region configuration";
constexpr std::string_view kNoProvider = "region provider";

ErrorOr<Json> parse_table(std::string_view text)
{
    auto table = shared::json::parse(text);
    if (!table)
        return Error::from_message(std::string(kInvalidTable) + ": " + table.error().message);
    return table;
}

// A missing member or a value of another type counts as no provider.
ErrorOr<std::string const*> provider_in(Json const& table, std::string_view region)
{
    if (!table.is_object())
        return Error::from_message(std::string(kNoProvider));
    auto record = table.find(region);
    if (record == table.end() || !record->is_object())
        return Error::from_message(std::string(kNoProvider));
    auto provider = record->find("provider");
    if (provider == record->end() || !provider->is_string())
        return Error::from_message(std::string(kNoProvider));
    return &provider->get_ref<std::string const&>();
}

// These are defects of the build, not run-time conditions.
[[noreturn]] void stop(std::string const& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

}

std::string_view build_region() { return build::kRegion; }

std::string_view region_table_text() { return build::kRegionTable; }

Json const& region_table()
{
    static Json const table = [] {
        auto parsed = parse_table(region_table_text());
        if (!parsed)
            stop(parsed.error().message);
        return std::move(*parsed);
    }();
    return table;
}

std::string const& provider()
{
    static std::string const* const value = [] {
        auto found = provider_in(region_table(), build_region());
        if (!found)
            stop(found.error().message);
        return *found;
    }();
    return *value;
}

ErrorOr<std::string> provider_of(std::string_view table_text, std::string_view region)
{
    auto table = TRY(parse_table(table_text));
    auto const* found = TRY(provider_in(table, region));
    return *found;
}

std::string space_source_url_for(std::string_view provider, std::string_view space_id, std::string_view commit)
{
    if (provider == "gitee")
        return fmt::format("{}/{}/tree/{}", build::kGiteeWebBase, space_id, commit);
    return fmt::format("{}/spaces/{}/tree/{}", build::kHuggingfaceWebBase, space_id, commit);
}

std::string space_source_url(std::string_view space_id, std::string_view commit)
{
    return space_source_url_for(provider(), space_id, commit);
}

}
