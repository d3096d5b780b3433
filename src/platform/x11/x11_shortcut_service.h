#pragma once
// Global shortcuts on X11: passive key grabs on the root window, both core and XInput 2 ones, one per combination
// of the CapsLock, NumLock and ScrollLock states wherever the keyboard map puts them, made and served by an event
// thread with its own connection. A key that another client already holds by either kind of grab, for all master
// devices, one master or one slave keyboard, is refused with "shortcut_taken"; a grab another client makes later
// for a slave keyboard alone is not seen. A registered shortcut is kept until it is unregistered: at each change
// of the keyboard map its grabs follow its key, and one that cannot be held (its key off the keyboard, or held by
// another client there) is logged once as a warning, tried again at each change of the map and, while its key is on
// the keyboard, every second, and logged once more when it is held again. A
// held shortcut is one press and one release on each master keyboard, however long it is held and in whichever
// order its keys come up.

#include "platform/x11/shortcut_service.h"

#include <memory>
#include <optional>
#include <string>

namespace kestrin::platform::x11 {

class X11ShortcutService final : public ShortcutService {
public:
    // Connects to `display_name` (nullopt: $DISPLAY) and starts the event thread and the thread that calls
    // `handler`.
    // Without a display the service still exists, and every call fails with "x11_unavailable".
    explicit X11ShortcutService(ShortcutHandler handler, std::optional<std::string> display_name = std::nullopt);
    ~X11ShortcutService() override;

    ErrorOr<void> register_shortcut(Shortcut const&) override;
    ErrorOr<void> unregister_all() override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}
