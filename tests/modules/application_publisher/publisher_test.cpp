#include "modules/application_publisher/publisher.h"

#include "modules/distribution/fake_sidecar.h"
#include "shared/spawn.h"
#include "support/test_support.h"
#include "support_spawn/injected_stream_fault.h"

#include <future>

namespace kestrin::modules::application_publisher {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::emit;
using kestrin::testing::FakeSidecar;
using kestrin::testing::IsOk;
using kestrin::testing::raw;
using nlohmann::json;
using Action = ApplicationPublishAction;
using namespace std::chrono_literals;

std::string const kCommit = "0123456789ABCDEF0123456789abcdef01234567";

struct Events {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, json>> seen;

    PublishEventSink sink()
    {
        return [this](std::uint64_t sequence, json const& event) {
            std::lock_guard lock(mutex);
            seen.emplace_back(sequence, event);
        };
    }
};

class Publisher : public ::testing::Test {
protected:
    Publisher() { fs::create_directories(app_dir); }

    PublishResult<ApplicationPublishRunResult> run(PublishRun request, PublishEventSink const& sink = {})
    {
        auto lease = state.begin();
        EXPECT_TRUE(lease.has_value());
        auto future = std::async(std::launch::async, [&] { return run_distribution_process(std::move(request), std::move(*lease), sink); });
        if (future.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end";
            std::abort();
        }
        return future.get();
    }

    PublishRun request(Action action) const
    {
        PublishRun run { fake.path(), std::nullopt, action, std::nullopt, std::nullopt, "gitee" };
        if (action == Action::Check || action == Action::Publish || action == Action::Submit)
            run.application_dir = fs::canonical(app_dir);
        if (action == Action::Submit)
            run.commit = kCommit;
        if (action == Action::Login)
            run.token = "secret-token";
        return run;
    }

    FakeSidecar fake;
    fs::path app_dir = fake.scratch() / "my app";
    ApplicationPublisherState state;
};

json const kResult = { { "type", "result" }, { "ok", true }, { "data", { { "commit", "abc" } } } };
json const kProgress = { { "type", "progress" }, { "stage", "upload" }, { "message", "Uploading" } };

TEST_F(Publisher, each_action_runs_its_command_line_and_returns_the_terminal_event)
{
    fake.play({ { "*", { { "steps", json::array({ emit(kProgress), emit(kResult) }) } } } });
    auto const dir = fs::canonical(app_dir).string();
    std::vector<std::pair<Action, json>> cases {
        { Action::Check, { "app", "check", dir, "--jsonl" } },
        { Action::LoginStatus, { "app", "login", "--status", "--provider", "gitee", "--jsonl" } },
        { Action::Login, { "app", "login", "--token-stdin", "--provider", "gitee", "--jsonl" } },
        { Action::Publish, { "app", "publish", dir, "--provider", "gitee", "--jsonl" } },
        { Action::Submit, { "app", "submit", dir, "--commit", kCommit, "--provider", "gitee", "--jsonl" } },
    };
    for (auto const& [action, argv] : cases) {
        Events events;
        auto result = run(request(action), events.sink());
        ASSERT_THAT(result, IsOk()) << action_name(action);
        EXPECT_TRUE(result->success);
        EXPECT_EQ(result->terminal, kResult);
        EXPECT_EQ(fake.invocations().back()["argv"], argv);
        ASSERT_EQ(events.seen.size(), 2u);
        EXPECT_EQ(events.seen[0], (std::pair<std::uint64_t, json> { 1, kProgress }));
        EXPECT_EQ(events.seen[1], (std::pair<std::uint64_t, json> { 2, kResult }));
    }
    auto huggingface = request(Action::Login);
    huggingface.provider = "huggingface";
    huggingface.token.reset();
    ASSERT_THAT(run(huggingface), IsOk());
    EXPECT_EQ(fake.invocations().back()["argv"], json({ "app", "login", "--provider", "huggingface", "--jsonl" }));
    EXPECT_EQ(fake.invocations().back()["stdin"], "");
}

TEST_F(Publisher, the_credential_travels_on_standard_input_only)
{
    fake.play({ { "*", { { "steps", json::array({ emit(kResult) }) } } } });
    Events events;
    ASSERT_THAT(run(request(Action::Login), events.sink()), IsOk());
    auto invocation = fake.invocations().back();
    EXPECT_EQ(invocation["stdin"], "secret-token\n");
    invocation.erase("stdin");
    EXPECT_EQ(invocation.dump().find("secret-token"), std::string::npos);
    for (auto const& [sequence, event] : events.seen)
        EXPECT_EQ(event.dump().find("secret-token"), std::string::npos);
}

TEST_F(Publisher, a_credential_that_cannot_be_written_ends_the_run)
{
    fake.play({ { "*", { { "steps", json::array({ emit(kResult) }) } } } });
    shared::process::testing::InjectedStreamFault fault(fake.path(), shared::process::testing::StreamFault::StdinWrite);
    auto result = run(request(Action::Login));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "distribution_start_failed");
    EXPECT_EQ(result.error().message, "Gitee credential could not be passed to the distribution service");
}

