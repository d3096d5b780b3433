#include "modules/application_store/commands/commands.h"

#include "modules/application_marketplace/marketplace.h"
#include "modules/daemon/control.h"
#include "modules/daemon/runtime.h"
#include "modules/daemon/seeding.h"
#include "modules/daemon/service.h"
#include "modules/distribution/events.h"
#include "modules/distribution/sidecar.h"
#include "shared/blocking.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shell/app_handle.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrin::modules::application_store::commands {

namespace fs = std::filesystem;
namespace service = daemon::service;
using shared::json::Json;
using shared::json::OrderedJson;
namespace selection = distribution::selection;
using distribution::ApplicationStorePaths;
using distribution::CancelFlag;
using distribution::DistributionError;
using distribution::DistributionSidecar;
using distribution::install_event_sink;
using distribution::is_safe_application_id;
using distribution::kStoreTimeout;
using distribution::locate_application_distribution;
using distribution::locate_application_store_resources;
using distribution::MarketplaceApplication;
using distribution::SdkInstalledApplication;
using distribution::SelectedApplicationRecord;
using distribution::StoreResources;
using selection::ApplicationSelection;
using selection::kDefaultApplicationId;

namespace {

constexpr std::string_view kDataUnavailable = "Application data directory is unavailable";
constexpr std::string_view kDistributionUnavailable = "Application distribution service is unavailable";
constexpr std::string_view kDaemonUnavailable = "Kestrin Daemon is unavailable";
constexpr std::string_view kStatusInvalid = "Kestrin Daemon returned an invalid Application status";
constexpr std::string_view kOccupied = "application_occupied";

ApplicationStoreCommandError error(std::string_view code, std::string_view message, std::optional<std::string> operation_id = std::nullopt)
{
    return command_error(std::string(code), std::string(message), std::move(operation_id));
}

ApplicationStoreCommandError data_unavailable(std::optional<std::string> operation_id = std::nullopt)
{
    return error("application_data_unavailable", kDataUnavailable, std::move(operation_id));
}

ApplicationStoreCommandError distribution_unavailable(std::optional<std::string> operation_id = std::nullopt)
{
    return error("distribution_unavailable", kDistributionUnavailable, std::move(operation_id));
}

ApplicationStoreCommandError daemon_unavailable(std::optional<std::string> operation_id = std::nullopt)
{
    return error("daemon_unavailable", kDaemonUnavailable, std::move(operation_id));
}

template<typename T>
StoreResult<T> with_operation(StoreResult<T> result, std::string const& operation_id)
{
    if (!result)
        result.error().operation_id = operation_id;
    return result;
}

Json const* member(Json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// "current_app" when it is a text with something besides white space; taken untrimmed.
std::optional<std::string> current_application(Json const& application)
{
    auto const* current = member(application, "current_app");
    if (!current || !current->is_string() || shared::text::trim(current->get_ref<std::string const&>()).empty())
        return std::nullopt;
    return current->get<std::string>();
}

// The current application of an occupied daemon, compared with `application_id`: true when another one runs.
StoreResult<bool> occupant_is_other(Json const& payload, std::string_view application_id, std::string_view running_message)
{
    auto current = current_application(*member(payload, "application"));
    if (!current)
        return error("daemon_status_invalid", kStatusInvalid);
    if (*current != application_id)
        return true;
    return error(kOccupied, running_message);
}

std::optional<std::string> blank_as_none(std::string const& text)
{
    if (shared::text::trim(text).empty())
        return std::nullopt;
    return text;
}

std::optional<fs::path> resource_dir_of(shell::AppHandle const& app)
{
    auto directory = app.resource_dir();
    if (!directory)
        return std::nullopt;
    return *directory;
}

// A sidecar handle with a cancel flag of its own that nobody sets: listing and removing run to their end.
StoreResult<DistributionSidecar> uncancelled_sidecar(fs::path const& sidecar)
{
    auto handle = DistributionSidecar::create(sidecar, kStoreTimeout, std::make_shared<std::atomic<bool>>(false));
    if (!handle)
        return distribution_unavailable();
    return std::move(*handle);
}

StoreResult<std::vector<SdkInstalledApplication>> list_installed(fs::path const& sidecar, fs::path const& store_root)
{
    auto handle = uncancelled_sidecar(sidecar);
    if (!handle)
        return std::unexpected(std::move(handle).error());
    auto listed = handle->list(store_root);
    if (!listed)
        return install_error_from_distribution(listed.error(), std::nullopt);
    return std::move(*listed);
}

}

void to_json(OrderedJson& json, ApplicationStoreInstallResult const& result)
{
    json = OrderedJson::object();
    json["operationId"] = result.operation_id;
    json["applicationId"] = result.application_id;
    json["version"] = result.version;
    json["runtimeId"] = result.runtime_id;
}

void to_json(OrderedJson& json, ApplicationStoreSelectionResult const& result)
{
    json = OrderedJson::object();
    json["applicationId"] = result.application_id;
    json["version"] = result.version;
    json["state"] = result.state;
}

void to_json(OrderedJson& json, ApplicationStoreLocalApplication const& application)
{
    auto text_or_null = [](std::optional<std::string> const& text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); };
    json = OrderedJson::object();
    json["requiresFirmware"] = application.requires_firmware ? OrderedJson(*application.requires_firmware) : OrderedJson(nullptr);
    json["applicationId"] = application.application_id;
    json["name"] = text_or_null(application.name);
    json["status"] = application.status;
    json["version"] = text_or_null(application.version);
    json["spaceId"] = text_or_null(application.space_id);
    json["commit"] = text_or_null(application.commit);
    json["selected"] = application.selected;
}

