#pragma once
// The store's single operation slot: at most one install, selection, uninstall or application start runs at a
// time in the program. An operation takes the slot and holds a lease; dropping the lease frees the slot (only
// while the slot still holds that lease's operation). An install also carries a cancel flag the page can set.
// A refusal names the operation that holds the slot.

#include "modules/distribution/environment_runner.h"
#include "shared/error.h"
#include "shared/guarded.h"
#include "shared/json.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrin::modules::application_store {

// The structured error of the store commands: {"code", "message", "operationId"}, the last left out when none.
struct ApplicationStoreCommandError {
    std::string code;
    std::string message;
    std::optional<std::string> operation_id;

    bool operator==(ApplicationStoreCommandError const&) const = default;
};
void to_json(shared::json::OrderedJson&, ApplicationStoreCommandError const&);

ApplicationStoreCommandError command_error(std::string code, std::string message, std::optional<std::string> operation_id = std::nullopt);

// The operation that holds the slot.
struct ActiveApplicationOperation {
    std::string_view kind; // "install", "select", "uninstall" or "start"
    std::string operation_id; // UUID version 4
    distribution::CancelFlag cancel_flag; // installs only
};

using OperationSlot = shared::Guarded<std::optional<ActiveApplicationOperation>>;

class ApplicationOperationLease {
public:
    ApplicationOperationLease(std::shared_ptr<OperationSlot> slot, std::string operation_id)
        : m_slot(std::move(slot))
        , m_operation_id(std::move(operation_id))
    {
    }
    ~ApplicationOperationLease();
    ApplicationOperationLease(ApplicationOperationLease&& other) noexcept = default;
    ApplicationOperationLease& operator=(ApplicationOperationLease&&) = delete;
    ApplicationOperationLease(ApplicationOperationLease const&) = delete;
    ApplicationOperationLease& operator=(ApplicationOperationLease const&) = delete;

    std::string const& operation_id() const { return m_operation_id; }

private:
    std::shared_ptr<OperationSlot> m_slot;
    std::string m_operation_id;
};

struct InstallLease {
    ApplicationOperationLease lease;
    distribution::CancelFlag cancel_flag;
};

// A managed state of the shell, built empty at start-up.
class ApplicationStoreState {
public:
    ApplicationStoreState();

    // Refusals: "application_store_unavailable" / "Application Store is temporarily unavailable" (a poisoned slot),
    // "application_operation_in_progress" / "Another Application operation is already in progress" with the
    // occupant's operation id.
    ErrorOr<ApplicationOperationLease, ApplicationStoreCommandError> begin_operation(std::string_view kind, distribution::CancelFlag cancel = nullptr);
    // An install with a fresh cancel flag.
    ErrorOr<InstallLease, ApplicationStoreCommandError> begin_install();
    // For the daemon's application start: the refusal as the text "{code}: {occupant kind}" ("unknown" when the
    // occupant cannot be read any more).
    ErrorOr<ApplicationOperationLease> begin_application_start();
    // Sets the cancel flag of a running install and answers its id; nothing when no install runs.
    std::optional<std::string> cancel_install();

    // For tests and diagnostics: the occupant, if any (nothing also when the slot is poisoned).
    std::optional<ActiveApplicationOperation> active() const;

    std::shared_ptr<OperationSlot> const& slot() const { return m_slot; }

private:
    std::shared_ptr<OperationSlot> m_slot;
};

// What the page's cancel commands answer: {"cancelled": bool, "operationId": text, left out when none}.
struct ApplicationPublishCancelResult {
    bool cancelled { false };
    std::optional<std::string> operation_id;

    bool operator==(ApplicationPublishCancelResult const&) const = default;
};
void to_json(shared::json::OrderedJson&, ApplicationPublishCancelResult const&);

// The body of "application_store_cancel_install"; never fails.
ApplicationPublishCancelResult application_store_cancel_install(ApplicationStoreState&);

}
