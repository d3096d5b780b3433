#include "modules/application_publisher/publisher.h"

#include "desktop_region/desktop_region.h"
#include "modules/distribution/environment_runner.h"
#include "modules/distribution/line_channel.h"
#include "modules/distribution/resource_location.h"
#include "shared/blocking.h"
#include "shared/spawn.h"
#include "shared/text.h"
#include "shell/app_handle.h"

#include <thread>

namespace kestrin::modules::application_publisher {

namespace fs = std::filesystem;
using shared::json::Json;

namespace {

using Action = ApplicationPublishAction;

constexpr std::size_t kCredentialLimit = 4096;

bool is_login(Action action) { return action == Action::Login || action == Action::LoginStatus; }

bool is_any_case_commit(std::string_view commit)
{
    return commit.size() == 40
        && std::ranges::all_of(commit, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

std::optional<ApplicationPublishCommandError> request_error(PublishRun const& run)
{
    auto invalid = [](char const* message) { return publish_error("application_publish_request_invalid", message); };
    if (run.token && run.action != Action::Login)
        return invalid("Only login accepts a provider credential");
    if (run.token) {
        auto const& token = *run.token;
        if (token.empty() || token.size() > kCredentialLimit || token.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
            return publish_error("application_publish_token_invalid", "The provider credential is invalid");
    }
    if (is_login(run.action) && run.commit)
        return invalid("Only submit accepts a fixed commit");
    if (run.action == Action::Login && run.provider == "gitee" && !run.token)
        return publish_error("application_publish_token_required", "Enter a Gitee personal access token");
    if (run.action == Action::Login && run.provider != "gitee" && run.token)
        return invalid("Hugging Face login does not accept a personal access token");
    if (!is_login(run.action) && !run.application_dir)
        return publish_error("application_directory_required", "Select an Application directory first");
    if (run.action == Action::Submit) {
        if (!run.commit)
            return invalid("Submit requires the fixed commit returned by publish");
        if (!is_any_case_commit(*run.commit))
            return invalid("Submit requires a valid fixed commit");
    }
    if ((run.action == Action::Check || run.action == Action::Publish) && run.commit)
        return invalid("Only submit accepts a fixed commit");
    return std::nullopt;
}

std::vector<std::string> arguments_of(PublishRun const& run)
{
    auto directory = run.application_dir ? run.application_dir->string() : std::string();
    switch (run.action) {
    case Action::Check:
        return { "app", "check", directory, "--jsonl" };
    case Action::LoginStatus:
        return { "app", "login", "--status", "--provider", run.provider, "--jsonl" };
    case Action::Login:
        if (run.provider == "gitee")
            return { "app", "login", "--token-stdin", "--provider", "gitee", "--jsonl" };
        return { "app", "login", "--provider", run.provider, "--jsonl" };
    case Action::Publish:
        return { "app", "publish", directory, "--provider", run.provider, "--jsonl" };
    case Action::Submit:
        return { "app", "submit", directory, "--commit", run.commit.value_or(""), "--provider", run.provider, "--jsonl" };
    }
    return {};
}

}

std::string_view action_name(Action action)
{
    switch (action) {
    case Action::Check:
        return "check";
    case Action::LoginStatus:
        return "loginStatus";
    case Action::Login:
        return "login";
    case Action::Publish:
        return "publish";
    case Action::Submit:
        return "submit";
    }
    return "check";
}

void to_json(shared::json::OrderedJson& json, ApplicationPublishRunResult const& result)
{
    json = shared::json::OrderedJson::object();
    json["operationId"] = result.operation_id;
    json["action"] = action_name(result.action);
    json["success"] = result.success;
    json["terminal"] = shared::json::OrderedJson(result.terminal);
}

PublishResult<std::optional<fs::path>> validate_application_directory(Action action, std::optional<std::string> const& directory)
{
    if (is_login(action)) {
        if (directory)
            return publish_error("application_publish_request_invalid", "This publishing action does not accept an Application directory");
        return std::optional<fs::path>();
    }
    if (!directory)
        return publish_error("application_directory_required", "Select an Application directory first");
    std::error_code error;
    auto canonical = directory->empty() ? fs::path() : fs::canonical(*directory, error);
    if (directory->empty() || error)
        return publish_error("application_directory_invalid", "The selected Application directory is unavailable");
    if (!fs::is_directory(canonical, error))
        return publish_error("application_directory_invalid", "The selected Application path is not a directory");
    return std::optional(canonical);
}

PublishResult<ApplicationPublishRunResult> run_distribution_process(PublishRun run, ApplicationPublishLease lease, PublishEventSink const& sink)
{
    auto const operation_id = lease.operation_id();
    auto failure = [&](char const* code, char const* message) { return publish_error(code, message, operation_id); };
    if (!run.sidecar.has_parent_path())
        return failure("distribution_unavailable", "Application distribution service is unavailable");
    if (auto refused = request_error(run))
        return *refused;

    shared::process::Command command({ run.sidecar.string() }, shared::process::ProcessGroup::Supervised, shared::process::StreamPolicy::read_by_caller(),
        shared::process::StreamPolicy::read_by_caller());
    std::ranges::copy(arguments_of(run), std::back_inserter(command.argv));
    command.environment = distribution::child_environment({ { "PYTHONIOENCODING", "utf-8" }, { "PYTHONUTF8", "1" } }, { "PYTHONHOME", "PYTHONPATH" });
    command.working_directory = run.sidecar.parent_path();
    command.stdin_mode = run.token ? shared::process::Stdin::Pipe : shared::process::Stdin::Null;
    auto started = shared::process::Child::start(command);
    if (!started)
        return failure("distribution_start_failed", "Application distribution service could not be started");
    auto& child = **started;
    // The line (at most 4 KiB and a line feed) fits in a pipe's usual 64 KiB, so the write does not wait for the child.
    if (run.token && !child.write_stdin_now(*run.token + "\n")) {
        child.kill();
        (void)child.wait();
        return failure("distribution_start_failed", "Gitee credential could not be passed to the distribution service");
    }

    auto channel = std::make_shared<distribution::LineChannel>(kPublishLineLimit + 2);
    distribution::LineChannelRelease const release_channel { *channel };
    auto stderr_failed = std::make_shared<std::atomic<bool>>(false);
    child.read_stdout_chunks([channel](std::string_view chunk) { channel->feed(chunk); },
        [channel](shared::process::StreamEnd end) { channel->finish(end); });
    child.read_stderr_chunks([](std::string_view) { },
        [stderr_failed](shared::process::StreamEnd end) { stderr_failed->store(end == shared::process::StreamEnd::ReadError); });

    auto const start = std::chrono::steady_clock::now();
    PublishStreamState stream;
    std::deque<distribution::LineChannel::Item> pending;
    bool violation = false;
    bool cancelled = false;
    bool timed_out = false;
    auto drain = [&] {
        std::ranges::move(channel->take(), std::back_inserter(pending));
        if (drain_publish_events(pending, stream, sink)) {
            if (!violation)
                child.kill();
            violation = true;
        }
    };
    for (;;) {
        drain();
        if (!cancelled && lease.cancel_flag()->load(std::memory_order_acquire)) {
            child.kill();
            cancelled = true;
        }
        if (!timed_out && std::chrono::steady_clock::now() - start >= run.timeout) {
            child.kill();
            timed_out = true;
        }
        auto exited = child.has_exited();
        if (!exited) {
            child.kill();
            channel->release();
            (void)child.wait();
            return failure("distribution_process_failed", "Application distribution service could not be monitored");
        }
        if (*exited)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The group goes before the readers are joined, so a process left holding a pipe cannot keep us here.
    channel->release();
    auto ended = child.wait();
    drain();

    if (cancelled) {
        auto event = emit_cancelled_event(sink, stream.line_count + 1);
        return ApplicationPublishRunResult { operation_id, run.action, false, std::move(event) };
    }
    if (timed_out)
        return failure("distribution_timeout", "Application publishing operation timed out");
    auto const invalid = [&] { return failure("distribution_output_invalid", "Application distribution service returned invalid output"); };
    if (violation || stderr_failed->load() || !stream.terminal)
        return invalid();
    bool const result = *stream.terminal == TerminalKind::Result;
    if (result != ended.success())
        return invalid();
    return ApplicationPublishRunResult { operation_id, run.action, result, std::move(stream.terminal_event) };
}

shared::async::Task<PublishResult<ApplicationPublishRunResult>> application_publish_run(shell::AppHandle& app,
    std::shared_ptr<ApplicationPublisherState> state, ApplicationPublishRunRequest request)
{
    auto directory = validate_application_directory(request.action, request.application_dir);
    if (!directory)
        co_return std::unexpected(std::move(directory).error());
    auto sidecar = distribution::locate_application_distribution(app);
    if (!sidecar)
        co_return publish_error("distribution_unavailable", "Application distribution service is unavailable");
    auto lease = state->begin();
    if (!lease)
        co_return std::unexpected(std::move(lease).error());
    auto const operation_id = lease->operation_id();
    PublishRun run { *sidecar, std::move(*directory), request.action, std::move(request.commit), std::move(request.token), desktop_region::provider() };
    auto action = action_name(request.action);
    PublishEventSink sink = [&app, operation_id, action](std::uint64_t sequence, Json const& event) {
        app.emit(kPublishEvent, publish_event_payload(operation_id, action, sequence, event));
    };
    auto job = [run = std::move(run), lease = std::make_shared<ApplicationPublishLease>(std::move(*lease)), sink]() mutable {
        return run_distribution_process(std::move(run), std::move(*lease), sink);
    };
    co_return co_await shared::async::spawn_blocking_or(std::move(job),
        publish_error("application_publish_task_failed", "Application publishing task failed", operation_id));
}

shared::async::Task<ErrorOr<std::optional<std::string>>> application_publish_pick_directory(std::shared_ptr<platform::dialogs::Dialogs> dialogs)
{
    auto job = [dialogs]() -> ErrorOr<std::optional<std::string>> {
        auto chosen = dialogs->choose_folder({});
        if (!chosen)
            return Error::from_message("Failed to open the Application directory picker");
        if (!*chosen)
            return std::optional<std::string>();
        std::error_code error;
        auto canonical = fs::canonical(**chosen, error);
        if (error)
            return Error::from_message("The selected Application directory is unavailable");
        if (!shared::text::is_valid_utf8(canonical.native()))
            return Error::from_message("The selected Application directory cannot be displayed");
        return std::optional(canonical.string());
    };
    co_return co_await shared::async::spawn_blocking_or(std::move(job), Error::from_message("Failed to open the Application directory picker"));
}

}
