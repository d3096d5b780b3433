#pragma once
// The application store's page commands: install from the official catalogue, select, list and uninstall, and
// the pieces they share. Each command holds the store's operation lease for its whole run (the listing takes
// none), talks to the daemon only through its control client (status before an install or uninstall, select
// after a selection, unselect before removing the selected application), runs the distribution sidecar on the
// blocking pool and fails with an ApplicationStoreCommandError.

#include "modules/application_store/state.h"
#include "modules/distribution/distribution_error.h"
#include "modules/distribution/paths.h"
#include "modules/distribution/records.h"
#include "modules/distribution/resource_location.h"
#include "modules/distribution/selection.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::application_store::commands {

template<typename T>
using StoreResult = ErrorOr<T, ApplicationStoreCommandError>;

// The install's "request": {"spaceId", "commit"}.
struct ApplicationStoreInstallRequest {
    std::string space_id;
    std::string commit;
};

// {"operationId", "applicationId", "version", "runtimeId"}.
struct ApplicationStoreInstallResult {
    std::string operation_id;
    std::string application_id;
    std::string version;
    std::string runtime_id;

    bool operator==(ApplicationStoreInstallResult const&) const = default;
};
void to_json(shared::json::OrderedJson&, ApplicationStoreInstallResult const&);

// {"applicationId", "version", "state"}: the state is the daemon's for the newly selected application.
struct ApplicationStoreSelectionResult {
    std::string application_id;
    std::string version;
    std::string state;

    bool operator==(ApplicationStoreSelectionResult const&) const = default;
};
void to_json(shared::json::OrderedJson&, ApplicationStoreSelectionResult const&);

// One installed application as the page sees it; blank texts become null.
struct ApplicationStoreLocalApplication {
    std::optional<shared::json::Json> requires_firmware;
    std::string application_id;
    std::optional<std::string> name;
    std::string status;
    std::optional<std::string> version;
    std::optional<std::string> space_id;
    std::optional<std::string> commit;
    bool selected { false };

    bool operator==(ApplicationStoreLocalApplication const&) const = default;
};
void to_json(shared::json::OrderedJson&, ApplicationStoreLocalApplication const&);

// {"applications", "selectedApplicationId"?, "selectionErrorCode"?}.
struct ApplicationStoreInventoryResult {
    std::vector<ApplicationStoreLocalApplication> applications;
    std::optional<std::string> selected_application_id;
    std::optional<std::string> selection_error_code;

    bool operator==(ApplicationStoreInventoryResult const&) const = default;
};
void to_json(shared::json::OrderedJson&, ApplicationStoreInventoryResult const&);

// {"applicationId"}: the id the sidecar reports as removed.
struct ApplicationStoreUninstallResult {
    std::string application_id;

    bool operator==(ApplicationStoreUninstallResult const&) const = default;
};
void to_json(shared::json::OrderedJson&, ApplicationStoreUninstallResult const&);

// The sidecar's code with the store's fixed message for it ("Application installation failed" for a code it
// does not know); the sidecar's own message and HTTP status are dropped.
ApplicationStoreCommandError install_error_from_distribution(distribution::DistributionError const&, std::optional<std::string> operation_id);

// A selection failure with the same code and message and no operation id.
ApplicationStoreCommandError public_selection_error(distribution::selection::SelectionError const&);

// The daemon's application from its status answer: the id of the idle selected application, an empty text when
// nothing is selected, or an error: "application_occupied" (something runs; the callers replace it),
// "daemon_unavailable" (a status other than 200), "daemon_status_invalid".
StoreResult<std::string> application_state_from_status(std::uint16_t status, shared::json::Json const& payload);

// Whether another application occupies the daemon (the install goes on); this very application running is
// "application_occupied" / "Stop this Application before updating or reinstalling it".
StoreResult<bool> daemon_install_from_response(std::uint16_t status, shared::json::Json const& payload, std::string_view application_id);

// Whether the daemon has this application selected and idle (it must be unselected first); this very
// application running is "application_occupied" / "Stop this Application before uninstalling it".
StoreResult<bool> daemon_uninstall_from_response(std::uint16_t status, shared::json::Json const& payload, std::string_view application_id);

// The daemon's answer to an unselect: 200 with the application cleared, else the refusal it stands for.
StoreResult<void> confirm_daemon_unselection(std::uint16_t status, shared::json::Json const& payload);

// "default_application_immutable" for the bundled default application; "application_not_installed" for an id
// that breaks the application id rule.
StoreResult<void> ensure_application_can_be_uninstalled(std::string_view application_id);

// Blocking: the installed application's selection from the sidecar's list ("application_not_installed" when the
// list lacks it).
StoreResult<distribution::selection::ApplicationSelection> load_sdk_application_selection(std::filesystem::path const& sidecar,
    std::filesystem::path const& store_root, std::string const& application_id);

// Blocking: the default application from the source tree (source mode) or the runtime's prepared bundle.
StoreResult<distribution::selection::ApplicationSelection> default_application_selection(shell::AppHandle&);

// Sends the selection to the daemon, judges its answer and records it in selected.json; the daemon's state.
shared::async::Task<StoreResult<std::string>> select_application_through_daemon(distribution::selection::ApplicationSelection,
    distribution::ApplicationStorePaths);

// Blocking: the sidecar's install with its progress sent as "application-install-event"; every error carries
// the operation id.
StoreResult<ApplicationStoreInstallResult> run_install(std::string const& operation_id, distribution::CancelFlag cancel,
    distribution::StoreResources const& resources, std::filesystem::path const& store_root, std::string const& space_id,
    std::string const& commit, shell::AppHandle&);

// Blocking: the listed applications with the stored selection judged against them.
StoreResult<ApplicationStoreInventoryResult> load_sdk_inventory(std::filesystem::path const& sidecar, std::filesystem::path const& store_root,
    std::optional<distribution::SelectedApplicationRecord> const& record, std::optional<std::string> incoming_selection_error);

ApplicationStoreLocalApplication local_application_view(distribution::SdkInstalledApplication const&, std::optional<std::string> const& selected_id);

// Blocking: the sidecar's uninstall with progress events; the removed id.
StoreResult<std::string> run_sdk_uninstall(std::filesystem::path const& sidecar, std::filesystem::path const& store_root,
    std::string const& application_id, shell::AppHandle&, std::string const& operation_id);

// The command bodies.
shared::async::Task<StoreResult<ApplicationStoreInstallResult>> application_store_install(shell::AppHandle&, std::shared_ptr<ApplicationStoreState>,
    ApplicationStoreInstallRequest);
shared::async::Task<StoreResult<ApplicationStoreSelectionResult>> application_store_select(shell::AppHandle&, std::shared_ptr<ApplicationStoreState>,
    std::string application_id);
shared::async::Task<StoreResult<ApplicationStoreInventoryResult>> application_store_list_local(shell::AppHandle&);
shared::async::Task<StoreResult<ApplicationStoreUninstallResult>> application_store_uninstall(shell::AppHandle&, std::shared_ptr<ApplicationStoreState>,
    std::string application_id);

}