TEST_F(Publisher, requests_are_refused_before_anything_starts)
{
    struct Case {
        Action action;
        std::function<void(PublishRun&)> change;
        char const* code;
        char const* message;
    };
    std::vector<Case> cases {
        { Action::Check, [](auto& r) { r.token = "t"; }, "application_publish_request_invalid", "Only login accepts a provider credential" },
        { Action::Login, [](auto& r) { r.token = "t\n"; }, "application_publish_token_invalid", "The provider credential is invalid" },
        { Action::Login, [](auto& r) { r.token = ""; }, "application_publish_token_invalid", "The provider credential is invalid" },
        { Action::Login, [](auto& r) { r.token = std::string(4097, 't'); }, "application_publish_token_invalid", "The provider credential is invalid" },
        { Action::Login, [](auto& r) { r.token = std::string("a\0b", 3); }, "application_publish_token_invalid", "The provider credential is invalid" },
        { Action::LoginStatus, [](auto& r) { r.commit = kCommit; }, "application_publish_request_invalid", "Only submit accepts a fixed commit" },
        { Action::Login, [](auto& r) { r.token.reset(); }, "application_publish_token_required", "Enter a Gitee personal access token" },
        { Action::Login, [](auto& r) { r.provider = "huggingface"; }, "application_publish_request_invalid", "Hugging Face login does not accept a personal access token" },
        { Action::Publish, [](auto& r) { r.application_dir.reset(); }, "application_directory_required", "Select an Application directory first" },
        { Action::Submit, [](auto& r) { r.commit.reset(); }, "application_publish_request_invalid", "Submit requires the fixed commit returned by publish" },
        { Action::Submit, [](auto& r) { r.commit = kCommit.substr(1); }, "application_publish_request_invalid", "Submit requires a valid fixed commit" },
        { Action::Submit, [](auto& r) { r.commit = kCommit + "0"; }, "application_publish_request_invalid", "Submit requires a valid fixed commit" },
        { Action::Submit, [](auto& r) { r.commit = "g" + kCommit.substr(1); }, "application_publish_request_invalid", "Submit requires a valid fixed commit" },
        { Action::Check, [](auto& r) { r.commit = kCommit; }, "application_publish_request_invalid", "Only submit accepts a fixed commit" },
    };
    for (auto const& test : cases) {
        auto changed = request(test.action);
        test.change(changed);
        auto result = run(changed);
        ASSERT_FALSE(result.has_value()) << test.message;
        EXPECT_EQ(result.error(), publish_error(test.code, test.message)) << test.message;
    }
    EXPECT_TRUE(fake.invocations().empty());
    auto longest = request(Action::Login);
    longest.token = std::string(4096, 't');
    fake.play({ { "*", { { "steps", json::array({ emit(kResult) }) } } } });
    EXPECT_THAT(run(longest), IsOk());
}

TEST_F(Publisher, directories_are_checked_for_the_actions_that_need_them)
{
    EXPECT_EQ(validate_application_directory(Action::Login, app_dir.string()).error(),
        publish_error("application_publish_request_invalid", "This publishing action does not accept an Application directory"));
    EXPECT_THAT(validate_application_directory(Action::LoginStatus, std::nullopt), ::testing::Optional(std::nullopt));
    EXPECT_EQ(validate_application_directory(Action::Check, std::nullopt).error(), publish_error("application_directory_required", "Select an Application directory first"));
    EXPECT_EQ(validate_application_directory(Action::Check, "").error(),
        publish_error("application_directory_invalid", "The selected Application directory is unavailable"));
    kestrin::testing::write_file(fake.scratch() / "file", "");
    EXPECT_EQ(validate_application_directory(Action::Publish, (fake.scratch() / "file").string()).error(),
        publish_error("application_directory_invalid", "The selected Application path is not a directory"));
    EXPECT_THAT(validate_application_directory(Action::Publish, (app_dir / ".").string()), ::testing::Optional(::testing::Optional(fs::canonical(app_dir))));
}

