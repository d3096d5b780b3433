#include "modules/distribution/records.h"

#include "desktop_region/desktop_region.h"
#include "shared/crypto.h"
#include "shared/log.h"
#include "shared/paths.h"
#include "shared/text.h"

#include <fmt/format.h>
#include <initializer_list>
#include <limits>
#include <set>
#include <sys/stat.h>

namespace kestrin::modules::distribution {

namespace {

using shared::json::Json;
using shared::json::OrderedJson;
using shared::text::is_blank;
namespace fs = std::filesystem;

enum class UnknownKeys { Ignore, Refuse };

// The values of one record, in declaration order, from its object or array form.
class Fields {
public:
    static ErrorOr<Fields> open(Json const& value, std::initializer_list<std::string_view> names, UnknownKeys unknown)
    {
        Fields fields;
        fields.m_names.assign(names.begin(), names.end());
        if (value.is_array()) {
            if (value.size() != fields.m_names.size())
                return Error::from_message(fmt::format("expected {} fields, found {}", fields.m_names.size(), value.size()));
            for (auto const& element : value)
                fields.m_values.push_back(&element);
            return fields;
        }
        if (!value.is_object())
            return Error::from_message("expected an object or an array");
        bool has_space_id = false;
        for (auto name : fields.m_names) {
            auto found = value.find(std::string(name));
            Json const* field = found == value.end() ? nullptr : &*found;
            if (name == "space_id") {
                has_space_id = true;
                auto alias = value.find("repo_id");
                if (alias != value.end()) {
                    if (field)
                        return Error::from_message("duplicate field `space_id`");
                    field = &*alias;
                }
            }
            fields.m_values.push_back(field);
        }
        if (unknown == UnknownKeys::Refuse) {
            for (auto const& [key, ignored] : value.items()) {
                bool known = std::ranges::find(fields.m_names, std::string_view(key)) != fields.m_names.end()
                    || (has_space_id && key == "repo_id");
                if (!known)
                    return Error::from_message(fmt::format("unknown field `{}`", key));
            }
        }
        return fields;
    }

    // Absent and null both read as nothing.
    Json const* optional(std::string_view name) const
    {
        auto const* value = m_values[index_of(name)];
        return value && !value->is_null() ? value : nullptr;
    }

    ErrorOr<Json const*> required(std::string_view name) const
    {
        auto const* value = m_values[index_of(name)];
        if (!value)
            return Error::from_message(fmt::format("missing field `{}`", name));
        return value;
    }

    ErrorOr<std::string> text(std::string_view name) const
    {
        auto const* value = TRY(required(name));
        if (!value->is_string())
            return wrong_type(name);
        return value->get<std::string>();
    }

    ErrorOr<std::optional<std::string>> optional_text(std::string_view name) const
    {
        auto const* value = optional(name);
        if (!value)
            return std::optional<std::string>();
        if (!value->is_string())
            return wrong_type(name);
        return std::optional(value->get<std::string>());
    }

    ErrorOr<fs::path> path(std::string_view name) const { return fs::path(TRY(text(name))); }

    ErrorOr<bool> boolean(std::string_view name) const
    {
        auto const* value = TRY(required(name));
        if (!value->is_boolean())
            return wrong_type(name);
        return value->get<bool>();
    }

