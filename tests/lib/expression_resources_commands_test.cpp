#include "lib/invoke_handler.h"

#include "app/expression_resources/installation.h"
#include "pack_builder.h"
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

}
}