void to_json(OrderedJson& json, ApplicationStoreInventoryResult const& result)
{
    json = OrderedJson::object();
    json["applications"] = result.applications;
    if (result.selected_application_id)
        json["selectedApplicationId"] = *result.selected_application_id;
    if (result.selection_error_code)
        json["selectionErrorCode"] = *result.selection_error_code;
}

void to_json(OrderedJson& json, ApplicationStoreUninstallResult const& result)
{
    json = OrderedJson::object();
    json["applicationId"] = result.application_id;
}

ApplicationStoreCommandError install_error_from_distribution(DistributionError const& failure, std::optional<std::string> operation_id)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kMessages { {
        { "remote_error", "Application source could not be downloaded" },
        { "catalog_invalid", "Application package validation failed" },
        { "app_content_forbidden", "Application package validation failed" },
        { "operation_cancelled", "Application installation was cancelled" },
        { "distribution_timed_out", "Application installation timed out" },
        { "distribution_output_invalid", "Application distribution result is invalid" },
        { "runtime_manifest_invalid", "Application Runtime manifest is invalid" },
        { "runtime_resources_missing", "Application Runtime resources are missing" },
        { "runtime_uv_integrity_failed", "Application Runtime uv integrity verification failed" },
        { "runtime_python_integrity_failed", "Application Runtime Python integrity verification failed" },
        { "runtime_sdk_wheel_integrity_failed", "Application Runtime SDK wheel integrity verification failed" },
    } };
    std::string_view message = "Application installation failed";
    for (auto const& [code, text] : kMessages) {
        if (code == failure.code)
            message = text;
    }
    return error(failure.code, message, std::move(operation_id));
}

ApplicationStoreCommandError public_selection_error(selection::SelectionError const& failure) { return error(failure.code, failure.message); }

