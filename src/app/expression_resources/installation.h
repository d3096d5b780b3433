#pragma once
// Writing a validated pack to disk so that it replaces the installed one in one directory rename. The new pack
// is written to a staging directory beside the root, the old root is moved to a backup beside it, and the
// staging directory becomes the root; when that last rename fails the backup is put back.

#include "app/expression_resources/catalog.h"

#include <filesystem>
#include <functional>
#include <system_error>

namespace kestrin::app::expression_resources {

// The renames of the installation, behind a seam so tests can make one of them fail.
struct InstallationFileOperations {
    std::function<std::error_code(std::filesystem::path const& from, std::filesystem::path const& to)> rename;

    static InstallationFileOperations system();
};

// Installs `catalog` with `files` (which passed `validate_catalog`) at `root`. Staging and backup are the
// fixed names "desktop-expression-resources.staging" and ".backup" in the root's parent. Refuses, before
// anything is written, two paths that name the same file under different lookup keys.
ErrorOr<void> write_installation(std::filesystem::path const& root, Catalog const& catalog, PackFiles const& files,
    InstallationFileOperations const& = InstallationFileOperations::system());

}
