#pragma once
// Publishing a developer's own application through the distribution sidecar: check it, ask or set the login
// of the release region's catalogue provider, publish it and submit a published commit. One operation at a time
// (the publisher's lease); progress reaches the page as "application-publish-event" and the run's result
// carries the terminal event. A provider credential travels only on the child's standard input.

#include "modules/application_publisher/state.h"
#include "modules/application_publisher/stream.h"
#include "platform/dialogs/dialogs.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shared/json.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::application_publisher {

enum class ApplicationPublishAction { Check, LoginStatus, Login, Publish, Submit };
// "check", "loginStatus", "login", "publish", "submit".
std::string_view action_name(ApplicationPublishAction);

struct ApplicationPublishRunRequest {
    ApplicationPublishAction action { ApplicationPublishAction::Check };
    std::optional<std::string> application_dir;
    std::optional<std::string> commit;
    std::optional<std::string> token;
};

struct ApplicationPublishRunResult {
    std::string operation_id;
    ApplicationPublishAction action { ApplicationPublishAction::Check };
    bool success { false };
    shared::json::Json terminal;
};
void to_json(shared::json::OrderedJson&, ApplicationPublishRunResult const&);

template<typename T>
using PublishResult = ErrorOr<T, ApplicationPublishCommandError>;

// The canonical application directory the action needs, or nothing for the login actions.
PublishResult<std::optional<std::filesystem::path>> validate_application_directory(ApplicationPublishAction,
    std::optional<std::string> const& directory);

struct PublishRun {
    std::filesystem::path sidecar;
    std::optional<std::filesystem::path> application_dir; // canonical
    ApplicationPublishAction action { ApplicationPublishAction::Check };
    std::optional<std::string> commit;
    std::optional<std::string> token;
    std::string provider; // the build's catalogue provider
    std::chrono::seconds timeout { 900 };
};

// Checks the request, runs the sidecar and supervises it until it is gone; blocks the calling thread. The lease
// is released when this returns.
PublishResult<ApplicationPublishRunResult> run_distribution_process(PublishRun, ApplicationPublishLease, PublishEventSink const&);

// The body of "application_publish_run".
shared::async::Task<PublishResult<ApplicationPublishRunResult>> application_publish_run(shell::AppHandle&,
    std::shared_ptr<ApplicationPublisherState>, ApplicationPublishRunRequest);

// The body of "application_publish_pick_directory": the chosen directory (canonical), or nothing when dismissed.
shared::async::Task<ErrorOr<std::optional<std::string>>> application_publish_pick_directory(std::shared_ptr<platform::dialogs::Dialogs>);

}