TEST_F(Publisher, output_that_breaks_the_rules_or_disagrees_with_the_exit_is_invalid)
{
    json error_line = { { "type", "error" }, { "ok", false }, { "code", "not_logged_in" }, { "message", "Log in first" } };
    struct Case {
        char const* name;
        json steps;
        int exit_code;
    };
    std::vector<Case> cases {
        { "error with success", json::array({ emit(error_line) }), 0 },
        { "result with failure", json::array({ emit(kResult) }), 1 },
        { "no terminal line", json::array({ emit(kProgress) }), 0 },
        { "two terminal lines", json::array({ emit(kResult), emit(kResult) }), 0 },
        { "progress with ok", json::array({ emit({ { "type", "progress" }, { "stage", "s" }, { "message", "m" }, { "ok", true } }), emit(kResult) }), 0 },
        { "result without data", json::array({ emit({ { "type", "result" }, { "ok", true } }) }), 0 },
        { "code with hyphen", json::array({ emit({ { "type", "error" }, { "ok", false }, { "code", "a-b" }, { "message", "m" } }) }), 1 },
        { "no final line feed", json::array({ raw(kResult.dump()) }), 0 },
        { "blank line first", json::array({ raw("\n"), emit(kResult) }), 0 },
        { "line over the limit", json::array({ raw(std::string(65537, 'x') + "\n") }), 0 },
    };
    for (auto const& test : cases) {
        fake.play({ { "*", { { "steps", test.steps }, { "exit", test.exit_code } } } });
        auto result = run(request(Action::Publish));
        ASSERT_FALSE(result.has_value()) << test.name;
        EXPECT_EQ(result.error().code, "distribution_output_invalid") << test.name;
        EXPECT_EQ(result.error().message, "Application distribution service returned invalid output");
        EXPECT_TRUE(result.error().operation_id) << test.name;
    }
    fake.play({ { "*", { { "steps", json::array({ emit(error_line) }) }, { "exit", 1 } } } });
    auto failed = run(request(Action::Publish));
    ASSERT_THAT(failed, IsOk());
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->terminal, error_line);
}

TEST_F(Publisher, cancel_kills_the_group_and_answers_with_the_cancellation_event)
{
    fake.play({ { "*", { { "steps", json::array({ { { "grandchild", 120 } }, emit(kProgress), { { "sleep", 120 } }, emit(kResult) }) } } } });
    Events events;
    std::atomic<bool> cancelled { false };
    auto sink = [&](std::uint64_t sequence, json const& event) {
        events.sink()(sequence, event);
        // The page cancels as soon as the first progress reaches it.
        if (!cancelled.exchange(true))
            EXPECT_TRUE(state.cancel().cancelled);
    };
    auto result = run(request(Action::Publish), sink);
    ASSERT_THAT(result, IsOk());
    json const cancellation = { { "code", "operation_cancelled" }, { "message", "Application 发布操作已取消" }, { "ok", false }, { "type", "error" } };
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->terminal, cancellation);
    EXPECT_EQ(result->terminal.dump(), R"({"code":"operation_cancelled","message":"Application 发布操作已取消","ok":false,"type":"error"})");
    ASSERT_EQ(events.seen.size(), 2u);
    EXPECT_EQ(events.seen[1], (std::pair<std::uint64_t, json> { 2, cancellation }));
    ASSERT_TRUE(fake.grandchild_pid());
    EXPECT_TRUE(kestrin::testing::process_gone(*fake.grandchild_pid()));
    // The lease went with the run.
    EXPECT_TRUE(state.begin().has_value());
}

TEST_F(Publisher, lease_refuses_a_second_operation_and_cancel_and_wait_waits_for_it)
{
    EXPECT_EQ(state.cancel(), (ApplicationPublishCancelResult { false, std::nullopt }));
    auto lease = state.begin();
    ASSERT_TRUE(lease.has_value());
    auto refused = state.begin();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), publish_error("application_publish_in_progress", "Another Application publishing operation is already in progress", lease->operation_id()));

    auto releaser = std::async(std::launch::async, [&] {
        EXPECT_TRUE(kestrin::testing::eventually([&] { return lease->cancel_flag()->load(); }));
        auto gone = std::move(*lease);
    });
    auto waited = state.cancel_and_wait(30s);
    EXPECT_TRUE(waited.cancelled);
    releaser.get();
    EXPECT_TRUE(state.begin().has_value()) << "cancel_and_wait returned once the slot was free";
}

}
}
