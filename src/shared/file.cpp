#include "shared/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrin::shared::file {

namespace {

Error failure(int error)
{
    errno = error;
    return Error::from_message(std::strerror(error));
}

}

ErrorOr<std::string> read_whole(std::filesystem::path const& path)
{
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return failure(errno);
    std::string contents;
    char buffer[65536];
    while (true) {
        auto const count = ::read(descriptor, buffer, sizeof buffer);
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            int const error = errno;
            ::close(descriptor);
            return failure(error);
        }
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(descriptor);
    return contents;
}

}
