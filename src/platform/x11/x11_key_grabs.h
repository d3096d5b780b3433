#pragma once
// Private to the shortcut service: the passive grabs on the root window that hold one shortcut's key, a core one
// for each modifier combination and one XInput 2 grab of them all for the master devices, and the trial of each
// slave keyboard for another client's grab made for it alone.

#include "platform/x11/shortcut_service.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_floated_keyboards.h"

#include <X11/extensions/XInput2.h>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrin::platform::x11 {

// One shortcut as the server holds it: the key code and modifier combinations that were grabbed.
struct Grab {
    Shortcut shortcut;
    std::uint8_t code { 0 };
    std::uint16_t mask { 0 };
    std::vector<std::uint16_t> variants;

    bool operator==(Grab const&) const = default;
};

// Whether taking a grab tries each slave keyboard for another client's grab made for it alone.
enum class SlaveTrial { Yes, No };

// One kind of grab of ours the server refused: the modifier combinations refused, and why.
struct Refusal {
    enum class Kind { Core, Masters, SlaveKeyboard };
    Kind kind { Kind::Core };
    // The slave keyboard whose trial was refused; 0 for the other kinds.
    std::uint16_t device { 0 };
    std::vector<std::uint32_t> modifiers;
    // Another client's grab refused it; otherwise the X error `error`.
    bool taken { false };
    std::uint8_t error { 0 };

    bool operator==(Refusal const&) const = default;
};

// What refused the grab last taken.
struct Refused {
    Grab grab;
    std::vector<Refusal> refusals;
};

class KeyGrabs {
public:
    // `xinput2`: whether the server has XInput 2; without it no client can hold a key by it either.
    KeyGrabs(Connection const&, bool xinput2);

    // Takes every grab of `grab`, or none: a refusal gives back what was granted. When `last` holds what refused
    // the same grab before, those grabs are asked for first and alone, and the others only once they are granted,
    // so that a try while the same client still holds the key grants nothing of ours for an instant. `last` is left
    // holding what refused it this time, or nothing once it is taken. Errors: "shortcut_taken" for another client's
    // grab, "x11_error" for another X error, and the connection's loss.
    ErrorOr<void> take(Grab const&, SlaveTrial, std::optional<Refused>& last);
    // Tries `devices`, slave keyboards attached to a master since `grab` was taken, for another client's grab of its
    // key made for one of them alone, as `take` tries each slave keyboard. What of ours is held stays held: on a
    // refusal the caller gives it back. `last` and the errors are as `take`'s.
    ErrorOr<void> try_keyboards(Grab const&, std::vector<std::uint16_t> const& devices, std::optional<Refused>& last);
    // The slave keyboards floated off their masters on purpose, which a trial leaves out: those floating now, and
    // from then on as the hierarchy's changes tell. The server floats a slave keyboard for another client's active
    // grab of it too, without a word: one taken for floated on purpose that a trial finds attached is tried again.
    void read_floating();
    // Follows a change of the hierarchy; the slave keyboards it attached to a master.
    std::vector<std::uint16_t> follow(XIHierarchyEvent const&);
    // Gives back both kinds of grab; the first X error code, 0 when there was none.
    std::uint8_t release(Grab const&) const;

private:
    struct Pending;

    Pending write(Grab const&, Refusal::Kind, std::uint16_t device, std::vector<std::uint32_t> modifiers) const;
    std::optional<Refusal> answer(Pending const&) const;
    // What of each was refused, in order.
    std::vector<Refusal> answers(std::vector<Pending> const&) const;
    // What the trials of these slave keyboards found refused.
    std::vector<Refusal> trials(Grab const&, std::vector<std::uint16_t> const& devices) const;
    std::vector<xcb_void_cookie_t> write_give_back(Grab const&, Refusal::Kind, std::vector<std::uint32_t> const& modifiers) const;
    void give_back(Grab const&, Pending const&) const;
    ErrorOr<void> refused(Grab const&, std::vector<Refusal>, std::optional<Refused>& last) const;

    Connection const& m_connection;
    bool m_xinput2;
    FloatedKeyboards m_floated;
};

}
