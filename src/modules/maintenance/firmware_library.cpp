#include "modules/maintenance/firmware_library.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestrin::modules::maintenance::firmware_library {

namespace fs = std::filesystem;
using shared::json::find_member;
using shared::json::Json;
using shared::json::member_or_null;
using shared::json::string_member;

namespace {

constexpr std::size_t kHistoryLength = 20;

Error system_error(std::error_code const& error) { return Error::from_message(error.message()); }
Error invalid_directory() { return Error::from_message("Invalid firmware directory"); }

// False when `path` is absent; an error when it is anything but a real directory. Only a missing entry counts as
// absent: a path through a regular file is a failure to inspect it.
ErrorOr<bool> directory_exists(fs::path const& path)
{
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT)
            return false;
        return system_error(std::error_code(errno, std::system_category()));
    }
    if (!S_ISDIR(entry.st_mode))
        return invalid_directory();
    return true;
}

// The 64-digit hash of a package file name, or nothing for any other name.
std::optional<std::string> package_hash(fs::path const& file)
{
    auto name = file.filename().native();
    if (name.size() != 68 || !name.ends_with(".zip"))
        return std::nullopt;
    auto hash = name.substr(0, 64);
    if (!std::ranges::all_of(hash, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    return hash;
}

ErrorOr<std::vector<fs::path>> job_files(fs::path const& root)
{
    auto files = TRY(list_directory(root / "jobs"));
    std::erase_if(files, [](fs::path const& file) { return file.extension() != ".json"; });
    return files;
}

// The file's bytes; the error keeps the errno so a vanished file can be told apart.
ErrorOr<std::string, std::error_code> read_whole(fs::path const& file)
{
    int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        auto count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            std::error_code error(errno, std::system_category());
            ::close(descriptor);
            return std::unexpected(error);
        }
        if (count == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return bytes;
}

// The record as an object, or nothing when it is not one.
std::optional<Json> job_record(std::string const& bytes)
{
    auto parsed = shared::json::parse(bytes, shared::json::DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::uint64_t> time_field(Json const& record, char const* key)
{
    auto const* found = find_member(record, key);
    if (!found || !found->is_number_integer())
        return std::nullopt;
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    auto value = found->get<std::int64_t>();
    if (value < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::string text_field(Json const& record, char const* key) { return std::string(string_member(record, key).value_or("")); }

ErrorOr<Json> local_packages(fs::path const& root)
{
    std::vector<std::string> hashes;
    for (auto const& file : TRY(list_directory(root / "packages"))) {
        if (auto hash = package_hash(file))
            hashes.push_back(std::move(*hash));
    }
    std::ranges::sort(hashes);

    return Json { { "hashes", hashes }, { "jobs", TRY(job_history(TRY(job_files(root)))) } };
}

ErrorOr<Json> remove_download(fs::path const& root, Json const& request)
{
    std::string const wanted(string_member(request, "sha256").value_or(""));
    for (auto const& file : TRY(list_directory(root / "packages"))) {
        if (wanted.size() != 64 || package_hash(file) != wanted)
            continue;
        std::error_code error;
        fs::remove(file, error);
        if (error)
            return system_error(error);
        return Json { { "removed", true } };
    }
    return Error::from_message("Local package not found");
}

ErrorOr<Json> clear_history(fs::path const& root)
{
    std::uint64_t cleared = 0;
    for (auto const& file : TRY(job_files(root))) {
        auto bytes = read_whole(file);
        auto record = bytes ? job_record(*bytes) : std::nullopt;
        if (record) {
            auto status = text_field(*record, "status");
            if (status == "queued" || status == "running")
                continue;
        }
        std::error_code error;
        if (!fs::remove(file, error) && error)
            return system_error(error);
        if (!error)
            ++cleared;
    }
    return Json { { "cleared", cleared } };
}

}

ErrorOr<std::vector<fs::path>> list_directory(fs::path const& directory)
{
    std::vector<fs::path> files;
    if (!TRY(directory_exists(directory)))
        return files;
    std::error_code error;
    fs::directory_iterator entry(directory, error);
    for (fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
        auto status = entry->symlink_status(error);
        // An entry removed since the directory was read is no longer listed.
        if (status.type() == fs::file_type::not_found) {
            error.clear();
            continue;
        }
        if (error)
            break;
        if (status.type() == fs::file_type::regular)
            files.push_back(entry->path());
    }
    if (error)
        return system_error(error);
    return files;
}

ErrorOr<Json> job_history(std::vector<fs::path> const& files)
{
    struct Summary {
        std::uint64_t time;
        Json json;
    };
    std::vector<Summary> jobs;
    for (auto const& file : files) {
        auto bytes = read_whole(file);
        // A job record the worker replaced or removed after the listing is simply no longer there.
        if (!bytes && bytes.error() == std::errc::no_such_file_or_directory)
            continue;
        if (!bytes)
            return system_error(bytes.error());
        auto record = job_record(*bytes);
        if (!record)
            continue;
        auto status = text_field(*record, "status");
        if (status != "failed" && status != "succeeded" && status != "interrupted")
            continue;
        auto id = text_field(*record, "id");
        if (id.empty())
            id = file.stem().string();
        auto time = time_field(*record, "updated_at_ms").or_else([&] { return time_field(*record, "created_at_ms"); }).value_or(0);
        auto release = member_or_null(*record, "release");
        jobs.push_back({ time, Json { { "id", id }, { "status", status }, { "updated_at_ms", time }, { "release", std::move(release) } } });
    }
    std::ranges::stable_sort(jobs, std::greater<> {}, &Summary::time);
    auto listed = Json::array();
    for (std::size_t index = 0; index < jobs.size() && index < kHistoryLength; ++index)
        listed.push_back(std::move(jobs[index].json));
    return listed;
}

ErrorOr<Json> execute(fs::path const& root, std::string_view action, Json const& request)
{
    if (!TRY(directory_exists(root))) {
        if (action == "local_packages")
            return Json { { "hashes", Json::array() }, { "jobs", Json::array() } };
        if (action == "clear_history")
            return Json { { "cleared", 0 } };
    }
    if (action == "local_packages")
        return local_packages(root);
    if (action == "remove_download")
        return remove_download(root, request);
    if (action == "clear_history")
        return clear_history(root);
    return Error::from_message("Invalid firmware operation");
}

}
