#pragma once
// Global shortcuts on X11: passive key grabs on the root window, both core and XInput 2 ones, one per combination
// of the CapsLock, NumLock and ScrollLock states wherever the keyboard map puts them, made and served by an event
// thread with its own connection. A key that another client already holds by either kind of grab, for all master
// devices, one master or one slave keyboard, is refused with "shortcut_taken". A registered shortcut is kept until
// it is unregistered: at each change of the keyboard map its grabs follow its key, and one that cannot be held (its
// key off the keyboard, or held by another client there) is logged once as a warning, tried again at each change of
// the map and, while its key is on the keyboard, every second, and logged once more when it is held again. A held
// shortcut is tried at once on each slave keyboard attached to a master (as `xinput reattach` attaches one): another
// client's grab of its key for that keyboard alone, which would take that keyboard's presses, makes it one not held,
// given back and tried again as above until that client lets go. A held shortcut is one press and one release on
// each master keyboard, however long it is held and in whichever order its keys come up. A press its grab took until
// the server took the grab's give-back, at `unregister_all` or at another registration, is reported; one after it
// reaches the window with the focus. A shortcut tried again while the client that refused it still holds its key asks
// first, alone, for the grabs that client refused, so that the try grants nothing of ours for that client's presses to
// reach.
//
// Its limits:
// - A grab another client holds for one slave keyboard alone is found by a trial: a grab of ours for each slave
//   keyboard with keys, attached or floating for another grab, given back at once, made at registration and when a
//   shortcut not held is tried again, and for a held one on each keyboard attached to a master. A press of the
//   shortcut that the server takes in the instant between a trial and its give-back is lost, and can leave its
//   modifiers down for the whole desktop until they are pressed again.
// - Such a grab made after ours, or held on the key a change of the map moves a held shortcut to (taken without a
//   trial), is not seen: that keyboard's presses of the shortcut are the other client's, and ours does not fire.
// - Another client's XInput 1 grab of the key on a slave keyboard is not seen either: the server counts it against
//   no grab of ours, and both programs act on each press.
// - A try that finds what was refused before granted but the key held by another kind of grab (another client, or
//   the same one changing its grab) takes grabs of ours and gives them back at once: a press of that key in that
//   instant reaches neither program.
// - So does the first take of a key another client holds: a registration it refuses, or a change of the map that
//   moves a held shortcut onto that key, asks for every kind of grab at once, and the kind that client does not hold
//   is ours until the refusal of the other has come back. The same registration asked for again while that client
//   still holds the key asks first for just what it refused.
// - A slave keyboard floated off its master on purpose (`xinput float`) never types on the desktop, so the trial
//   leaves it out until it is attached again. The server floats one for another client's active grab too, without a
//   word: one floating when the service starts is taken for floated on purpose until a trial finds it attached, and
//   a grab of the key for it alone meanwhile is not seen.
// - The key of a shortcut is read from the first master keyboard's map: on another master keyboard with a map of
//   its own it fires on the key with that code, whatever that key types there.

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
