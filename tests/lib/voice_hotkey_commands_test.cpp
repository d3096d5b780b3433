#include "lib/invoke_handler.h"

#include "app/hotkey_overlay/hotkey_overlay.h"
#include "platform/x11/fake_key_listener.h"
#include "platform/x11/fake_shortcut_service.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <future>

namespace kestrin::lib {
namespace {

namespace hotkey = kestrin::app::hotkey_overlay;
using namespace std::chrono_literals;

// Answers of dispatched calls, waited for whether the command answers in place or from a task.
class Caller {
public:
    explicit Caller(shell::testing::FakeApp& app)
        : m_app(app)
    {
    }

    std::future<shell::Reply> invoke(std::string name, nlohmann::json arguments)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(invoke_handler(shell::Call(m_app, std::move(name), std::move(arguments),
            [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        return reply;
    }

    shell::Reply call(std::string name, nlohmann::json arguments)
    {
        auto reply = invoke(std::move(name), std::move(arguments));
        if (reply.wait_for(20s) != std::future_status::ready)
            return { shell::Outcome::Rejected, "no answer" };
        return reply.get();
    }

private:
    shell::testing::FakeApp& m_app;
};

TEST(VoiceHotkeyCommands, reach_the_shortcut_service_that_start_up_registered)
{
    shell::testing::FakeApp app;
    auto shortcuts = std::make_shared<platform::x11::FakeShortcutService>();
    app.manage<hotkey::VoiceHotkeyState>();
    app.manage(std::make_shared<hotkey::HotkeyApp>(hotkey::HotkeyApp { shortcuts, std::make_shared<platform::x11::FakeKeyListener>(), {} }));
    Caller caller(app);

    auto registered = caller.call("register_voice_hotkey", { { "enabled", true }, { "hotkey", "Ctrl+Shift+Space" } });
    ASSERT_EQ(registered.outcome, shell::Outcome::Resolved) << registered.json;
    auto status = nlohmann::json::parse(registered.json);
    EXPECT_EQ(status["registeredHotkey"], "Ctrl+Shift+Space");
    EXPECT_EQ(status["conflict"], false);
    ASSERT_EQ(shortcuts->registered().size(), 1u);
    EXPECT_EQ(shortcuts->registered().front().text(), "Ctrl+Shift+Space");

    EXPECT_EQ(caller.call("get_voice_hotkey_status", nlohmann::json::object()).json, registered.json);
    auto unregistered = caller.call("unregister_voice_hotkey", nlohmann::json::object());
    EXPECT_EQ(nlohmann::json::parse(unregistered.json)["registeredHotkey"], nullptr);
    EXPECT_TRUE(shortcuts->registered().empty());
}

// A key listener that begins only when the test lets it, as a slow display would.
class GatedKeyListener final : public platform::x11::KeyListener {
public:
    Error listen(std::function<void()> on_ready, std::function<void(platform::x11::KeyEvent const&)>) override
    {
        m_gate.wait();
        on_ready();
        m_end.wait();
        return Error::from_message("test over");
    }
    void open() { m_open.set_value(); }
    void end() { m_ended.set_value(); }

private:
    std::promise<void> m_open;
    std::shared_future<void> m_gate { m_open.get_future() };
    std::promise<void> m_ended;
    std::shared_future<void> m_end { m_ended.get_future() };
};

TEST(VoiceHotkeyCommands, the_first_chord_waits_for_its_listener_off_the_calling_thread)
{
    shell::testing::FakeApp app;
    auto listener = std::make_shared<GatedKeyListener>();
    app.manage<hotkey::VoiceHotkeyState>();
    app.manage(std::make_shared<hotkey::HotkeyApp>(hotkey::HotkeyApp { std::make_shared<platform::x11::FakeShortcutService>(), listener, {} }));
    Caller caller(app);

    auto registered = caller.invoke("register_voice_hotkey", { { "enabled", true }, { "hotkey", "A+B" } });
    // The calling thread (the window's, in the program) is free while the listener has not begun.
    EXPECT_EQ(registered.wait_for(100ms), std::future_status::timeout);
    listener->open();
    ASSERT_EQ(registered.wait_for(20s), std::future_status::ready);
    auto reply = registered.get();
    ASSERT_EQ(reply.outcome, shell::Outcome::Resolved) << reply.json;
    EXPECT_EQ(nlohmann::json::parse(reply.json)["registeredHotkey"], "A+B");
    EXPECT_EQ(nlohmann::json::parse(reply.json)["conflict"], false);
    listener->end();
}

}
}
