#include "lib/invoke_handler.h"

#include "app/expression_resources/installation.h"
#include "app/expression_resources/installed.h"
#include "app/expression_resources/release.h"
#include "pack_builder.h"
#include "release_fixture.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <future>

namespace kestrin::lib {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace expression_resources = app::expression_resources;

// Invokes `name` on `app` as the page does and waits for the answer.
shell::Reply call(shell::testing::FakeApp& app, std::string name, nlohmann::json arguments)
{
    auto answer = std::make_shared<std::promise<shell::Reply>>();
    auto reply = answer->get_future();
    EXPECT_TRUE(invoke_handler(shell::Call(app, std::move(name), std::move(arguments),
        [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return reply.get();
}

TEST(ExpressionResourceCommands, the_installed_pack_reaches_the_page)
{
    testing::TempDir data;
    shell::testing::FakeApp app(shell::testing::FakeApp::Options { .app_data_dir = data.path() });
    EXPECT_EQ(call(app, "get_desktop_expression_resources", nlohmann::json::object()),
        (shell::Reply { shell::Outcome::Resolved, R"({"installedVersion":null,"contentHash":null,"expressions":[],"actions":[],"sounds":[]})" }));

    expression_resources::testing::PackBuilder pack(2, "v1.0.0");
    pack.add("smile", "p/smile.webp", "RIFF");
    ASSERT_TRUE(expression_resources::write_installation(data / "desktop-expression-resources", pack.record(), pack.pack()));
    auto reply = call(app, "get_desktop_expression_resources", nlohmann::json::object());
    EXPECT_EQ(reply.outcome, shell::Outcome::Resolved);
    auto result = MUST(shared::json::parse(reply.json));
    EXPECT_EQ(result["installedVersion"], "v1.0.0");
    EXPECT_EQ(result["expressions"][0]["image"], "data:image/webp;base64,UklGRg==");

    testing::write_file(data / "desktop-expression-resources/p/smile.webp", "changed");
    EXPECT_EQ(call(app, "get_desktop_expression_resources", nlohmann::json::object()),
        (shell::Reply { shell::Outcome::Rejected, R"("表情 smile 的预览文件校验失败")" }));
}

TEST(ExpressionResourceCommands, without_a_data_directory_the_call_is_rejected)
{
    shell::testing::FakeApp app;
    auto reply = call(app, "get_desktop_expression_resources", nlohmann::json::object());
    EXPECT_EQ(reply.outcome, shell::Outcome::Rejected);
    EXPECT_THAT(reply.json, StartsWith("\"无法定位桌面资源目录："));
}

TEST(ExpressionResourceCommands, the_latest_release_comes_from_the_region_pointer)
{
    struct Case {
        std::string pointer;
        shell::Reply expected;
    };
    std::string const manifest = "https://dl.test/Lumivox/sd/v1.2.3/ota-manifest.json";
    for (auto const& [pointer, expected] : std::vector<Case> {
             { R"({"version": "v1.2.3", "published_at": "2026-12-01T08:00:00Z", "other": 1})",
                 { shell::Outcome::Resolved, R"({"version":"v1.2.3","publishedAt":"2026-12-01T08:00:00Z","downloadUrl":")" + manifest + R"(","fallbackDownloadUrl":null,"source":"dez"})" } },
             { R"({"version": "v1.2.3", "published_at": 5})",
                 { shell::Outcome::Resolved, R"({"version":"v1.2.3","publishedAt":"","downloadUrl":")" + manifest + R"(","fallbackDownloadUrl":null,"source":"dez"})" } },
             { R"({"version": 123})", { shell::Outcome::Rejected, R"("资源清单缺少版本")" } },
             { R"(["v1.2.3"])", { shell::Outcome::Rejected, R"("资源清单缺少版本")" } },
             { R"({"tag_name": "v1.2.3"})", { shell::Outcome::Rejected, R"("资源清单缺少版本")" } },
             { R"({"version": "V1.2.3"})", { shell::Outcome::Rejected, R"("资源版本号无效")" } },
         }) {
        SCOPED_TRACE(pointer);
        auto server = expression_resources::testing::ReleaseServer::start({ { "/Lumivox/sd/latest.json", { { "body", pointer } } } });
        expression_resources::ScopedReleaseSettingsForTesting settings(server->settings());
        shell::testing::FakeApp app;
        EXPECT_EQ(call(app, "get_latest_desktop_expression_resource_release", nlohmann::json::object()), expected);
    }
}

class InstallCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        nlohmann::json routes = nlohmann::json::object();
        for (std::string version : { "v2.0.1", "v2.0.2" }) {
            expression_resources::testing::PackBuilder pack(2, version);
            pack.add("smile", "p/smile.webp", expression_resources::testing::bytes_of(2000, version.back()));
            pack.add("wink", "p/wink.webp", expression_resources::testing::bytes_of(3000, version.back()));
            expression_resources::testing::add_routes(routes, files.path(), expression_resources::testing::desktop_release(version, pack));
        }
        server = expression_resources::testing::ReleaseServer::start(routes);
        scoped_settings.emplace(server->settings());
    }

    static nlohmann::json request(std::string const& version)
    {
        return { { "downloadUrl", "https://dl.test/Lumivox/sd/" + version + "/ota-manifest.json" }, { "expectedVersion", version } };
    }

    testing::TempDir files;
    testing::TempDir data;
    std::unique_ptr<expression_resources::testing::ReleaseServer> server;
    std::optional<expression_resources::ScopedReleaseSettingsForTesting> scoped_settings;
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = data.path() } };
};

TEST_F(InstallCommand, an_install_answers_with_the_installed_pack)
{
    auto reply = call(app, "install_desktop_expression_resources", request("v2.0.1"));
    ASSERT_EQ(reply.outcome, shell::Outcome::Resolved) << reply.json;
    auto result = MUST(shared::json::parse(reply.json));
    EXPECT_EQ(result["installedVersion"], "v2.0.1");
    EXPECT_EQ(result["expressions"].size(), 2u);
    EXPECT_EQ(call(app, "get_desktop_expression_resources", nlohmann::json::object()).json, reply.json);

    auto with_fallback = request("v2.0.2");
    with_fallback["fallbackDownloadUrl"] = with_fallback["downloadUrl"];
    EXPECT_EQ(call(app, "install_desktop_expression_resources", with_fallback),
        (shell::Reply { shell::Outcome::Rejected, R"("安装请求不属于当前发行区域或版本")" }));
    auto with_null_fallback = request("v2.0.2");
    with_null_fallback["fallbackDownloadUrl"] = nullptr;
    EXPECT_EQ(call(app, "install_desktop_expression_resources", with_null_fallback).outcome, shell::Outcome::Resolved);
}

TEST_F(InstallCommand, two_installs_started_together_both_finish_one_after_the_other)
{
    std::vector<std::future<shell::Reply>> replies;
    for (std::string version : { "v2.0.1", "v2.0.2", "v2.0.1", "v2.0.2" }) {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        replies.push_back(answer->get_future());
        ASSERT_TRUE(invoke_handler(shell::Call(app, "install_desktop_expression_resources", request(version),
            [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
    }
    for (auto& reply : replies) {
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto value = reply.get();
        EXPECT_EQ(value.outcome, shell::Outcome::Resolved) << value.json;
    }
    EXPECT_EQ(expression_resources::testing::names_in(data.path()), (std::vector<std::string> { "desktop-expression-resources" }));
    auto installed = expression_resources::load_installed(data / "desktop-expression-resources");
    ASSERT_TRUE(installed.has_value()) << installed.error().message;
    EXPECT_THAT(installed->installed_version, ::testing::AnyOf(std::optional<std::string>("v2.0.1"), std::optional<std::string>("v2.0.2")));
}

}
}
