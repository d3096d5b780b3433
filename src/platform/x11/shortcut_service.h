#pragma once
// The global-shortcut service: system-wide shortcuts (modifiers plus one key) that are delivered to one
// application-wide handler, whichever application has the focus.
//
// Accelerator texts are modifier names and one key name joined by "+", the key last, without blanks:
// "Ctrl+Shift+Space", "Alt+F5", "K". Modifier names are Ctrl (or Control), Alt, Shift and Super, in any case;
// key names are those of `key_from_name`. The text form of a shortcut lists its modifiers in the order
// Ctrl, Alt, Shift, Super, then the key's canonical name.

#include "platform/x11/keys.h"
#include "shared/error.h"

#include <functional>
#include <string>
#include <string_view>

namespace kestrin::platform::x11 {

struct Modifiers {
    bool ctrl { false };
    bool alt { false };
    bool shift { false };
    bool super { false };
    bool operator==(Modifiers const&) const = default;
};

struct Shortcut {
    Modifiers modifiers;
    Key key;

    // The text form, e.g. "Ctrl+Shift+Space".
    std::string text() const;
    bool operator==(Shortcut const&) const = default;
};

// Errors are plain texts naming the accelerator: empty, an empty part, a part that is not a modifier before
// the key, no key at the end, or an unsupported key.
ErrorOr<Shortcut> parse_accelerator(std::string_view);

enum class ShortcutState { Pressed, Released };

// Called for every press and release of a registered shortcut, in order, on a thread of the service that
// never waits for registrations, so the handler may wait for locks that a registering caller holds.
using ShortcutHandler = std::function<void(Shortcut const&, ShortcutState)>;

class ShortcutService {
public:
    virtual ~ShortcutService() = default;

    // Takes the shortcut system-wide. A shortcut that another application holds is refused with an error; one
    // registered already stays registered, and the call succeeds.
    virtual ErrorOr<void> register_shortcut(Shortcut const&) = 0;
    // Releases every shortcut this service registered.
    virtual ErrorOr<void> unregister_all() = 0;
};

}
