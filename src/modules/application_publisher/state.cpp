#include "modules/application_publisher/state.h"

#include "shared/ids.h"

#include <thread>

namespace kestrin::modules::application_publisher {

void to_json(shared::json::OrderedJson& json, ApplicationPublishCommandError const& error)
{
    json = shared::json::OrderedJson::object();
    json["code"] = error.code;
    json["message"] = error.message;
    if (error.operation_id)
        json["operationId"] = *error.operation_id;
}

ApplicationPublishCommandError publish_error(std::string code, std::string message, std::optional<std::string> operation_id)
{
    return { std::move(code), std::move(message), std::move(operation_id) };
}

ApplicationPublishLease::~ApplicationPublishLease()
{
    if (!m_slot)
        return;
    auto slot = m_slot->lock();
    if (slot && **slot && (**slot)->operation_id == m_publish.operation_id)
        (**slot).reset();
}

ApplicationPublisherState::ApplicationPublisherState()
    : m_slot(std::make_shared<PublishSlot>())
{
}

ErrorOr<ApplicationPublishLease, ApplicationPublishCommandError> ApplicationPublisherState::begin()
{
    auto slot = m_slot->lock();
    if (!slot)
        return publish_error("application_publisher_unavailable", "Application publisher is temporarily unavailable");
    if (**slot)
        return publish_error("application_publish_in_progress", "Another Application publishing operation is already in progress", (**slot)->operation_id);
    ActivePublish publish { shared::ids::uuid_v4(), std::make_shared<std::atomic<bool>>(false) };
    **slot = publish;
    return ApplicationPublishLease(m_slot, std::move(publish));
}

ApplicationPublishCancelResult ApplicationPublisherState::cancel()
{
    auto slot = m_slot->lock();
    if (!slot || !**slot)
        return {};
    (**slot)->cancel_flag->store(true);
    return { true, (**slot)->operation_id };
}

ApplicationPublishCancelResult ApplicationPublisherState::cancel_and_wait(std::chrono::milliseconds limit)
{
    auto result = cancel();
    if (!result.cancelled)
        return result;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            auto slot = m_slot->lock();
            if (!slot || !**slot)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return result;
}

}
