#include "modules/application_store/state.h"

#include "shared/ids.h"

#include <fmt/format.h>

namespace kestrin::modules::application_store {

void to_json(shared::json::OrderedJson& json, ApplicationStoreCommandError const& error)
{
    json = shared::json::OrderedJson::object();
    json["code"] = error.code;
    json["message"] = error.message;
    if (error.operation_id)
        json["operationId"] = *error.operation_id;
}

ApplicationStoreCommandError command_error(std::string code, std::string message, std::optional<std::string> operation_id)
{
    return { std::move(code), std::move(message), std::move(operation_id) };
}

ApplicationOperationLease::~ApplicationOperationLease()
{
    if (!m_slot)
        return;
    auto slot = m_slot->lock();
    // A poisoned slot stays as it is; another operation's slot is never freed by this lease.
    if (slot && **slot && (**slot)->operation_id == m_operation_id)
        (**slot).reset();
}

ApplicationStoreState::ApplicationStoreState()
    : m_slot(std::make_shared<OperationSlot>())
{
}

ErrorOr<ApplicationOperationLease, ApplicationStoreCommandError> ApplicationStoreState::begin_operation(std::string_view kind,
    distribution::CancelFlag cancel)
{
    auto slot = m_slot->lock();
    if (!slot)
        return command_error("application_store_unavailable", "Application Store is temporarily unavailable");
    if (**slot)
        return command_error("application_operation_in_progress", "Another Application operation is already in progress", (**slot)->operation_id);
    auto id = shared::ids::uuid_v4();
    **slot = ActiveApplicationOperation { kind, id, std::move(cancel) };
    return ApplicationOperationLease(m_slot, std::move(id));
}

ErrorOr<InstallLease, ApplicationStoreCommandError> ApplicationStoreState::begin_install()
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto lease = begin_operation("install", flag);
    if (!lease)
        return std::unexpected(std::move(lease).error());
    return InstallLease { std::move(*lease), std::move(flag) };
}

ErrorOr<ApplicationOperationLease> ApplicationStoreState::begin_application_start()
{
    auto lease = begin_operation("start");
    if (lease)
        return std::move(*lease);
    auto occupant = active();
    auto kind = occupant ? occupant->kind : std::string_view("unknown");
    return Error::from_message(fmt::format("{}: {}", lease.error().code, kind));
}

std::optional<std::string> ApplicationStoreState::cancel_install()
{
    auto slot = m_slot->lock();
    if (!slot || !**slot || !(**slot)->cancel_flag)
        return std::nullopt;
    (**slot)->cancel_flag->store(true, std::memory_order_release);
    return (**slot)->operation_id;
}

std::optional<ActiveApplicationOperation> ApplicationStoreState::active() const
{
    auto slot = m_slot->lock();
    if (!slot)
        return std::nullopt;
    return **slot;
}

void to_json(shared::json::OrderedJson& json, ApplicationPublishCancelResult const& result)
{
    json = shared::json::OrderedJson::object();
    json["cancelled"] = result.cancelled;
    if (result.operation_id)
        json["operationId"] = *result.operation_id;
}

ApplicationPublishCancelResult application_store_cancel_install(ApplicationStoreState& state)
{
    auto id = state.cancel_install();
    return { id.has_value(), std::move(id) };
}

}
