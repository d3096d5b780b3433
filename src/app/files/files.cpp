#include "app/files/files.h"

#include "app/files/replacement_file.h"
#include "shared/blocking.h"
#include "shared/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::app::files {

namespace {

using platform::dialogs::FileDialog;
using platform::dialogs::FileFilter;
namespace text = shared::text;

constexpr std::string_view kSaveDialogFailure = "Failed to open save dialog: ";
constexpr std::string_view kWorkPackageDialogFailure = "无法打开作品包保存窗口：";
constexpr std::string_view kPackageDialogFailure = "Failed to open package dialog: ";
constexpr std::string_view kForeignWorkPackage = "拒绝导出不属于 Daemon 作品缓存的文件。";

Error prefixed(std::string_view prefix, std::string_view detail)
{
    return Error::from_message(fmt::format("{}{}", prefix, detail));
}

std::string displayed(std::filesystem::path const& path) { return text::decode_lossy_utf8(path.native()); }

struct Package {
    std::string_view kind;
    std::string_view filter_name;
    std::vector<std::string> extensions;
};

std::array<Package, 6> const& packages()
{
    static std::array<Package, 6> const table { {
        { "work", "Lumivox work ZIP", { "zip" } },
        { "firmware", "ESP32 firmware ZIP", { "zip" } },
        { "himax_model", "Himax WE2 TFLite model", { "tflite" } },
        { "himax_firmware", "Himax PTL firmware ZIP / IMG", { "zip", "img" } },
        { "sd_resources", "SD resources tar.gz", { "tar.gz", "tgz", "gz" } },
        { "desktop_resources", "SD resources tar.gz", { "tar.gz", "tgz", "gz" } },
    } };
    return table;
}

bool is_inside(std::filesystem::path const& path, std::filesystem::path const& directory)
{
    return std::mismatch(directory.begin(), directory.end(), path.begin(), path.end()).first == directory.end();
}

// The text after the last dot; a name whose only dot leads it has none.
bool has_zip_extension(std::filesystem::path const& path)
{
    auto name = path.filename().native();
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "zip") == 0;
}

// The daemon's cache must be this user's own and closed to everybody else, its group included, or it may hold
// what others planted.
bool is_private_to_user(std::filesystem::path const& directory)
{
    struct stat status {};
    return ::stat(directory.c_str(), &status) == 0 && status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

struct OpenedSource {
    FileDescriptor fd;
    mode_t mode;
};

// Opened without following a link that replaced the resolved file, and refused unless it is a plain file.
ErrorOr<OpenedSource> open_source(std::filesystem::path const& path)
{
    // O_NONBLOCK keeps a named pipe from hanging the open; it changes nothing for a regular file.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return Error::from_message(std::strerror(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return Error::from_message(std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return Error::from_message("not a regular file");
    return OpenedSource { std::move(fd), status.st_mode };
}

// Shows the save dialog and fills the chosen file through `fill`; false when the dialog was cancelled.
// `write_failure` is the message for a failed write, with the chosen path and the system's error text.
template<typename Fill>
ErrorOr<bool> save_to_chosen_file(Dialogs& dialogs, FileDialog const& dialog, std::string_view dialog_failure,
    std::string_view write_failure, std::optional<mode_t> mode, Fill fill)
{
    auto choice = dialogs.save_file(dialog);
    if (!choice)
        return prefixed(dialog_failure, choice.error().message);
    if (!*choice)
        return false;
    auto const& destination = **choice;
    auto written = [&]() -> ErrorOr<void> {
        auto file = TRY(ReplacementFile::create(destination, mode));
        TRY(fill(file));
        return file.commit();
    }();
    if (!written)
        return Error::from_message(fmt::format(fmt::runtime(write_failure), displayed(destination), written.error().message));
    return true;
}

ErrorOr<bool> save_text_file_job(Dialogs& dialogs, std::string const& name, std::string const& contents)
{
    FileDialog dialog { .suggested_name = name, .filters = { FileFilter { "JSON", { "json" } } } };
    return save_to_chosen_file(dialogs, dialog, kSaveDialogFailure, "Failed to write file ({}): {}", std::nullopt,
        [&](ReplacementFile& file) { return file.write(contents); });
}

ErrorOr<bool> save_work_package_job(
    Dialogs& dialogs, std::filesystem::path const& cache_dir, std::string const& source_path, std::string const& default_file_name)
{
    std::error_code error;
    auto source = std::filesystem::canonical(source_path, error);
    if (error)
        return prefixed("无法读取待导出的作品包：", error.message());
    auto cache = std::filesystem::canonical(cache_dir, error);
    if (error)
        return prefixed("作品包缓存目录不可用：", error.message());
    if (!is_inside(source, cache) || !has_zip_extension(source) || !is_private_to_user(cache))
        return Error::from_message(std::string(kForeignWorkPackage));
    auto opened = open_source(source);
    if (!opened)
        return prefixed("无法读取待导出的作品包：", opened.error().message);

    auto name = text::trim(default_file_name);
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos)
        return Error::from_message("作品包文件名无效。");

    FileDialog dialog {
        .title = "导出 Lumivox 作品包",
        .suggested_name = std::string(name),
        .filters = { FileFilter { "Lumivox 作品 ZIP", { "zip" } } },
    };
    return save_to_chosen_file(dialogs, dialog, kWorkPackageDialogFailure, "无法保存作品包（{}）：{}", opened->mode,
        [&](ReplacementFile& file) { return file.copy_from(opened->fd.get()); });
}

}

