#include "modules/maintenance/firmware_commands.h"

#include "modules/distribution/events.h"
#include "modules/distribution/paths.h"
#include "modules/distribution/resource_location.h"
#include "modules/distribution/sidecar.h"
#include "modules/maintenance/firmware_library.h"
#include "platform/dialogs/dialogs.h"
#include "shared/blocking.h"
#include "shared/ids.h"
#include "shared/text.h"
#include "shell/app_handle.h"

#include <algorithm>
#include <array>

namespace kestrin::modules::maintenance::firmware_commands {

namespace {

namespace fs = std::filesystem;
using shared::json::Json;

constexpr std::array<std::string_view, 5> kWithoutLease { "marketplace", "requirements", "history", "status", "local_packages" };
constexpr std::array<std::string_view, 15> kActions { "local_packages", "cache_status", "remove_download", "clear_history", "withdraw", "inspect",
    "project_inspect", "marketplace", "download", "publish", "submit", "requirements", "history", "configure", "status" };
constexpr std::array<std::string_view, 3> kLibraryActions { "local_packages", "remove_download", "clear_history" };
constexpr std::size_t kRequestLimit = 65536;

bool valid_request(std::string_view action, Json const& request, std::string_view operation_id)
{
    return is_firmware_action(action) && request.is_object() && shared::json::dump_compact(request).size() <= kRequestLimit
        && shared::ids::parse_uuid(operation_id);
}

using Picked = ErrorOr<std::optional<std::string>>;

shared::async::Task<Picked> pick(std::shared_ptr<platform::dialogs::Dialogs> dialogs, bool folder, std::string failure)
{
    auto job = [dialogs, folder, failure]() -> Picked {
        platform::dialogs::FileDialog dialog;
        if (!folder)
            dialog.filters = { { "ESP32 firmware ZIP", { "zip" } } };
        auto chosen = folder ? dialogs->choose_folder(dialog) : dialogs->open_file(dialog);
        if (!chosen)
            return Error::from_message(failure);
        if (!*chosen)
            return std::optional<std::string>();
        return std::optional(shared::text::decode_lossy_utf8((*chosen)->native()));
    };
    if (!dialogs)
        co_return Error::from_message(failure);
    co_return co_await shared::async::spawn_blocking_or(std::move(job), Error::from_message(failure));
}

}

bool is_firmware_action(std::string_view action) { return std::ranges::find(kActions, action) != kActions.end(); }

bool runs_without_lease(std::string_view action) { return std::ranges::find(kWithoutLease, action) != kWithoutLease.end(); }

Lease::~Lease()
{
    if (!m_slot)
        return;
    if (auto slot = m_slot->lock("Firmware state"))
        (**slot).reset();
}

FirmwareState::FirmwareState()
    : m_slot(std::make_shared<FirmwareSlot>())
{
}

ErrorOr<std::optional<Lease>> FirmwareState::begin(std::string_view name)
{
    if (runs_without_lease(name))
        return std::optional<Lease>();
    auto slot = m_slot->lock("Firmware state");
    if (!slot)
        return Error::from_message("Firmware state unavailable");
    if (**slot)
        return Error::from_message("Another firmware operation is running");
    **slot = std::string(name);
    return std::optional<Lease>(Lease(m_slot));
}

bool FirmwareState::is_flashing() const
{
    auto slot = m_slot->lock("Firmware state");
    if (!slot)
        return true;
    return **slot == "flash";
}

std::optional<std::string> FirmwareState::holder() const
{
    auto slot = m_slot->lock("Firmware state");
    if (!slot)
        return std::nullopt;
    return **slot;
}

shared::async::Task<ErrorOr<Json>> firmware_execute(shell::AppHandle& app, std::shared_ptr<FirmwareState> state, std::string action, Json request,
    std::string operation_id)
{
    if (!valid_request(action, request, operation_id))
        co_return Error::from_message("Invalid firmware operation");
    CO_TRY_ASSIGN(auto lease, state->begin(action));
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        co_return Error::from_message("Application data unavailable");
    auto library_root = *data_dir / "cn" / "firmware";

    if (std::ranges::find(kLibraryActions, action) != kLibraryActions.end()) {
        auto job = [lease = std::move(lease), library_root, action, request]() mutable {
            auto held = std::move(lease);
            return firmware_library::execute(library_root, action, request);
        };
        co_return co_await shared::async::spawn_blocking_or(std::move(job), Error::from_message("Firmware library task failed"));
    }

    CO_TRY_ASSIGN(auto sidecar_path, distribution::locate_application_distribution(app));
    auto store_root = distribution::ApplicationStorePaths(*data_dir).store_root();
    // The application handle lives as long as the program, so the work may outlive the awaiting call.
    auto job = [&app, lease = std::move(lease), sidecar_path, library_root, store_root, action, request, operation_id]() mutable -> ErrorOr<Json> {
        auto held = std::move(lease);
        auto sidecar = distribution::DistributionSidecar::create(sidecar_path, distribution::kFirmwareTimeout,
            std::make_shared<std::atomic<bool>>(false));
        if (!sidecar)
            return std::unexpected(std::move(sidecar).error());
        auto result = sidecar->firmware_operation(action, request, library_root, store_root, distribution::firmware_event_sink(app, operation_id));
        if (!result)
            return Error::from_message(std::move(result).error().message);
        return std::move(*result);
    };
    co_return co_await shared::async::spawn_blocking_or(std::move(job), Error::from_message("Firmware background task failed"));
}

shared::async::Task<ErrorOr<std::optional<std::string>>> firmware_pick_package(std::shared_ptr<platform::dialogs::Dialogs> dialogs)
{
    return pick(std::move(dialogs), false, "Firmware file picker failed");
}

shared::async::Task<ErrorOr<std::optional<std::string>>> firmware_pick_build_directory(std::shared_ptr<platform::dialogs::Dialogs> dialogs)
{
    return pick(std::move(dialogs), true, "Firmware directory picker failed");
}

}