StoreResult<std::string> application_state_from_status(std::uint16_t status, Json const& payload)
{
    if (status != 200)
        return daemon_unavailable();
    auto const* application = member(payload, "application");
    if (!application || !application->is_object())
        return error("daemon_status_invalid", kStatusInvalid);
    auto const* state_value = member(*application, "state");
    auto const state = state_value && state_value->is_string() ? state_value->get<std::string>() : std::string();
    auto const current = current_application(*application);
    auto const* process = member(*application, "process_id");
    bool const has_process = process && !process->is_null();
    auto const occupied = error(kOccupied, "Kestrin Daemon is running an Application");
    auto const invalid = error("daemon_status_invalid", kStatusInvalid);

    if (state == "running" || state == "starting" || state == "stopping")
        return occupied;
    if (state == "ended" || state == "error" || state == "not_running") {
        if (has_process)
            return occupied;
        if (!current)
            return invalid;
        return *current;
    }
    if (state == "not_selected") {
        if (has_process)
            return occupied;
        if (current)
            return invalid;
        return std::string();
    }
    if (has_process)
        return occupied;
    return invalid;
}

StoreResult<bool> daemon_install_from_response(std::uint16_t status, Json const& payload, std::string_view application_id)
{
    auto state = application_state_from_status(status, payload);
    if (state)
        return false;
    if (state.error().code != kOccupied)
        return std::unexpected(std::move(state).error());
    return occupant_is_other(payload, application_id, "Stop this Application before updating or reinstalling it");
}

StoreResult<bool> daemon_uninstall_from_response(std::uint16_t status, Json const& payload, std::string_view application_id)
{
    auto state = application_state_from_status(status, payload);
    if (state)
        return *state == application_id;
    if (state.error().code != kOccupied)
        return std::unexpected(std::move(state).error());
    auto other = occupant_is_other(payload, application_id, "Stop this Application before uninstalling it");
    if (!other)
        return std::unexpected(std::move(other).error());
    // Another application runs: this one is not the daemon's, nothing to unselect.
    return false;
}

StoreResult<void> confirm_daemon_unselection(std::uint16_t status, Json const& payload)
{
    auto const failed = error("application_unselect_failed", "Daemon did not confirm clearing the Application selection");
    if (status == 200) {
        auto const* application = member(payload, "application");
        if (!application || !application->is_object())
            return failed;
        auto is = [&](char const* key, Json const& expected) {
            auto const* value = member(*application, key);
            return value && *value == expected;
        };
        if (is("state", "not_selected") && is("selected", false) && is("current_app", nullptr) && is("process_id", nullptr))
            return {};
        return failed;
    }
    if (status == 404 || status == 405)
        return error("runtime_update_required", "Update the SDK Runtime before uninstalling the selected Application");
    if (status == 409) {
        auto const* reason = member(payload, "error");
        if (reason && *reason == "application_selection_changed")
            return error("application_selection_changed", "Application selection changed; refresh and retry uninstalling");
        if (reason && *reason == "application_occupied")
            return error(kOccupied, "Stop the running Application before uninstalling");
    }
    return failed;
}

StoreResult<void> ensure_application_can_be_uninstalled(std::string_view application_id)
{
    if (application_id == kDefaultApplicationId)
        return error("default_application_immutable", "The bundled default Application cannot be uninstalled");
    // The sidecar joins the id to the store's paths; an id no installed application can have never gets there.
    if (!is_safe_application_id(application_id))
        return error("application_not_installed", "Application is not installed");
    return {};
}

StoreResult<ApplicationSelection> load_sdk_application_selection(fs::path const& sidecar, fs::path const& store_root, std::string const& application_id)
{
    auto listed = list_installed(sidecar, store_root);
    if (!listed)
        return std::unexpected(std::move(listed).error());
    auto found = std::ranges::find(*listed, application_id, &SdkInstalledApplication::id);
    if (found == listed->end())
        return error("application_not_installed", "Application is not installed");
    auto prepared = selection::prepare_sdk_application_selection(std::move(*found));
    if (!prepared)
        return public_selection_error(prepared.error());
    return std::move(*prepared);
}

