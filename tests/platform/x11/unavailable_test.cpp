#include "platform/x11/x11_key_listener.h"
#include "platform/x11/x11_shortcut_service.h"

#include "app/hotkey_overlay/hotkey_overlay.h"
#include "support/test_support.h"

namespace kestrin::platform::x11 {
namespace {

using kestrin::testing::ErrorIs;
using kestrin::testing::IsOk;
using ::testing::HasSubstr;

// A display number with no server behind it: the connection attempt fails at once, on this machine only.
constexpr char kNoDisplay[] = ":64999";

TEST(WithoutDisplay, the_shortcut_service_reports_that_it_is_unavailable)
{
    X11ShortcutService service([](Shortcut const&, ShortcutState) {}, kNoDisplay);
    auto expected = ErrorIs("x11_unavailable", "cannot open X display \":64999\": global shortcuts are unavailable");
    EXPECT_THAT(service.register_shortcut({ { .ctrl = true }, Key::K }), expected);
    EXPECT_THAT(service.unregister_all(), expected);
}

TEST(WithoutDisplay, the_key_listener_fails_at_once_without_beginning)
{
    X11KeyListener listener(kNoDisplay);
    bool ready = false;
    auto error = listener.listen([&] { ready = true; }, [](KeyEvent const&) {});
    EXPECT_EQ(error, Error::with_code("x11_unavailable", "cannot open X display \":64999\": the global key listener is unavailable"));
    EXPECT_FALSE(ready);
}

TEST(WithoutDisplay, a_chord_registration_says_the_keyboard_listener_is_unavailable)
{
    using namespace app::hotkey_overlay;
    auto state = std::make_shared<VoiceHotkeyState>();
    HotkeyApp app {
        std::make_shared<X11ShortcutService>([](Shortcut const&, ShortcutState) {}, kNoDisplay),
        std::make_shared<X11KeyListener>(kNoDisplay),
        {},
    };
    for (char const* hotkey : { "A+B", "Ctrl+Space" }) {
        SCOPED_TRACE(hotkey);
        auto status = register_voice_hotkey(app, state, true, hotkey);
        ASSERT_THAT(status, IsOk());
        EXPECT_FALSE(status->enabled);
        EXPECT_FALSE(status->listener_started);
        EXPECT_TRUE(status->conflict);
        EXPECT_THAT(status->message, ::testing::Optional(HasSubstr("Voice input keyboard listener is unavailable: cannot open X display \":64999\"")));
    }
}

}
}
