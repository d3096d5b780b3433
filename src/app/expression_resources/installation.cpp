#include "app/expression_resources/installation.h"

#include "app/expression_resources/installed.h"
#include "app/expression_resources/texts.h"
#include "shared/text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <unistd.h>

namespace kestrin::app::expression_resources {

namespace fs = std::filesystem;

namespace {

bool path_exists(fs::path const& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Removes the directory tree; std::filesystem never follows a symbolic link while removing.
std::error_code remove_tree(fs::path const& path)
{
    std::error_code error;
    fs::remove_all(path, error);
    return error;
}

// Writes a new file; an existing file is replaced, a symbolic link in its place is refused.
std::error_code write_bytes(fs::path const& path, std::string_view bytes)
{
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (descriptor < 0)
        return { errno, std::system_category() };
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto const result = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            std::error_code error { errno, std::system_category() };
            ::close(descriptor);
            return error;
        }
        written += static_cast<std::size_t>(result);
    }
    if (::close(descriptor) != 0)
        return { errno, std::system_category() };
    return {};
}

// The file a pack path lands on below the pack directory: its components without empty and "." ones.
std::string destination_of(std::string_view path)
{
    std::string destination;
    for (auto component : shared::text::split(path, '/')) {
        if (component.empty() || component == ".")
            continue;
        if (!destination.empty())
            destination += '/';
        destination += component;
    }
    return destination;
}

// Every path the catalogue places in the pack, in writing order.
std::vector<std::string_view> referenced_paths(Catalog const& catalog)
{
    std::vector<std::string_view> paths;
    for (auto const& expression : catalog.expressions) {
        paths.push_back(expression.preview);
        if (expression.creator.action)
            paths.push_back(expression.creator.action->path);
        if (expression.creator.sound)
            paths.push_back(expression.creator.sound->path);
    }
    return paths;
}

// "a/b" and "a//b" (or "a/./b") pass validation as two keys but would overwrite each other on disk.
ErrorOr<void> refuse_colliding_paths(Catalog const& catalog)
{
    std::map<std::string, std::string> key_by_destination { { std::string(texts::kCatalogFile), std::string(texts::kCatalogFile) } };
    for (auto path : referenced_paths(catalog)) {
        auto [entry, inserted] = key_by_destination.emplace(destination_of(path), lookup_key(path));
        if (!inserted && entry->second != lookup_key(path))
            return failure(texts::kTooLargeOrDuplicate);
    }
    return {};
}

// Writes the pack into `staging` and flushes every file, then every directory below it (deepest first), then
// `staging` itself.
ErrorOr<void> write_staging(fs::path const& staging, Catalog const& catalog, PackFiles const& files, InstallationFileOperations const& operations)
{
    std::vector<fs::path> written;
    std::set<fs::path> directories;
    for (auto path : referenced_paths(catalog)) {
        TRY(safe_entry_path(path));
        auto destination = staging / std::string(path);
        std::error_code error;
        fs::create_directories(destination.parent_path(), error);
        if (error)
            return failure(texts::kCreateDirectory, error.message());
        auto file = files.find(lookup_key(path));
        if (file == files.end())
            return failure(texts::kWriteResource, "the pack holds no file for " + std::string(path));
        if (auto error = write_bytes(destination, file->second))
            return failure(texts::kWriteResource, error.message());
        written.push_back(destination);
        for (auto directory = destination.parent_path(); directory != staging && !directory.empty(); directory = directory.parent_path())
            directories.insert(directory);
    }
    auto const catalog_path = staging / texts::kCatalogFile;
    if (auto error = write_bytes(catalog_path, write_catalog(catalog)))
        return failure(texts::kSaveCatalog, error.message());
    if (auto error = operations.flush(catalog_path))
        return failure(texts::kSaveCatalog, error.message());

    for (auto const& path : written) {
        if (auto error = operations.flush(path))
            return failure(texts::kWriteResource, error.message());
    }
    std::vector<fs::path> deepest_first(directories.begin(), directories.end());
    std::ranges::stable_sort(deepest_first, std::greater<>(), [](fs::path const& path) { return std::distance(path.begin(), path.end()); });
    deepest_first.push_back(staging);
    for (auto const& directory : deepest_first) {
        if (auto error = operations.flush(directory))
            return failure(texts::kWriteResource, error.message());
    }
    return {};
}

}

std::error_code flush_to_disk(fs::path const& path)
{
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return { errno, std::system_category() };
    std::error_code error;
    if (::fsync(descriptor) != 0)
        error = { errno, std::system_category() };
    ::close(descriptor);
    return error;
}

InstallationFileOperations InstallationFileOperations::system()
{
    return { .rename = [](fs::path const& from, fs::path const& to) {
        std::error_code error;
        fs::rename(from, to, error);
        return error;
    } };
}

ErrorOr<void> write_installation(fs::path const& root, Catalog const& catalog, PackFiles const& files,
    InstallationFileOperations const& operations)
{
    auto const parent = root.parent_path();
    if (parent.empty() || root.filename().empty())
        return failure(texts::kInvalidRoot);
    TRY(refuse_colliding_paths(catalog));

    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return failure(texts::kCreateDirectory, error.message());
    auto const staging = parent / texts::kStagingName;
    auto const backup = parent / texts::kBackupName;

    if (path_exists(staging)) {
        if (auto removed = remove_tree(staging))
            return failure(texts::kCleanStaging, removed.message());
    }
    fs::create_directory(staging, error);
    if (error)
        return failure(texts::kCreateStaging, error.message());
    TRY(write_staging(staging, catalog, files, operations));
    // What was written must read back as the same valid pack, or the old one would be replaced by a broken one.
    if (!load_installed(staging))
        return failure(texts::kTooLargeOrDuplicate);

    if (path_exists(backup)) {
        if (auto removed = remove_tree(backup))
            return failure(texts::kCleanBackup, removed.message());
    }
    if (path_exists(root)) {
        if (auto renamed = operations.rename(root, backup))
            return failure(texts::kBackupOld, renamed.message());
    }
    auto const enabled = operations.rename(staging, root);
    if (!enabled) {
        // Until the renames are on disk the backup is the only whole pack a power loss would leave; when the
        // flush fails it stays, as when its removal fails.
        auto const flushed = operations.flush(parent);
        if (!flushed && path_exists(backup))
            static_cast<void>(remove_tree(backup));
        return {};
    }
    auto first = fmt::format(fmt::runtime(texts::kEnableNew), enabled.message());
    if (!path_exists(backup))
        return Error::from_message(std::move(first));
    if (auto restored = operations.rename(backup, root))
        return failure(texts::kRestoreFailed, first, restored.message(), backup.string());
    return Error::from_message(std::move(first));
}

}
