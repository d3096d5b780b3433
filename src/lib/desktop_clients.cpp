#include "lib/desktop_clients.h"

#include "shared/ids.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace kestrin::lib {

OwnedFile::OwnedFile(OwnedFile&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1))
{
}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept
{
    if (this != &other) {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

OwnedFile::~OwnedFile()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
}

std::string os_error_text(int error_number) { return fmt::format("{} (os error {})", std::strerror(error_number), error_number); }

static Error os_error(int error_number) { return Error::from_message(os_error_text(error_number)); }

static Error os_error(std::error_code const& error) { return os_error(error.value()); }

static int flock_retrying(int descriptor, int operation)
{
    int result;
    do
        result = ::flock(descriptor, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

static ErrorOr<OwnedFile> open_file(std::filesystem::path const& path, int flags, mode_t mode = 0)
{
    int descriptor = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (descriptor < 0)
        return os_error(errno);
    return OwnedFile(descriptor);
}

static ErrorOr<void> lock_exclusively(OwnedFile const& file)
{
    if (flock_retrying(file.descriptor(), LOCK_EX) != 0)
        return os_error(errno);
    return {};
}

DesktopClients::DesktopClients(std::filesystem::path const& instance_root)
    : m_dir(instance_root / kClientsDirectory)
{
}

ErrorOr<OwnedFile> DesktopClients::lock_registry() const
{
    std::error_code error;
    std::filesystem::create_directories(m_dir, error);
    if (error)
        return os_error(error);
    auto file = TRY(open_file(m_dir / kRegistryLockFile, O_RDWR | O_CREAT, 0666));
    TRY(lock_exclusively(file));
    return file;
}

ErrorOr<DesktopClients::LeaseSlot::Locked> DesktopClients::lock_lease()
{
    auto locked = m_lease.lock();
    if (!locked)
        return Error::from_message("poisoned lock: another task failed inside");
    return std::move(*locked);
}

ErrorOr<void> DesktopClients::acquire_lease()
{
    auto registry = TRY(lock_registry());
    auto lease = TRY(lock_lease());
    if (lease->has_value())
        return {};
    auto path = m_dir / fmt::format("{}.lease", shared::ids::uuid_v4());
    auto file = TRY(open_file(path, O_RDWR | O_CREAT | O_EXCL, 0666));
    TRY(lock_exclusively(file));
    *lease = ClientLease { std::move(path), std::move(file) };
    return {};
}

ErrorOr<bool> DesktopClients::scan_leases(std::optional<ClientLease> const& held) const
{
    std::error_code error;
    std::filesystem::directory_iterator entries(m_dir, error);
    if (error)
        return os_error(error);
    bool other_alive = false;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        auto path = m_dir / entries->path().filename();
        if (path.extension() != ".lease")
            continue;
        if (held && held->path == path)
            continue;
        auto file = TRY(open_file(path, O_RDWR));
        if (flock_retrying(file.descriptor(), LOCK_EX | LOCK_NB) == 0) {
            file = OwnedFile();
            if (::unlink(path.c_str()) != 0)
                return os_error(errno);
            continue;
        }
        if (errno == EWOULDBLOCK) {
            other_alive = true;
            continue;
        }
        return os_error(errno);
    }
    if (error)
        return os_error(error);
    return other_alive;
}

ErrorOr<void> DesktopClients::release_lease(std::optional<ClientLease>& held) const
{
    if (!held)
        return {};
    // Deleted before the lock goes: no other program can ever see this file unlocked while we still run.
    if (::unlink(held->path.c_str()) != 0) {
        int failure = errno;
        // The file is gone already, so keeping the lock would keep nobody informed.
        if (failure == ENOENT)
            held.reset();
        return os_error(failure);
    }
    held.reset();
    return {};
}

}
