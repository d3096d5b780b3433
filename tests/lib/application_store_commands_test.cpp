#include "lib/invoke_handler.h"

#include "desktop_region/desktop_region.h"
#include "lib/app_services.h"
#include "modules/application_publisher/state.h"
#include "modules/application_store/state.h"
#include "modules/distribution/fake_sidecar.h"
#include "platform/dialogs/fake_dialogs.h"
#include "shared/platform.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <future>

namespace kestrin::lib {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::emit;
using kestrin::testing::error_line;
using kestrin::testing::result_line;
using nlohmann::json;
using shell::Outcome;

std::string const kCommit = "0123456789abcdef0123456789abcdef01234567";

json catalogue(std::string const& name)
{
    auto space = std::string("owner/Lumivox-app");
    json app = { { "repo_id", space }, { "commit", kCommit }, { "source_url", desktop_region::space_source_url(space, kCommit) },
        { "schema_version", 3 }, { "id", "app" }, { "name", name }, { "version", "1" }, { "requires_lumivox", "1" },
        { "dependencies", json::array() }, { "supported_host_platforms", json::array({ "macos" }) }, { "description", "" }, { "author", "" },
        { "icon", "" }, { "compatible", true }, { "host_compatible", true } };
    return { { "catalog_commit", kCommit }, { "applications", json::array({ app }) } };
}

// The page's road: the program's dispatcher on a fake application whose resource directory holds the fake
// sidecar where the packaged one would be.
struct Harness {
    Harness()
        : app(shell::testing::FakeApp::Options { .app_data_dir = fake.scratch() / "data", .resource_dir = fake.scratch() / "resources" })
    {
        app.manage<modules::application_store::ApplicationStoreState>();
        app.manage<modules::application_publisher::ApplicationPublisherState>();
        auto services = std::make_shared<AppServices>();
        services->dialogs = dialogs;
        install_app_services(services);
    }
    ~Harness() { install_app_services(nullptr); }

