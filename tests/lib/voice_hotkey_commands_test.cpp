#include "lib/invoke_handler.h"

#include "app/hotkey_overlay/hotkey_overlay.h"
#include "platform/x11/fake_key_listener.h"
#include "platform/x11/fake_shortcut_service.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

namespace kestrin::lib {
namespace {

namespace hotkey = kestrin::app::hotkey_overlay;

TEST(VoiceHotkeyCommands, reach_the_shortcut_service_that_start_up_registered)
{
    shell::testing::FakeApp app;
    auto shortcuts = std::make_shared<platform::x11::FakeShortcutService>();
    app.manage<hotkey::VoiceHotkeyState>();
    app.manage(std::make_shared<hotkey::HotkeyApp>(hotkey::HotkeyApp { shortcuts, std::make_shared<platform::x11::FakeKeyListener>(), {} }));

    auto call = [&](std::string name, nlohmann::json arguments) {
        std::optional<shell::Reply> answer;
        EXPECT_TRUE(invoke_handler(shell::Call(app, name, std::move(arguments), [&](shell::Reply reply) { answer = std::move(reply); })));
        return answer.value_or(shell::Reply { shell::Outcome::Rejected, "no answer" });
    };
    auto registered = call("register_voice_hotkey", { { "enabled", true }, { "hotkey", "Ctrl+Shift+Space" } });
    ASSERT_EQ(registered.outcome, shell::Outcome::Resolved) << registered.json;
    auto status = nlohmann::json::parse(registered.json);
    EXPECT_EQ(status["registeredHotkey"], "Ctrl+Shift+Space");
    EXPECT_EQ(status["conflict"], false);
    ASSERT_EQ(shortcuts->registered().size(), 1u);
    EXPECT_EQ(shortcuts->registered().front().text(), "Ctrl+Shift+Space");

    EXPECT_EQ(call("get_voice_hotkey_status", nlohmann::json::object()).json, registered.json);
    auto unregistered = call("unregister_voice_hotkey", nlohmann::json::object());
    EXPECT_EQ(nlohmann::json::parse(unregistered.json)["registeredHotkey"], nullptr);
    EXPECT_TRUE(shortcuts->registered().empty());
}

}
}
