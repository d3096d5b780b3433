#pragma once
// Writing a validated pack to disk so that it replaces the installed one in one directory rename. The new pack
// is written to a staging directory beside the root, the old root is moved to a backup beside it, and the
// staging directory becomes the root; when that last rename fails the backup is put back.

#include "app/expression_resources/catalog.h"

#include <filesystem>
#include <functional>
#include <system_error>

namespace kestrin::app::expression_resources {

// Flushes a file or directory to disk (fsync), not following a final symbolic link.
std::error_code flush_to_disk(std::filesystem::path const&);

// The renames and flushes of the installation, behind a seam so tests can watch them or make one fail.
struct InstallationFileOperations {
    std::function<std::error_code(std::filesystem::path const& from, std::filesystem::path const& to)> rename;
    std::function<std::error_code(std::filesystem::path const&)> flush = flush_to_disk;

    static InstallationFileOperations system();
};

// Installs `catalog` with `files` (which passed `validate_catalog`) at `root`. Staging and backup are the
// fixed names "desktop-expression-resources.staging" and ".backup" in the root's parent. Refuses, before
// anything is written, two paths that name the same file under different lookup keys. Every file and directory
// of the new pack is flushed to disk before it replaces the old root, and the old pack's backup is removed only
// once the parent directory holding the switch is flushed too, so a power loss cannot leave a root of empty
// files and no backup.
ErrorOr<void> write_installation(std::filesystem::path const& root, Catalog const& catalog, PackFiles const& files,
    InstallationFileOperations const& = InstallationFileOperations::system());

}