    shell::Reply call(std::string name, json arguments = json::object())
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(invoke_handler(shell::Call(app, std::move(name), std::move(arguments), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return reply.get();
    }

    json refresh()
    {
        auto reply = call("application_marketplace_refresh");
        auto body = json::parse(reply.json);
        body["rejected"] = reply.outcome == Outcome::Rejected;
        return body;
    }

    fs::path cache() const { return fake.scratch() / "data" / "cn" / "application-store" / "marketplace.json"; }

    kestrin::testing::FakeSidecar fake { fs::path("resources") / "server" / shared::platform::kRuntimeDirectory };
    shell::testing::FakeApp app;
    std::shared_ptr<platform::dialogs::FakeDialogs> dialogs = std::make_shared<platform::dialogs::FakeDialogs>();
};

TEST(ApplicationStoreCommands, marketplace_refresh_serves_and_keeps_a_fresh_catalogue)
{
    Harness harness;
    harness.fake.play({ { "app marketplace", { { "steps", json::array({ emit(result_line(catalogue("Fresh"))) }) } } } });
    auto reply = harness.call("application_marketplace_refresh");
    ASSERT_EQ(reply.outcome, Outcome::Resolved) << reply.json;
    auto view = json::parse(reply.json);
    EXPECT_EQ(view["catalogCommit"], kCommit);
    EXPECT_EQ(view["fromCache"], false);
    EXPECT_FALSE(view.contains("warning"));
    EXPECT_FALSE(view.contains("warningCode"));
    EXPECT_TRUE(view["httpStatus"].is_null());
    // Written back under "space_id", in the catalogue's field order.
    EXPECT_EQ(view["applications"][0]["space_id"], "owner/Lumivox-app");
    EXPECT_FALSE(view["applications"][0].contains("repo_id"));
    EXPECT_TRUE(reply.json.find(R"("applications":[{"space_id":"owner/Lumivox-app","commit")") != std::string::npos) << reply.json;
    EXPECT_EQ(json::parse(kestrin::testing::read_file(harness.cache()))["applications"][0]["name"], "Fresh");
}

TEST(ApplicationStoreCommands, marketplace_refresh_falls_back_to_a_usable_cache)
{
    Harness harness;
    harness.fake.play({ { "app marketplace", { { "steps", json::array({ emit(result_line(catalogue("Cached"))) }) } } } });
    ASSERT_EQ(harness.refresh()["rejected"], false);
    auto const cached = kestrin::testing::read_file(harness.cache());

    auto limited = error_line("rate_limited", "slow down");
    limited["details"] = { { "http_status", 429 } };
    harness.fake.play({ { "app marketplace", { { "steps", json::array({ emit(limited) }) }, { "exit", 1 } } } });
    auto view = harness.refresh();
    EXPECT_EQ(view["rejected"], false);
    EXPECT_EQ(view["fromCache"], true);
    EXPECT_EQ(view["warning"], "获取最新的广场内容失败");
    EXPECT_EQ(view["warningCode"], "rate_limited");
    EXPECT_EQ(view["httpStatus"], 429);
    EXPECT_EQ(view["applications"][0]["name"], "Cached");

    // A catalogue that breaks the rules is a failed refresh: the old cache is served and stays.
    auto duplicated = catalogue("Broken");
    duplicated["applications"].push_back(duplicated["applications"][0]);
    harness.fake.play({ { "app marketplace", { { "steps", json::array({ emit(result_line(duplicated)) }) } } } });
    view = harness.refresh();
    EXPECT_EQ(view["warningCode"], "distribution_output_invalid");
    EXPECT_EQ(kestrin::testing::read_file(harness.cache()), cached);

    harness.fake.play({ { "app marketplace", { { "steps", json::array({ emit(error_line("login_required")) }) }, { "exit", 1 } } } });
    EXPECT_EQ(harness.refresh()["warningCode"], "marketplace_refresh_failed");
}

TEST(ApplicationStoreCommands, marketplace_refresh_without_a_usable_cache_fails_with_the_refresh_error)
{
    Harness harness;
    auto limited = error_line("rate_limited", "slow down");
    limited["details"] = { { "http_status", 429 } };
    harness.fake.play({ { "app marketplace", { { "steps", json::array({ emit(limited) }) }, { "exit", 1 } } } });
    auto reply = harness.call("application_marketplace_refresh");
    EXPECT_EQ(reply, (shell::Reply { Outcome::Rejected, R"({"httpStatus":429,"code":"rate_limited","message":"获取最新的广场内容失败"})" }));
    EXPECT_FALSE(fs::exists(harness.cache()));

    kestrin::testing::write_file(harness.cache(), "{\"catalog_commit\": ");
    reply = harness.call("application_marketplace_refresh");
    EXPECT_EQ(reply, (shell::Reply { Outcome::Rejected, R"({"httpStatus":429,"code":"rate_limited","message":"获取最新的广场内容失败"})" }));
    EXPECT_EQ(kestrin::testing::read_file(harness.cache()), "{\"catalog_commit\": ") << "a failed refresh leaves the file alone";
}

TEST(ApplicationStoreCommands, marketplace_refresh_names_what_is_missing)
{
    Harness harness;
    fs::remove(harness.fake.path());
    EXPECT_EQ(harness.call("application_marketplace_refresh"),
        (shell::Reply { Outcome::Rejected, R"({"httpStatus":null,"code":"distribution_unavailable","message":"Application distribution service is unavailable"})" }));

    shell::testing::FakeApp without_data;
    auto answer = std::make_shared<std::promise<shell::Reply>>();
    auto reply = answer->get_future();
    ASSERT_TRUE(invoke_handler(shell::Call(without_data, "application_marketplace_refresh", json::object(), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(reply.get(),
        (shell::Reply { Outcome::Rejected, R"({"httpStatus":null,"code":"application_data_unavailable","message":"Application data directory is unavailable"})" }));
}

TEST(ApplicationStoreCommands, cancel_install_answers_the_running_install)
{
    Harness harness;
    EXPECT_EQ(harness.call("application_store_cancel_install"), (shell::Reply { Outcome::Resolved, R"({"cancelled":false})" }));
    auto state = MUST(harness.app.state<modules::application_store::ApplicationStoreState>());
    auto install = state->begin_install();
    ASSERT_TRUE(install.has_value());
    EXPECT_EQ(harness.call("application_store_cancel_install"),
        (shell::Reply { Outcome::Resolved, R"({"cancelled":true,"operationId":")" + install->lease.operation_id() + R"("})" }));
    EXPECT_TRUE(install->cancel_flag->load());
}

TEST(ApplicationPublishCommands, a_run_streams_its_events_and_resolves_with_the_terminal_event)
{
    Harness harness;
    auto app_dir = harness.fake.scratch() / "my app";
    fs::create_directories(app_dir);
    json progress = { { "type", "progress" }, { "stage", "check" }, { "message", "Checking" }, { "data", { { "files", 3 } } } };
    json result = { { "type", "result" }, { "ok", true }, { "data", json::object() } };
    harness.fake.play({ { "app check", { { "steps", json::array({ emit(progress), emit(result) }) } } } });
    auto reply = harness.call("application_publish_run", { { "request", { { "action", "check" }, { "applicationDir", app_dir.string() } } } });
    ASSERT_EQ(reply.outcome, Outcome::Resolved) << reply.json;
    auto body = json::parse(reply.json);
    EXPECT_EQ(body["action"], "check");
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["terminal"], result);
    auto events = harness.app.events_named("application-publish-event");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, R"({"operationId":")" + body["operationId"].get<std::string>()
            + R"(","action":"check","sequence":1,"event":{"data":{"files":3},"message":"Checking","stage":"check","type":"progress"}})");
    EXPECT_EQ(harness.fake.invocations().at(0)["argv"], json({ "app", "check", fs::canonical(app_dir).string(), "--jsonl" }));
}

TEST(ApplicationPublishCommands, strict_requests_and_refusals_reach_the_page_as_objects)
{
    Harness harness;
    auto reply = harness.call("application_publish_run", { { "request", { { "action", "login" }, { "token", "t" }, { "extra", 1 } } } });
    EXPECT_EQ(reply.outcome, Outcome::Rejected);
    EXPECT_NE(reply.json.find("extra"), std::string::npos) << reply.json;
    EXPECT_EQ(reply.json.find("\"t\""), std::string::npos) << "the credential is never echoed: " << reply.json;

    reply = harness.call("application_publish_run", { { "request", { { "action", "login" }, { "applicationDir", "/tmp" } } } });
    EXPECT_EQ(reply, (shell::Reply { Outcome::Rejected,
                         R"({"code":"application_publish_request_invalid","message":"This publishing action does not accept an Application directory"})" }));

    reply = harness.call("application_publish_run", { { "request", { { "action", "login" }, { "token", "secret\n" } } } });
    EXPECT_EQ(reply.outcome, Outcome::Rejected);
    auto refusal = json::parse(reply.json);
    EXPECT_EQ(refusal["code"], "application_publish_token_invalid");
    EXPECT_FALSE(refusal.contains("operationId")) << "refused before the run starts";
    EXPECT_EQ(reply.json.find("secret"), std::string::npos);

    EXPECT_EQ(harness.call("application_publish_cancel"), (shell::Reply { Outcome::Resolved, R"({"cancelled":false})" }));
}

TEST(ApplicationPublishCommands, pick_directory_answers_the_canonical_choice_or_null)
{
    Harness harness;
    auto chosen = harness.fake.scratch() / "project";
    fs::create_directories(chosen);
    harness.dialogs->answer(std::optional(chosen / "."));
    EXPECT_EQ(harness.call("application_publish_pick_directory"), (shell::Reply { Outcome::Resolved, json(fs::canonical(chosen).string()).dump() }));
    harness.dialogs->answer(std::optional<fs::path>());
    EXPECT_EQ(harness.call("application_publish_pick_directory"), (shell::Reply { Outcome::Resolved, "null" }));
    harness.dialogs->answer(std::optional(chosen / "gone"));
    EXPECT_EQ(harness.call("application_publish_pick_directory"), (shell::Reply { Outcome::Rejected, R"("The selected Application directory is unavailable")" }));
}

}
}
