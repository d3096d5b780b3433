#pragma once
// The desktop-clients lease registry. Every running desktop program holds an exclusive flock on a lease file
// of its own, <uuid>.lease, in one directory below the runtime instance root; the system drops the lock when
// the program ends, however it ends, so a lease that somebody else can lock belongs to a program that is gone.
// The file clients.lock in the same directory serialises creating leases and scanning them between programs.
//
// Lock order in every program: clients.lock, then the lease mutex (then, inside a daemon stop, the daemon's
// lifecycle lock). Failures are the system's error texts, "<description> (os error <number>)".

#include "shared/error.h"
#include "shared/guarded.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::lib {

// An open file descriptor, closed when the object goes (which drops any flock held through it).
class OwnedFile {
public:
    OwnedFile() = default;
    explicit OwnedFile(int descriptor)
        : m_descriptor(descriptor)
    {
    }
    OwnedFile(OwnedFile&&) noexcept;
    OwnedFile& operator=(OwnedFile&&) noexcept;
    OwnedFile(OwnedFile const&) = delete;
    OwnedFile& operator=(OwnedFile const&) = delete;
    ~OwnedFile();

    int descriptor() const { return m_descriptor; }
    bool is_open() const { return m_descriptor >= 0; }

private:
    int m_descriptor { -1 };
};

// This program's lease: the file's path and the open, locked file.
struct ClientLease {
    std::filesystem::path path;
    OwnedFile file;
};

inline constexpr std::string_view kClientsDirectory = "desktop-clients";
inline constexpr std::string_view kRegistryLockFile = "clients.lock";

class DesktopClients {
public:
    using LeaseSlot = shared::Guarded<std::optional<ClientLease>>;

    // dir = `instance_root`/desktop-clients, no lease. Touches no file.
    explicit DesktopClients(std::filesystem::path const& instance_root);

    std::filesystem::path const& dir() const { return m_dir; }

    // Creates the directory with its parents, opens (creating) clients.lock and waits for its exclusive lock.
    // Closing the returned file releases the registry.
    ErrorOr<OwnedFile> lock_registry() const;

    // Under the registry and the lease mutex: unless a lease is held, creates a new <uuid>.lease (never an
    // existing name), locks it and keeps it. The registry is released on success and on failure alike.
    ErrorOr<void> acquire_lease();

    // The lease mutex; a poisoned one fails with "poisoned lock: another task failed inside".
    ErrorOr<LeaseSlot::Locked> lock_lease();

    // Called with the registry and the lease mutex held. Deletes the lease files that can be locked at once
    // (their programs are gone) and tells whether another program holds a live lease. Only names with the
    // extension "lease" are looked at, and `held` is skipped. The first failure ends the scan; stale leases
    // deleted before it stay deleted.
    ErrorOr<bool> scan_leases(std::optional<ClientLease> const& held) const;

    // Called with the registry and the lease mutex held. Deletes the lease file while its lock is still held,
    // then closes it. When the delete fails the lease stays held, so this program still counts as live, and the
    // failure is returned. Nothing held: nothing to do.
    ErrorOr<void> release_lease(std::optional<ClientLease>& held) const;

private:
    std::filesystem::path m_dir;
    LeaseSlot m_lease;
};

// "<description> (os error <number>)".
std::string os_error_text(int error_number);

}