std::filesystem::path work_package_cache_dir(shared::env::Environment const& environment)
{
    auto temporary = environment.raw("TMPDIR");
    std::filesystem::path base = temporary && !temporary->empty() ? std::filesystem::path(*temporary) : "/tmp";
    return base / "lumivox-work-packages";
}

std::optional<FileFilter> maintenance_package_filter(std::string_view kind)
{
    for (auto const& package : packages()) {
        if (package.kind == kind)
            return FileFilter { std::string(package.filter_name), package.extensions };
    }
    return std::nullopt;
}

Task<ErrorOr<bool>> save_text_file(std::shared_ptr<Dialogs> dialogs, std::string default_file_name, std::string contents)
{
    auto name = std::string(text::trim(default_file_name));
    if (name.empty())
        co_return Error::from_message("File name cannot be empty.");
    auto job = [dialogs, name, contents = std::move(contents)] { return save_text_file_job(*dialogs, name, contents); };
    co_return co_await shared::async::spawn_blocking_or_message(std::move(job), std::string(kSaveDialogFailure));
}

Task<ErrorOr<bool>> save_work_package(
    std::shared_ptr<Dialogs> dialogs, std::filesystem::path cache_dir, std::string source_path, std::string default_file_name)
{
    auto job = [=] { return save_work_package_job(*dialogs, cache_dir, source_path, default_file_name); };
    co_return co_await shared::async::spawn_blocking_or_message(std::move(job), std::string(kWorkPackageDialogFailure));
}

Task<ErrorOr<std::optional<std::string>>> pick_maintenance_package(std::shared_ptr<Dialogs> dialogs, std::string kind)
{
    auto job = [dialogs, kind]() -> ErrorOr<std::optional<std::string>> {
        auto filter = maintenance_package_filter(kind);
        if (!filter)
            return Error::from_message("Unsupported maintenance package kind.");
        auto choice = dialogs->open_file(FileDialog { .title = "选择固件或资源包", .filters = { *filter } });
        if (!choice)
            return prefixed(kPackageDialogFailure, choice.error().message);
        if (!*choice)
            return std::nullopt;
        return displayed(**choice);
    };
    co_return co_await shared::async::spawn_blocking_or_message(std::move(job), std::string(kPackageDialogFailure));
}

}
