#include "shared/atomic.h"

#include "shared/ids.h"
#include "shared/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::shared::atomic {

namespace {

std::string system_error_text(int error_number) { return std::strerror(error_number); }

Error failure(std::string_view what, std::string_view detail)
{
    return Error::from_message(fmt::format("{}: {}", what, detail));
}

// Removes the temporary file unless the write got as far as publishing it.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    ~TemporaryFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_published)
            ::unlink(m_path.c_str());
    }
    int& fd() { return m_fd; }
    void published() { m_published = true; }

private:
    std::filesystem::path m_path;
    int m_fd { -1 };
    bool m_published { false };
};

}

ErrorOr<void> write_text_atomic(std::filesystem::path const& target, std::string_view contents, Clobber clobber, std::optional<mode_t> exact_mode)
{
    auto parent = target.parent_path();
    if (parent.empty() || !target.has_filename())
        return Error::from_message("record path has no parent directory");
    std::error_code create_error;
    std::filesystem::create_directories(parent, create_error);
    if (create_error)
        return failure("cannot create record directory", create_error.message());

    auto temporary = TRY(temporary_path(target));
    TemporaryFile file(temporary);
    file.fd() = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, exact_mode.value_or(0666));
    if (file.fd() < 0) {
        // Nothing was created, so there is nothing to remove.
        file.published();
        return failure("cannot create temporary record", system_error_text(errno));
    }
    if (exact_mode && ::fchmod(file.fd(), *exact_mode) != 0)
        return failure("cannot create temporary record", system_error_text(errno));
    std::size_t written = 0;
    while (written < contents.size()) {
        auto result = ::write(file.fd(), contents.data() + written, contents.size() - written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return failure("cannot write temporary record", system_error_text(errno));
        }
        written += static_cast<std::size_t>(result);
    }
    if (::fsync(file.fd()) != 0)
        return failure("cannot flush temporary record", system_error_text(errno));
    ::close(std::exchange(file.fd(), -1));

    if (clobber == Clobber::Replace) {
        TRY(replace_file(temporary, target));
    } else if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        return failure("cannot atomically replace record", system_error_text(errno));
    }
    file.published();
    return sync_parent_directory(parent);
}

ErrorOr<std::filesystem::path> temporary_path(std::filesystem::path const& target)
{
    auto name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name))
        return Error::from_message("record filename is invalid");
    return target.parent_path() / fmt::format(".{}.{}.tmp", name, ids::uuid_v4());
}

ErrorOr<void> replace_file(std::filesystem::path const& temporary, std::filesystem::path const& target)
{
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return failure("cannot atomically replace record", system_error_text(errno));
    return {};
}

ErrorOr<void> sync_parent_directory(std::filesystem::path const& directory)
{
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failure("cannot flush record directory", system_error_text(errno));
    int result = ::fsync(fd);
    int error_number = errno;
    ::close(fd);
    if (result != 0)
        return failure("cannot flush record directory", system_error_text(error_number));
    return {};
}

ErrorOr<void> write_json_atomic(std::filesystem::path const& target, json::OrderedJson const& record, Clobber clobber)
{
    return write_text_atomic(target, json::dump_pretty(record), clobber, std::nullopt);
}

ErrorOr<void> write_json_atomic(std::filesystem::path const& target, json::Json const& record, Clobber clobber)
{
    return write_text_atomic(target, json::dump_pretty(record), clobber, std::nullopt);
}

}
