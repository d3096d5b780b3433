#include "lib/app_services.h"

#include "lib/invoke_handler.h"
#include "platform/dialogs/fake_dialogs.h"
#include "platform/url_opener/fake_url_opener.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"
#include "support_http/http_fixture.h"

#include <future>

namespace kestrin::lib {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class NoDaemon final : public app::updates::UpdateDaemonHooks {
public:
    bool source_runtime_enabled() override { return false; }
    ErrorOr<void> verify_update_runtime() override { return {}; }
};

struct Harness {
    Harness()
    {
        auto services = std::make_shared<AppServices>();
        services->opener = opener;
        services->dialogs = dialogs;
        services->updates.settings = app::updates::UpdateSettings::for_this_build();
        services->updates.daemon = std::make_shared<NoDaemon>();
        install_app_services(services);
    }
    ~Harness() { install_app_services(nullptr); }

    // Invokes `name` and waits for its answer, in place or from a task.
    shell::Reply call(std::string name, nlohmann::json arguments)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(invoke_handler(shell::Call(app, std::move(name), std::move(arguments), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        EXPECT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return reply.get();
    }

    std::shared_ptr<platform::url_opener::FakeUrlOpener> opener = std::make_shared<platform::url_opener::FakeUrlOpener>();
    std::shared_ptr<platform::dialogs::FakeDialogs> dialogs = std::make_shared<platform::dialogs::FakeDialogs>();
    shell::testing::FakeApp app;
};

TEST(ApplicationCommands, links_go_to_the_installed_opener_and_bad_ones_are_refused)
{
    Harness harness;
    EXPECT_EQ(harness.call("open_external_url", { { "url", "https://example.com/a b" } }),
        (shell::Reply { shell::Outcome::Resolved, "null" }));
    EXPECT_THAT(harness.opener->opened(), ElementsAre("https://example.com/a%20b"));
    EXPECT_EQ(harness.call("open_external_url", { { "url", "file:///etc/passwd" } }),
        (shell::Reply { shell::Outcome::Rejected, R"("Only http(s) URLs are supported.")" }));
}

TEST(ApplicationCommands, file_dialogs_come_from_the_installed_services)
{
    Harness harness;
    harness.dialogs->answer(std::optional<std::filesystem::path> {});
    EXPECT_EQ(harness.call("save_text_file", { { "defaultFileName", "a.json" }, { "contents", "{}" } }),
        (shell::Reply { shell::Outcome::Resolved, "false" }));
    ASSERT_EQ(harness.dialogs->calls().size(), 1u);
    EXPECT_EQ(harness.dialogs->calls()[0].kind, platform::dialogs::FakeDialogs::Kind::Save);
}

TEST(ApplicationCommands, this_build_reports_no_updater_and_refuses_the_check)
{
    Harness harness;
    auto support = MUST(shared::json::parse(harness.call("get_app_update_support", nlohmann::json::object()).json));
    EXPECT_EQ(support["updateSupported"], false);
    EXPECT_EQ(support["platform"], "linux");
    EXPECT_EQ(harness.call("check_for_app_updates", nlohmann::json::object()),
        (shell::Reply { shell::Outcome::Rejected, R"("Sparkle is unavailable in development mode. Build the Linux .app bundle to test updates.")" }));
}

// The page's road with the client's default options, built from the default argument of the coroutine.
TEST(ApplicationCommands, a_package_download_answers_the_page_through_the_dispatcher)
{
    auto server = MUST(kestrin::testing::HttpFixture::start({
        { "/files/Demo%20App.kestrinapp", { { "body", "hello" }, { "headers", { { "Content-Type", "application/zip" } } } } },
        { "/missing", { { "status", 404 }, { "body", "no such package" } } },
    }));
    Harness harness;
    EXPECT_EQ(harness.call("download_app_package", { { "url", server->url("/files/Demo%20App.kestrinapp") } }),
        (shell::Reply { shell::Outcome::Resolved,
            R"({"fileName":"Demo%20App.kestrinapp","mimeType":"application/zip","sizeBytes":5,"base64":"aGVsbG8="})" }));
    EXPECT_EQ(harness.call("download_app_package", { { "url", server->url("/missing") } }),
        (shell::Reply { shell::Outcome::Rejected, R"("Download failed with HTTP 404 Not Found")" }));
}

TEST(ApplicationCommands, without_installed_services_the_call_fails_instead_of_crashing)
{
    shell::testing::FakeApp app;
    std::optional<shell::Reply> reply;
    ASSERT_TRUE(invoke_handler(shell::Call(app, "open_external_url", nlohmann::json { { "url", "https://example.com" } }, [&](shell::Reply value) { reply = value; })));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, shell::Outcome::Rejected);
    EXPECT_THAT(reply->json, HasSubstr("not installed"));
}

}
}