StoreResult<ApplicationSelection> default_application_selection(shell::AppHandle& app)
{
    auto const unavailable = [](std::string message) { return error("default_application_unavailable", message); };
    if (service::dev_source_runtime_enabled()) {
        auto root = service::source_default_application_root();
        if (!root)
            return unavailable(root.error().message);
        auto interpreter = service::source_runtime_python();
        if (!interpreter)
            return unavailable(interpreter.error().message);
        if (!service::replace_default_application_environment(service::inherited_server_environment()))
            return unavailable(std::string(service::kPoisonedLock));
        auto prepared = selection::prepare_source_application_selection(*root, *interpreter);
        if (!prepared)
            return unavailable(prepared.error().message);
        return std::move(*prepared);
    }
    auto state = app.state<daemon::DaemonState>();
    if (!state)
        return unavailable("Bundled default Application is unavailable");
    auto bundle = service::prepare_runtime_bundle(app, **state, service::RuntimeSettings::for_this_program());
    if (!bundle)
        return unavailable("Bundled default Application is unavailable");
    auto prepared = selection::prepare_bundled_default_application_selection(bundle->bundle_dir);
    if (!prepared)
        return public_selection_error(prepared.error());
    return std::move(*prepared);
}

shared::async::Task<StoreResult<std::string>> select_application_through_daemon(ApplicationSelection chosen, ApplicationStorePaths paths)
{
    auto answer = co_await service::daemon_control_request("POST", "/daemon/application/select", chosen.daemon_payload());
    if (!answer)
        co_return daemon_unavailable();
    auto state = selection::confirm_daemon_selection(chosen, answer->status, answer->payload);
    if (!state)
        co_return public_selection_error(state.error());
    auto published = selection::publish_application_selection(paths, chosen);
    if (!published)
        co_return public_selection_error(published.error());
    co_return std::move(*state);
}

StoreResult<ApplicationStoreInstallResult> run_install(std::string const& operation_id, CancelFlag cancel, StoreResources const& resources,
    fs::path const& store_root, std::string const& space_id, std::string const& commit, shell::AppHandle& app)
{
    auto handle = DistributionSidecar::create(resources.sidecar, kStoreTimeout, std::move(cancel));
    if (!handle)
        return distribution_unavailable(operation_id);
    auto installed = handle->install_with_progress(space_id, commit, store_root, resources.runtime_root, install_event_sink(app, operation_id));
    if (!installed)
        return install_error_from_distribution(installed.error(), operation_id);
    return ApplicationStoreInstallResult { operation_id, installed->id, installed->version, installed->runtime_id };
}

ApplicationStoreLocalApplication local_application_view(SdkInstalledApplication const& record, std::optional<std::string> const& selected_id)
{
    return ApplicationStoreLocalApplication {
        record.requires_firmware,
        record.id,
        blank_as_none(record.name),
        record.status,
        blank_as_none(record.version),
        blank_as_none(record.space_id),
        blank_as_none(record.commit),
        selected_id && *selected_id == record.id,
    };
}

StoreResult<ApplicationStoreInventoryResult> load_sdk_inventory(fs::path const& sidecar, fs::path const& store_root,
    std::optional<SelectedApplicationRecord> const& record, std::optional<std::string> incoming_selection_error)
{
    auto listed = list_installed(sidecar, store_root);
    if (!listed)
        return std::unexpected(std::move(listed).error());

    std::optional<std::string> selected_id;
    bool const names_installed = record && record->id != kDefaultApplicationId;
    if (names_installed && std::ranges::any_of(*listed, [&](SdkInstalledApplication const& entry) {
            return entry.id == record->id && entry.version == record->version && entry.status == "installed";
        }))
        selected_id = record->id;

    ApplicationStoreInventoryResult result;
    result.selected_application_id = selected_id;
    if (incoming_selection_error)
        result.selection_error_code = std::move(incoming_selection_error);
    else if (names_installed && !selected_id)
        result.selection_error_code = "selected_application_missing";
    for (auto const& entry : *listed)
        result.applications.push_back(local_application_view(entry, selected_id));
    return result;
}

