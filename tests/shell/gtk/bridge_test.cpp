#include "shell/gtk/bridge.h"

#include "support/test_support.h"

namespace kestrin::shell::gtk::bridge {
namespace {

using kestrin::testing::ErrorMessage;
using ::testing::HasSubstr;

TEST(Bridge, only_the_application_origin_is_its_own)
{
    struct Case {
        char const* uri;
        bool own;
    };
    Case const cases[] = {
        { "kestrin://localhost/index.html", true },
        { "kestrin://localhost/", true },
        { "kestrin://localhost", true },
        { "kestrin://localhost?x=1", true },
        { "kestrin://localhost#top", true },
        { "kestrin://localhost.example/index.html", false },
        { "kestrin://localhost:8080/index.html", false },
        { "kestrin://localhost@127.0.0.1/index.html", false },
        { "kestrin://other/index.html", false },
        { "http://localhost/index.html", false },
        { "about:blank", false },
        { "", false },
    };
    for (auto const& [uri, own] : cases)
        EXPECT_EQ(is_app_origin(uri), own) << uri;
}

TEST(Bridge, a_message_needs_a_command_name)
{
    EXPECT_THAT(parse_message(R"({"args":{}})"), ErrorMessage(HasSubstr("no command")));
    EXPECT_THAT(parse_message(R"({"cmd":7})"), ErrorMessage(HasSubstr("no command")));
    EXPECT_THAT(parse_message(R"(["echo"])"), ErrorMessage(HasSubstr("not a JSON object")));
    EXPECT_FALSE(parse_message("{").has_value());

    auto message = parse_message(R"({"cmd":"echo","key":"k1"})");
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->cmd, "echo");
    EXPECT_EQ(message->args, nlohmann::json::object());
    EXPECT_EQ(message->key, "k1");
}

}
}