    ErrorOr<std::uint32_t> u32(std::string_view name) const
    {
        auto const* value = TRY(required(name));
        if (value->is_number_unsigned() && value->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(value->get<std::uint64_t>());
        if (value->is_number_integer() && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(value->get<std::int64_t>());
        return wrong_type(name);
    }

    ErrorOr<std::vector<std::string>> texts(std::string_view name) const
    {
        auto const* value = TRY(required(name));
        if (!value->is_array())
            return wrong_type(name);
        std::vector<std::string> result;
        for (auto const& element : *value) {
            if (!element.is_string())
                return wrong_type(name);
            result.push_back(element.get<std::string>());
        }
        return result;
    }

    std::optional<Json> any(std::string_view name) const
    {
        auto const* value = optional(name);
        return value ? std::optional(*value) : std::nullopt;
    }

    template<typename Record>
    ErrorOr<Record> record(std::string_view name) const
    {
        auto const* value = TRY(required(name));
        auto result = Record::from_json(*value);
        if (!result)
            return Error::from_message(fmt::format("field `{}`: {}", name, result.error().message));
        return result;
    }

    template<typename Record>
    ErrorOr<std::vector<Record>> records(std::string_view name) const
    {
        auto const* value = TRY(required(name));
        if (!value->is_array())
            return wrong_type(name);
        std::vector<Record> result;
        for (auto const& element : *value) {
            auto item = Record::from_json(element);
            if (!item)
                return Error::from_message(fmt::format("field `{}` entry {}: {}", name, result.size(), item.error().message));
            result.push_back(std::move(*item));
        }
        return result;
    }

private:
    std::size_t index_of(std::string_view name) const
    {
        return static_cast<std::size_t>(std::ranges::find(m_names, name) - m_names.begin());
    }
    static Error wrong_type(std::string_view name) { return Error::from_message(fmt::format("invalid type for field `{}`", name)); }

    std::vector<std::string_view> m_names;
    std::vector<Json const*> m_values;
};

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

constexpr std::size_t kIconDataUrlLimit = 350000;
constexpr std::size_t kIconBytesLimit = 262144;

bool icon_data_url_ok(std::string_view url)
{
    if (url.size() > kIconDataUrlLimit)
        return false;
    auto comma = url.find(',');
    if (comma == std::string_view::npos)
        return false;
    static constexpr std::string_view kPrefixes[] = { "data:image/png;base64", "data:image/gif;base64", "data:image/jpeg;base64",
        "data:image/webp;base64", "data:image/svg+xml;base64" };
    if (std::ranges::find(kPrefixes, url.substr(0, comma)) == std::end(kPrefixes))
        return false;
    auto payload = url.substr(comma + 1);
    auto decoded = shared::crypto::base64_decode(payload);
    // Only the canonical encoding counts: re-encoding must give the same text back.
    if (!decoded || shared::crypto::base64_encode(*decoded) != payload)
        return false;
    return !decoded->empty() && decoded->size() <= kIconBytesLimit;
}

bool host_platforms_ok(std::vector<std::string> const& platforms)
{
    if (platforms.empty())
        return false;
    std::set<std::string_view> seen;
    for (auto const& platform : platforms) {
        if (platform != "macos" && platform != "windows")
            return false;
        if (!seen.insert(platform).second)
            return false;
    }
    return true;
}

bool marketplace_entry_ok(MarketplaceApplication const& entry, std::string_view provider, std::set<std::string_view>& ids,
    std::set<std::string_view>& spaces)
{
    if (entry.schema_version != 2 && entry.schema_version != 3)
        return false;
    auto slash = entry.space_id.find('/');
    if (slash == std::string::npos)
        return false;
    if (!is_commit_hash(entry.commit))
        return false;
    if (entry.source_url != desktop_region::space_source_url_for(provider, entry.space_id, entry.commit))
        return false;
    if (!is_safe_application_id(entry.id))
        return false;
    if (std::string_view(entry.space_id).substr(slash + 1) != "Lumivox-" + entry.id)
        return false;
    if (ids.contains(entry.id) || spaces.contains(entry.space_id))
        return false;
    ids.insert(entry.id);
    spaces.insert(entry.space_id);
    if (is_blank(entry.name))
        return false;
    if (entry.icon_data_url && !icon_data_url_ok(*entry.icon_data_url))
        return false;
    if (is_blank(entry.version) || is_blank(entry.requires_lumivox))
        return false;
    if (std::ranges::any_of(entry.dependencies, is_blank))
        return false;
    return host_platforms_ok(entry.supported_host_platforms);
}

}

ErrorOr<SdkApplicationLauncher> SdkApplicationLauncher::from_json(Json const& value)
{
    auto fields = TRY(Fields::open(value, { "kind", "executable" }, UnknownKeys::Ignore));
    return SdkApplicationLauncher { TRY(fields.text("kind")), TRY(fields.path("executable")) };
}

ErrorOr<SdkInstalledApplication> SdkInstalledApplication::from_json(Json const& value)
{
    auto fields = TRY(Fields::open(value,
        { "requires_firmware", "id", "name", "version", "status", "application_root", "application_directory", "launcher", "space_id", "commit" },
        UnknownKeys::Ignore));
    SdkInstalledApplication result;
    result.requires_firmware = fields.any("requires_firmware");
    result.id = TRY(fields.text("id"));
    result.name = TRY(fields.text("name"));
    result.version = TRY(fields.text("version"));
    result.status = TRY(fields.text("status"));
    result.application_root = TRY(fields.path("application_root"));
    result.application_directory = TRY(fields.path("application_directory"));
    result.launcher = TRY(fields.record<SdkApplicationLauncher>("launcher"));
    result.space_id = TRY(fields.text("space_id"));
    result.commit = TRY(fields.text("commit"));
    return result;
}

ErrorOr<SdkListResult> SdkListResult::from_json(Json const& value)
{
    auto fields = TRY(Fields::open(value, { "applications" }, UnknownKeys::Ignore));
    return SdkListResult { TRY(fields.records<SdkInstalledApplication>("applications")) };
}

ErrorOr<SdkApplicationInstallation> SdkApplicationInstallation::from_json(Json const& value)
{
    auto fields = TRY(Fields::open(value,
        { "id", "name", "version", "application_root", "source_url", "commit", "runtime_id", "replaced_existing" }, UnknownKeys::Ignore));
    SdkApplicationInstallation result;
    result.id = TRY(fields.text("id"));
    result.name = TRY(fields.text("name"));
    result.version = TRY(fields.text("version"));
    result.application_root = TRY(fields.path("application_root"));
    result.source_url = TRY(fields.text("source_url"));
    result.commit = TRY(fields.text("commit"));
    result.runtime_id = TRY(fields.text("runtime_id"));
    result.replaced_existing = TRY(fields.boolean("replaced_existing"));
    return result;
}

ErrorOr<SdkApplicationUninstallation> SdkApplicationUninstallation::from_json(Json const& value)
{
    auto fields = TRY(Fields::open(value, { "id", "trash_root" }, UnknownKeys::Ignore));
    return SdkApplicationUninstallation { TRY(fields.text("id")), TRY(fields.path("trash_root")) };
}

ErrorOr<MarketplaceApplication> MarketplaceApplication::from_json(Json const& value)
{
    auto fields = TRY(Fields::open(value,
        { "requires_firmware", "space_id", "commit", "source_url", "schema_version", "id", "name", "version", "requires_lumivox",
            "dependencies", "supported_host_platforms", "description", "author", "icon", "icon_data_url", "compatible", "host_compatible" },
        UnknownKeys::Refuse));
    MarketplaceApplication result;
    result.requires_firmware = fields.any("requires_firmware");
    result.space_id = TRY(fields.text("space_id"));
    result.commit = TRY(fields.text("commit"));
    result.source_url = TRY(fields.text("source_url"));
    result.schema_version = TRY(fields.u32("schema_version"));
    result.id = TRY(fields.text("id"));
    result.name = TRY(fields.text("name"));
    result.version = TRY(fields.text("version"));
    result.requires_lumivox = TRY(fields.text("requires_lumivox"));
    result.dependencies = TRY(fields.texts("dependencies"));
    result.supported_host_platforms = TRY(fields.texts("supported_host_platforms"));
    result.description = TRY(fields.text("description"));
    result.author = TRY(fields.text("author"));
    result.icon = TRY(fields.text("icon"));
    result.icon_data_url = TRY(fields.optional_text("icon_data_url"));
    result.compatible = TRY(fields.boolean("compatible"));
    result.host_compatible = TRY(fields.boolean("host_compatible"));
    return result;
}

ErrorOr<OfficialMarketplaceSnapshot> OfficialMarketplaceSnapshot::from_json(Json const& value)
{
    auto fields = TRY(Fields::open(value, { "catalog_commit", "applications" }, UnknownKeys::Refuse));
    return OfficialMarketplaceSnapshot { TRY(fields.text("catalog_commit")), TRY(fields.records<MarketplaceApplication>("applications")) };
}

ErrorOr<SelectedApplicationRecord> SelectedApplicationRecord::from_json(std::string_view text)
{
    auto value = TRY(shared::json::parse(text, shared::json::DuplicateKeys::Refuse));
    auto fields = TRY(Fields::open(value, { "schema_version", "id", "version" }, UnknownKeys::Refuse));
    return SelectedApplicationRecord { TRY(fields.u32("schema_version")), TRY(fields.text("id")), TRY(fields.text("version")) };
}

void to_json(OrderedJson& json, MarketplaceApplication const& entry)
{
    json = OrderedJson::object();
    if (entry.requires_firmware)
        json["requires_firmware"] = OrderedJson(*entry.requires_firmware);
    json["space_id"] = entry.space_id;
    json["commit"] = entry.commit;
    json["source_url"] = entry.source_url;
    json["schema_version"] = entry.schema_version;
    json["id"] = entry.id;
    json["name"] = entry.name;
    json["version"] = entry.version;
    json["requires_lumivox"] = entry.requires_lumivox;
    json["dependencies"] = entry.dependencies;
    json["supported_host_platforms"] = entry.supported_host_platforms;
    json["description"] = entry.description;
    json["author"] = entry.author;
    json["icon"] = entry.icon;
    if (entry.icon_data_url)
        json["icon_data_url"] = *entry.icon_data_url;
    json["compatible"] = entry.compatible;
    json["host_compatible"] = entry.host_compatible;
}

void to_json(OrderedJson& json, OfficialMarketplaceSnapshot const& snapshot)
{
    json = OrderedJson::object();
    json["catalog_commit"] = snapshot.catalog_commit;
    json["applications"] = OrderedJson::array();
    for (auto const& entry : snapshot.applications)
        json["applications"].push_back(OrderedJson(entry));
}

void to_json(OrderedJson& json, SelectedApplicationRecord const& record)
{
    json = OrderedJson::object();
    json["schema_version"] = record.schema_version;
    json["id"] = record.id;
    json["version"] = record.version;
}

bool is_safe_application_id(std::string_view id)
{
    if (id.empty() || id.size() > 64 || !is_lower_alnum(id.front()))
        return false;
    return std::ranges::all_of(id.substr(1), [](char c) { return is_lower_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_commit_hash(std::string_view text)
{
    return text.size() == 40 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

DistributionResult<SdkApplicationInstallation> validate_sdk_installation(SdkApplicationInstallation installation,
    std::string_view space_id, std::string_view commit, fs::path const& store_root)
{
    auto root = shared::paths::canonical_or_none(installation.application_root);
    if (!root) {
        shared::log::info("application-store", "sdk_install_root_unavailable");
        return invalid_output();
    }
    if (!is_safe_application_id(installation.id))
        return invalid_output();
    auto expected = store_root / "apps" / installation.id;
    struct stat entry;
    if (::lstat(expected.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode))
        return invalid_output();
    auto expected_root = shared::paths::canonical_or_none(expected);
    if (!expected_root)
        return invalid_output();

    bool commit_match = installation.commit == commit;
    bool source_match = installation.source_url == desktop_region::space_source_url(space_id, commit);
    bool root_match = *root == *expected_root;
    auto last = root->filename().string();
    bool id_match = shared::text::is_valid_utf8(last) && last == installation.id;
    bool texts_present = !is_blank(installation.name) && !is_blank(installation.version) && !is_blank(installation.runtime_id);
    if (commit_match && source_match && texts_present && root_match && id_match)
        return installation;
    shared::log::info("application-store",
        fmt::format("sdk_install_identity_invalid commit_match={} source_match={} root_match={} id_match={}", commit_match, source_match,
            root_match, id_match));
    return invalid_output();
}

DistributionResult<OfficialMarketplaceSnapshot> validate_marketplace_snapshot(OfficialMarketplaceSnapshot snapshot, std::string_view provider)
{
    if (!is_commit_hash(snapshot.catalog_commit))
        return invalid_output();
    std::set<std::string_view> ids;
    std::set<std::string_view> spaces;
    for (auto const& entry : snapshot.applications) {
        if (!marketplace_entry_ok(entry, provider, ids, spaces))
            return invalid_output();
    }
    return snapshot;
}

DistributionResult<OfficialMarketplaceSnapshot> validate_marketplace_snapshot(OfficialMarketplaceSnapshot snapshot)
{
    return validate_marketplace_snapshot(std::move(snapshot), desktop_region::provider());
}

ErrorOr<void> validate_selected_application(SelectedApplicationRecord const& record)
{
    if (record.schema_version != 1)
        return Error::from_message("selected.json schema version is not supported");
    if (!is_safe_application_id(record.id) || is_blank(record.version))
        return Error::from_message("selected.json Application identity is invalid");
    return {};
}

DistributionError process_error(RunFailure failure)
{
    switch (failure) {
    case RunFailure::Cancelled:
        return { "operation_cancelled", "Application download was cancelled", std::nullopt };
    case RunFailure::TimedOut:
        return { "distribution_timed_out", "Application distribution command timed out", std::nullopt };
    case RunFailure::OutputOverLimit:
        return { "distribution_output_invalid", "Application distribution output exceeds the supported limit", std::nullopt };
    case RunFailure::StartFailed:
    case RunFailure::WaitFailed:
        break;
    }
    return { "distribution_process_failed", "Application distribution command failed", std::nullopt };
}

DistributionError invalid_output() { return { "distribution_output_invalid", "Application distribution output is invalid", std::nullopt }; }

}
