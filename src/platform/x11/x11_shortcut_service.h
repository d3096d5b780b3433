#pragma once
// Global shortcuts on X11: passive key grabs on the root window (one per combination of the NumLock and
// CapsLock states, so either lock leaves the shortcut working), made and served by an event thread with its
// own connection. A grab that another client already holds is refused with "shortcut_taken".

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
