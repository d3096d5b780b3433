#include "app/files/replacement_file.h"

#include "shared/ids.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrin::app::files {

namespace {

Error system_error(int number) { return Error::from_message(std::strerror(number)); }

// The hidden name stays well below the file system's name limit whatever the target is called.
constexpr std::size_t kNamePrefixLimit = 64;

std::filesystem::path resolved_target(std::filesystem::path const& target)
{
    struct stat link_status {};
    if (::lstat(target.c_str(), &link_status) != 0 || !S_ISLNK(link_status.st_mode))
        return target;
    std::error_code error;
    auto resolved = std::filesystem::canonical(target, error);
    // A dangling link is replaced itself.
    return error ? target : resolved;
}

}

ReplacementFile::ReplacementFile(std::filesystem::path temporary, std::filesystem::path target, int fd)
    : m_temporary(std::move(temporary))
    , m_target(std::move(target))
    , m_fd(fd)
{
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : m_temporary(std::move(other.m_temporary))
    , m_target(std::move(other.m_target))
    , m_fd(std::exchange(other.m_fd, -1))
{
    other.m_temporary.clear();
}

ReplacementFile::~ReplacementFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_temporary.empty())
        ::unlink(m_temporary.c_str());
}

ErrorOr<ReplacementFile> ReplacementFile::create(std::filesystem::path const& target, std::optional<mode_t> mode)
{
    auto final_target = resolved_target(target);
    // The rename needs only the directory's write right; a file the user may not write must fail as a direct
    // write to it would, not be replaced.
    int existing = ::open(final_target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (existing >= 0)
        ::close(existing);
    else if (errno != ENOENT)
        return system_error(errno);
    auto name = final_target.filename().native().substr(0, kNamePrefixLimit);
    auto temporary = final_target.parent_path() / ("." + name + "." + shared::ids::uuid_v4() + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return system_error(errno);
    ReplacementFile file(temporary, final_target, fd);
    if (!mode) {
        struct stat existing {};
        if (::stat(final_target.c_str(), &existing) == 0)
            mode = existing.st_mode;
    }
    if (mode && ::fchmod(fd, *mode & 0777) != 0)
        return system_error(errno);
    return file;
}

ErrorOr<void> ReplacementFile::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return system_error(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

ErrorOr<void> ReplacementFile::copy_from(int fd)
{
    std::array<char, 128 * 1024> buffer;
    while (true) {
        auto count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return system_error(errno);
        }
        if (count == 0)
            return {};
        TRY(write({ buffer.data(), static_cast<std::size_t>(count) }));
    }
}

ErrorOr<void> ReplacementFile::commit()
{
    if (::fsync(m_fd) != 0)
        return system_error(errno);
    int result = ::close(std::exchange(m_fd, -1));
    if (result != 0)
        return system_error(errno);
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0)
        return system_error(errno);
    m_temporary.clear();
    return {};
}

}
