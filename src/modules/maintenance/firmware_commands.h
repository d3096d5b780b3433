#pragma once
// The one firmware lease of the program and the page's firmware commands.
//
// Firmware work (the firmware actions below and the serial maintenance jobs) is serialized through
// `FirmwareState`: a slot holding the name of the work that holds it. The read-only actions run without it.
// A `Lease` frees the slot when it goes; it can be moved to the thread that does the work, so the slot stays
// held until that work ends, whoever still waits for it.

#include "shared/async.h"
#include "shared/error.h"
#include "shared/guarded.h"
#include "shared/json.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::platform::dialogs {
class Dialogs;
}

namespace kestrin::modules::maintenance::firmware_commands {

using FirmwareSlot = shared::Guarded<std::optional<std::string>>;

class Lease {
public:
    explicit Lease(std::shared_ptr<FirmwareSlot> slot)
        : m_slot(std::move(slot))
    {
    }
    // Empties the slot, unless its lock is poisoned (then it stays as it is).
    ~Lease();
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(Lease const&) = delete;
    Lease& operator=(Lease const&) = delete;

private:
    std::shared_ptr<FirmwareSlot> m_slot;
};

// A managed state of the shell, empty at start-up. Holder names: a firmware action's name, or "flash" (ESP32
// and STM32 firmware jobs) and "maintenance" (other serial jobs).
class FirmwareState {
public:
    FirmwareState();

    // Nothing (and the slot untouched) for "marketplace", "requirements", "history", "status" and
    // "local_packages"; a lease for any other name. Refusals: "Firmware state unavailable" (poisoned),
    // "Another firmware operation is running".
    ErrorOr<std::optional<Lease>> begin(std::string_view name);
    // True while "flash" holds the slot, and while the slot's lock is poisoned.
    bool is_flashing() const;
    // The holder's name; nothing when free or poisoned.
    std::optional<std::string> holder() const;

    // For tests that poison the lock.
    std::shared_ptr<FirmwareSlot> const& slot() const { return m_slot; }

private:
    std::shared_ptr<FirmwareSlot> m_slot;
};

// Whether the action runs without the lease.
bool runs_without_lease(std::string_view action);

// One of the fifteen firmware actions, compared exactly.
bool is_firmware_action(std::string_view action);

// "firmware_execute". The request must be an object of at most 65536 bytes of compact JSON and the operation id a
// UUID in any usual form (it is passed on as given); otherwise "Invalid firmware operation". "local_packages",
// "remove_download" and "clear_history" run on the local library (below <app data>/cn/firmware); the others run
// through the distribution sidecar, whose progress reaches the page as "firmware-operation-event". The lease moves
// into the blocking work, so it is held until that work ends even when nobody awaits the result. Failures are
// single texts: the lease's refusals, "Application data unavailable", the sidecar locator's text, the library's
// or the sidecar's own message, "Firmware library task failed", "Firmware background task failed".
shared::async::Task<ErrorOr<shared::json::Json>> firmware_execute(shell::AppHandle& app, std::shared_ptr<FirmwareState> state, std::string action,
    shared::json::Json request, std::string operation_id);

// The chosen firmware ZIP (or build directory) as text, invalid UTF-8 replaced; nothing when cancelled.
// "Firmware file picker failed" / "Firmware directory picker failed" when the dialog cannot be shown.
shared::async::Task<ErrorOr<std::optional<std::string>>> firmware_pick_package(std::shared_ptr<platform::dialogs::Dialogs>);
shared::async::Task<ErrorOr<std::optional<std::string>>> firmware_pick_build_directory(std::shared_ptr<platform::dialogs::Dialogs>);

}
