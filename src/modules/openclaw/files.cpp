#include "modules/openclaw/files.h"

#include "shared/atomic.h"
#include "shared/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::modules::openclaw {

namespace {

Error system_error(int code) { return Error::from_message(std::strerror(code)); }

}

bool metadata_readable(std::filesystem::path const& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

ErrorOr<std::string> read_utf8_file(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return system_error(errno);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            bytes.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        int failure = count < 0 ? errno : 0;
        ::close(fd);
        if (failure != 0)
            return system_error(failure);
        break;
    }
    if (!shared::text::is_valid_utf8(bytes))
        return Error::from_message("stream did not contain valid UTF-8");
    return bytes;
}

ErrorOr<void> create_directories(std::filesystem::path const& directory)
{
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error)
        return Error::from_message(error.message());
    return {};
}

ErrorOr<void> write_record_file(std::filesystem::path const& target, std::string_view bytes, std::optional<mode_t> exact_mode)
{
    auto written = shared::atomic::write_text_atomic(target, bytes, shared::atomic::Clobber::Replace, exact_mode);
    if (written)
        return {};
    // The writer names its step before the system's text; the chat's own texts name the file instead.
    std::string_view message = written.error().message;
    for (std::string_view step : { "cannot create record directory: ", "cannot create temporary record: ", "cannot write temporary record: ",
             "cannot flush temporary record: ", "cannot atomically replace record: ", "cannot flush record directory: " }) {
        if (message.starts_with(step)) {
            message.remove_prefix(step.size());
            break;
        }
    }
    return Error::from_message(std::string(message));
}

}
