#pragma once
// The key listener on X11: raw key events of XInput 2 on the root window, of every slave keyboard but one floated off
// its master on purpose (`xinput float`), read over a connection of its own on the thread that calls `listen`. A
// keyboard another client's active grab floats for its duration goes on counting, but one already floating when
// listening begins is taken for floated on purpose until its keys reach a master again. Without a display, or
// without XInput 2, `listen` fails at once.

#include "platform/x11/key_listener.h"

#include <optional>
#include <string>

namespace kestrin::platform::x11 {

class X11KeyListener final : public KeyListener {
public:
    // `display_name` as XOpenDisplay takes it; nullopt means $DISPLAY.
    explicit X11KeyListener(std::optional<std::string> display_name = std::nullopt);

    Error listen(std::function<void()> on_ready, std::function<void(KeyEvent const&)> on_event) override;

private:
    std::optional<std::string> m_display_name;
};

}
