#pragma once
// The expression catalogue (desktop_catalog.json and the mobile catalogue), the rule for paths inside a pack,
// and the validation of a catalogue against the files of its pack. Validation is the only gate: everything
// that installs or shows a pack relies on a validated catalogue naming only files that exist in the pack.

#include "shared/error.h"
#include "shared/json.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::app::expression_resources {

using shared::json::Json;
using shared::json::OrderedJson;

// Largest lengths of the files of a pack.
inline constexpr std::uint64_t kMaxPreviewBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMaxActionBytes = 512 * 1024;
inline constexpr std::uint64_t kMaxSoundBytes = 4 * 1024 * 1024;

struct CatalogCreatorAsset {
    std::string path;
    std::string kind;
    std::string sha256;
    std::uint64_t size { 0 };
    std::string format;
};

struct CatalogCreator {
    std::optional<CatalogCreatorAsset> action;
    std::optional<CatalogCreatorAsset> sound;
};

struct CatalogDevice {
    std::string image_name;
    // Only whether "action" and "sound" are present matters; the values travel unchanged.
    Json assets = Json::object();

    bool has_asset(std::string_view key) const { return assets.contains(key); }
};

struct CatalogExpression {
    std::string id;
    std::string display_name;
    std::string preview;
    std::string preview_sha256;
    std::int32_t order { 0 };
    CatalogCreator creator;
    CatalogDevice device;
};

struct Catalog {
    std::uint32_t schema_version { 0 };
    std::string format;
    std::string version;
    std::string content_hash;
    std::vector<CatalogExpression> expressions;
};

// The catalogue in `bytes`. Keys the records do not name are ignored; a repeated key, a missing required key
// or a value of the wrong type fails with the reader's text (which names the key and where it stands).
ErrorOr<Catalog> read_catalog(std::string_view bytes);
// Every key of every record in its fixed order; absent actions and sounds as null.
OrderedJson catalog_to_json(Catalog const&);
// Pretty-printed with two-space indentation and no final newline.
std::string write_catalog(Catalog const&);

// A pack in memory: lookup key → file bytes. Always holds "desktop_catalog.json" with the catalogue's bytes.
using PackFiles = std::map<std::string, std::string, std::less<>>;

// The lookup key of a pack path: every backslash turned into a slash, nothing else changed.
std::string lookup_key(std::string_view path);

// The text after the last "." of the last "/"-separated component; nothing when that component has no "."
// other than a leading one.
std::optional<std::string_view> extension_of(std::string_view path);

std::string sha256_hex(std::string_view bytes);

// `path` as a relative path when it is a valid pack path: not empty, not starting with "/", and no ".."
// component nor a leading "." component (empty and inner "." components are allowed). Else "资源包包含非法路径：{}".
ErrorOr<std::filesystem::path> safe_entry_path(std::string_view path);

// Checks one creator file (an action or a sound) and adds its lookup key to `referenced`.
ErrorOr<void> check_catalog_asset(std::string_view id, std::string_view label, CatalogCreatorAsset const& asset,
    PackFiles const& files, std::string_view kind, std::string_view extension, std::string_view format,
    std::uint64_t largest_length, std::set<std::string, std::less<>>& referenced);

// Nothing when the catalogue and the files agree; else the text of the first rule that fails.
ErrorOr<void> validate_catalog(Catalog const&, PackFiles const&);

// An Error whose message is `text` with the arguments in place of its "{}" marks.
template<typename... Arguments>
Error failure(std::string_view text, Arguments const&... arguments);

}

#include <fmt/format.h>

namespace kestrin::app::expression_resources {

template<typename... Arguments>
Error failure(std::string_view text, Arguments const&... arguments)
{
    return Error::from_message(fmt::format(fmt::runtime(text), arguments...));
}

}