StoreResult<std::string> run_sdk_uninstall(fs::path const& sidecar, fs::path const& store_root, std::string const& application_id,
    shell::AppHandle& app, std::string const& operation_id)
{
    // An uninstall cannot be cancelled half way.
    auto handle = uncancelled_sidecar(sidecar);
    if (!handle)
        return std::unexpected(std::move(handle).error());
    auto removed = handle->uninstall_with_progress(store_root, application_id, install_event_sink(app, operation_id));
    if (!removed)
        return install_error_from_distribution(removed.error(), std::nullopt);
    return removed->id;
}

shared::async::Task<StoreResult<ApplicationStoreInstallResult>> application_store_install(shell::AppHandle& app,
    std::shared_ptr<ApplicationStoreState> state, ApplicationStoreInstallRequest request)
{
    CO_TRY_ASSIGN(auto install, state->begin_install());
    auto const& operation_id = install.lease.operation_id();

    auto data_dir = app.app_data_dir();
    if (!data_dir)
        co_return data_unavailable(operation_id);
    ApplicationStorePaths const paths(*data_dir);

    if (!application_marketplace::application_install_is_official(paths, request.space_id, request.commit))
        co_return error("application_not_official", "Application is not available for installation from the official marketplace", operation_id);
    // The cache is read again: the id of this install is the catalogue entry's.
    std::optional<std::string> application_id;
    if (auto catalogue = application_marketplace::read_application_marketplace_cache(paths)) {
        auto entry = std::ranges::find_if(catalogue->applications,
            [&](MarketplaceApplication const& candidate) { return candidate.space_id == request.space_id && candidate.commit == request.commit; });
        if (entry != catalogue->applications.end())
            application_id = entry->id;
    }
    if (!application_id)
        co_return error("application_not_official", "Application is not available in the official marketplace", operation_id);

    auto status = co_await service::daemon_control_request("GET", "/daemon/status");
    if (!status)
        co_return daemon_unavailable(operation_id);
    CO_TRY_ASSIGN(bool const other_application_runs,
        with_operation(daemon_install_from_response(status->status, status->payload, *application_id), operation_id));

    auto resources = locate_application_store_resources(shared::paths::app_root(), resource_dir_of(app));
    if (!resources)
        co_return error("runtime_resources_unavailable", "Packaged Application Runtime is unavailable", operation_id);

    auto selected = read_selected_application(paths);
    auto const selected_id = selected && *selected ? std::optional((*selected)->id) : std::nullopt;
    auto const store_root = paths.store_root();

    auto job = [&app, operation_id, cancel = install.cancel_flag, resources = *resources, store_root, request] {
        return run_install(operation_id, cancel, resources, store_root, request.space_id, request.commit, app);
    };
    CO_TRY_ASSIGN(auto result,
        co_await shared::async::spawn_blocking_or(std::move(job), error("install_task_failed", "Application installation task failed", operation_id)));

    // The updated application was the selected one and the daemon is free: it gets the new version.
    if (!other_application_runs && selected_id && *selected_id == result.application_id) {
        auto load = [sidecar = resources->sidecar, store_root, id = result.application_id] { return load_sdk_application_selection(sidecar, store_root, id); };
        CO_TRY_ASSIGN(auto reselection,
            co_await shared::async::spawn_blocking_or(std::move(load),
                error("application_selection_task_failed", "Updated Application selection could not be restored", operation_id)));
        CO_TRY(co_await select_application_through_daemon(std::move(reselection), paths));
    }
    co_return result;
}

