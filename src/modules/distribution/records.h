#pragma once
// The records the distribution sidecar answers with, the catalogue record kept as marketplace.json, the store's
// own selected.json record, the application identifier rule and the validators that decide whether an install
// result or a catalogue may be trusted.
//
// Readers take a parsed JSON value: an object (keys matched exactly, unknown keys ignored except in the two
// catalogue records, which refuse them) or an array holding exactly the fields in declaration order. The key
// "repo_id" is read as "space_id"; both together fail. Read failures are plain texts for the caller to replace.

#include "modules/distribution/distribution_error.h"
#include "shared/error.h"
#include "shared/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::modules::distribution {

struct SdkApplicationLauncher {
    std::string kind;
    std::filesystem::path executable;

    static ErrorOr<SdkApplicationLauncher> from_json(shared::json::Json const&);
    bool operator==(SdkApplicationLauncher const&) const = default;
};

struct SdkInstalledApplication {
    std::optional<shared::json::Json> requires_firmware;
    std::string id;
    std::string name;
    std::string version;
    std::string status; // "installed" or "broken"
    std::filesystem::path application_root;
    std::filesystem::path application_directory;
    SdkApplicationLauncher launcher;
    std::string space_id;
    std::string commit;

    static ErrorOr<SdkInstalledApplication> from_json(shared::json::Json const&);
    bool operator==(SdkInstalledApplication const&) const = default;
};

struct SdkListResult {
    std::vector<SdkInstalledApplication> applications;

    static ErrorOr<SdkListResult> from_json(shared::json::Json const&);
};

struct SdkApplicationInstallation {
    std::string id;
    std::string name;
    std::string version;
    std::filesystem::path application_root;
    std::string source_url;
    std::string commit;
    std::string runtime_id;
    bool replaced_existing { false };

    static ErrorOr<SdkApplicationInstallation> from_json(shared::json::Json const&);
    bool operator==(SdkApplicationInstallation const&) const = default;
};

struct SdkApplicationUninstallation {
    std::string id;
    std::filesystem::path trash_root;

    static ErrorOr<SdkApplicationUninstallation> from_json(shared::json::Json const&);
    bool operator==(SdkApplicationUninstallation const&) const = default;
};

struct MarketplaceApplication {
    std::optional<shared::json::Json> requires_firmware;
    std::string space_id;
    std::string commit;
    std::string source_url;
    std::uint32_t schema_version { 0 };
    std::string id;
    std::string name;
    std::string version;
    std::string requires_lumivox;
    std::vector<std::string> dependencies;
    std::vector<std::string> supported_host_platforms;
    std::string description;
    std::string author;
    std::string icon;
    std::optional<std::string> icon_data_url;
    bool compatible { false };
    bool host_compatible { false };

    static ErrorOr<MarketplaceApplication> from_json(shared::json::Json const&);
    bool operator==(MarketplaceApplication const&) const = default;
};

struct OfficialMarketplaceSnapshot {
    std::string catalog_commit;
    std::vector<MarketplaceApplication> applications;

    static ErrorOr<OfficialMarketplaceSnapshot> from_json(shared::json::Json const&);
    bool operator==(OfficialMarketplaceSnapshot const&) const = default;
};

// Which installed application the user last selected; selected.json holds it.
struct SelectedApplicationRecord {
    std::uint32_t schema_version { 1 };
    std::string id;
    std::string version;

    // Parses the file's text (a repeated key fails) and reads the record; validation is separate.
    static ErrorOr<SelectedApplicationRecord> from_json(std::string_view text);
    bool operator==(SelectedApplicationRecord const&) const = default;
};

// Written forms: declared field order, "space_id" never "repo_id", absent optionals left out.
void to_json(shared::json::OrderedJson&, MarketplaceApplication const&);
void to_json(shared::json::OrderedJson&, OfficialMarketplaceSnapshot const&);
void to_json(shared::json::OrderedJson&, SelectedApplicationRecord const&);

// 1 to 64 bytes; the first a lower-case ASCII letter or digit, the rest also "-", "." or "_". Checked before
// any identifier is joined to a path.
bool is_safe_application_id(std::string_view);

// Exactly 40 characters of "0"-"9" and "a"-"f".
bool is_commit_hash(std::string_view);

// The installation when the sidecar's answer matches the request and the disk (the application root is
// <store root>/apps/<id>, a real directory); else invalid_output().
DistributionResult<SdkApplicationInstallation> validate_sdk_installation(SdkApplicationInstallation, std::string_view space_id,
    std::string_view commit, std::filesystem::path const& store_root);

// The snapshot unchanged when every entry keeps the catalogue's rules; else invalid_output(). `provider` picks the
// source-address template (the build's provider by default).
DistributionResult<OfficialMarketplaceSnapshot> validate_marketplace_snapshot(OfficialMarketplaceSnapshot);
DistributionResult<OfficialMarketplaceSnapshot> validate_marketplace_snapshot(OfficialMarketplaceSnapshot, std::string_view provider);

// "selected.json schema version is not supported" or "selected.json Application identity is invalid".
ErrorOr<void> validate_selected_application(SelectedApplicationRecord const&);

}
