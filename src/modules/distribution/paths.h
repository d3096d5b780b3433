#pragma once
// The application store's directory below the application data directory, and its own record selected.json
// (which installed application the user last selected). Every command builds the paths anew; they are cheap.
//
// Layout of the store root: selected.json, marketplace.json (the last good catalogue), apps/<id>/ (installed
// applications, written by the sidecar), trash/ (where an uninstall passes through), cache/python-bytecode.

#include "modules/distribution/records.h"
#include "shared/error.h"

#include <filesystem>
#include <optional>

namespace kestrin::modules::distribution {

class ApplicationStorePaths {
public:
    explicit ApplicationStorePaths(std::filesystem::path app_data_dir)
        : m_base(std::move(app_data_dir))
    {
    }

    // <app data>/cn/application-store, in every release region.
    std::filesystem::path store_root() const { return m_base / "cn" / "application-store"; }
    std::filesystem::path selected_record() const { return store_root() / "selected.json"; }
    std::filesystem::path marketplace_cache() const { return store_root() / "marketplace.json"; }
    std::filesystem::path apps_root() const { return store_root() / "apps"; }

private:
    std::filesystem::path m_base;
};

// Nothing when selected.json does not exist; errors: "cannot read selected.json: {}", "selected.json is invalid: {}",
// and the two of validate_selected_application.
ErrorOr<std::optional<SelectedApplicationRecord>> read_selected_application(ApplicationStorePaths const&);

// Validates first (nothing is written when that fails), then replaces selected.json atomically.
ErrorOr<void> publish_selected_application(ApplicationStorePaths const&, SelectedApplicationRecord const&);

// Removes selected.json; a missing file is success. "cannot remove selected.json: {}".
ErrorOr<void> clear_selected_application(ApplicationStorePaths const&);

}
