#pragma once
// The publisher's single slot: at most one publishing operation (or icon import) runs per process. Taking the
// slot gives a lease with an operation id and a cancel flag; dropping the lease frees the slot when it still
// holds that operation. The graceful exit cancels a running publish and waits a little for it.

#include "modules/application_store/state.h"
#include "shared/guarded.h"
#include "shared/json.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::modules::application_publisher {

using application_store::ApplicationPublishCancelResult;

// The structured failure of "application_publish_run": {"code", "message", "operationId"}, the last left out
// when none.
struct ApplicationPublishCommandError {
    std::string code;
    std::string message;
    std::optional<std::string> operation_id;

    bool operator==(ApplicationPublishCommandError const&) const = default;
};
void to_json(shared::json::OrderedJson&, ApplicationPublishCommandError const&);

ApplicationPublishCommandError publish_error(std::string code, std::string message, std::optional<std::string> operation_id = std::nullopt);

struct ActivePublish {
    std::string operation_id;
    std::shared_ptr<std::atomic<bool>> cancel_flag;
};
using PublishSlot = shared::Guarded<std::optional<ActivePublish>>;

class ApplicationPublishLease {
public:
    ApplicationPublishLease(std::shared_ptr<PublishSlot> slot, ActivePublish publish)
        : m_slot(std::move(slot))
        , m_publish(std::move(publish))
    {
    }
    ~ApplicationPublishLease();
    ApplicationPublishLease(ApplicationPublishLease&&) noexcept = default;
    ApplicationPublishLease& operator=(ApplicationPublishLease&&) = delete;

    std::string const& operation_id() const { return m_publish.operation_id; }
    std::shared_ptr<std::atomic<bool>> const& cancel_flag() const { return m_publish.cancel_flag; }

private:
    std::shared_ptr<PublishSlot> m_slot;
    ActivePublish m_publish;
};

class ApplicationPublisherState {
public:
    ApplicationPublisherState();

    // Refusals: "application_publisher_unavailable" (a poisoned slot), "application_publish_in_progress" with the
    // running operation's id.
    ErrorOr<ApplicationPublishLease, ApplicationPublishCommandError> begin();
    // Sets the running operation's cancel flag; never waits.
    ApplicationPublishCancelResult cancel();
    // cancel(), then waits up to `limit` for the slot to empty; the answer of cancel() either way.
    ApplicationPublishCancelResult cancel_and_wait(std::chrono::milliseconds limit);

private:
    std::shared_ptr<PublishSlot> m_slot;
};

}