shared::async::Task<StoreResult<ApplicationStoreSelectionResult>> application_store_select(shell::AppHandle& app,
    std::shared_ptr<ApplicationStoreState> state, std::string application_id)
{
    CO_TRY_ASSIGN(auto lease, state->begin_operation("select"));
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        co_return data_unavailable();
    ApplicationStorePaths const paths(*data_dir);

    auto const task_failed = error("application_selection_task_failed", "Application selection task failed");
    StoreResult<ApplicationSelection> chosen = task_failed;
    if (application_id == kDefaultApplicationId) {
        chosen = co_await shared::async::spawn_blocking_or([&app] { return default_application_selection(app); }, task_failed);
    } else {
        auto sidecar = locate_application_distribution(app);
        if (!sidecar)
            co_return distribution_unavailable();
        auto load = [sidecar = *sidecar, store_root = paths.store_root(), application_id] {
            return load_sdk_application_selection(sidecar, store_root, application_id);
        };
        chosen = co_await shared::async::spawn_blocking_or(std::move(load), task_failed);
    }
    if (!chosen)
        co_return std::unexpected(std::move(chosen).error());
    CO_TRY_ASSIGN(auto daemon_state, co_await select_application_through_daemon(*chosen, paths));
    co_return ApplicationStoreSelectionResult { chosen->id, chosen->version, std::move(daemon_state) };
}

shared::async::Task<StoreResult<ApplicationStoreInventoryResult>> application_store_list_local(shell::AppHandle& app)
{
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        co_return data_unavailable();
    ApplicationStorePaths const paths(*data_dir);
    auto sidecar = locate_application_distribution(app);
    if (!sidecar)
        co_return distribution_unavailable();

    std::optional<SelectedApplicationRecord> record;
    std::optional<std::string> incoming_error;
    if (auto selected = read_selected_application(paths))
        record = std::move(*selected);
    else
        incoming_error = "selected_record_invalid";

    auto job = [sidecar = *sidecar, store_root = paths.store_root(), record, incoming_error] {
        return load_sdk_inventory(sidecar, store_root, record, incoming_error);
    };
    co_return co_await shared::async::spawn_blocking_or(std::move(job),
        error("application_list_task_failed", "Installed Applications could not be listed"));
}

shared::async::Task<StoreResult<ApplicationStoreUninstallResult>> application_store_uninstall(shell::AppHandle& app,
    std::shared_ptr<ApplicationStoreState> state, std::string application_id)
{
    CO_TRY_ASSIGN(auto lease, state->begin_operation("uninstall"));
    auto const& operation_id = lease.operation_id();
    CO_TRY(ensure_application_can_be_uninstalled(application_id));

    auto status = co_await service::daemon_control_request("GET", "/daemon/status");
    if (!status)
        co_return daemon_unavailable(operation_id);
    CO_TRY_ASSIGN(bool const daemon_has_it,
        with_operation(daemon_uninstall_from_response(status->status, status->payload, application_id), operation_id));

    auto data_dir = app.app_data_dir();
    if (!data_dir)
        co_return data_unavailable();
    ApplicationStorePaths const paths(*data_dir);
    auto selected = read_selected_application(paths);
    if (!selected)
        co_return error("selected_record_invalid", "Application selection record must be repaired before uninstalling");
    bool const record_names_it = *selected && (*selected)->id == application_id;

    auto sidecar = locate_application_distribution(app);
    if (!sidecar)
        co_return distribution_unavailable();

    if (daemon_has_it) {
        auto answer = co_await service::daemon_control_request("POST", "/daemon/application/unselect", Json { { "application_id", application_id } });
        if (!answer)
            co_return daemon_unavailable();
        CO_TRY(confirm_daemon_unselection(answer->status, answer->payload));
    }

    auto job = [&app, sidecar = *sidecar, store_root = paths.store_root(), application_id, operation_id] {
        return run_sdk_uninstall(sidecar, store_root, application_id, app, operation_id);
    };
    CO_TRY_ASSIGN(auto removed,
        co_await shared::async::spawn_blocking_or(std::move(job), error("application_uninstall_task_failed", "Application uninstall task failed")));

    if (record_names_it && !clear_selected_application(paths))
        co_return error("selected_record_cleanup_failed", "Application was uninstalled but its selection record could not be cleared");
    co_return ApplicationStoreUninstallResult { std::move(removed) };
}

}
