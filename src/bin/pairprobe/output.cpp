#include "bin/pairprobe/output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace kestrin::pairprobe {

std::string render_pretty(shared::json::OrderedJson const& value)
{
    auto text = shared::json::dump_pretty(value);
    // The house form ends files with a line feed; this document ends at its bracket.
    if (text.ends_with('\n'))
        text.pop_back();
    return text;
}

std::string error_object(std::string_view message)
{
    auto object = shared::json::OrderedJson::object();
    object["error"] = std::string(message);
    return shared::json::dump_compact(object);
}

ErrorOr<void> write_output_file(std::string const& path, std::string_view text)
{
    auto failure = [&path](int error) {
        return Error::from_message(fmt::format("Failed to write output file {}: {}", path, std::strerror(error)));
    };
    // Opening a FIFO without a reader for writing would wait for one for ever; without waiting it fails at once.
    // Once open, the writes wait as they do on any file.
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (descriptor < 0)
        return failure(errno);
    int const flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        int error = errno;
        ::close(descriptor);
        return failure(error);
    }
    while (!text.empty()) {
        auto written = ::write(descriptor, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            int error = errno;
            ::close(descriptor);
            return failure(error);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(descriptor) != 0)
        return failure(errno);
    return {};
}

}
