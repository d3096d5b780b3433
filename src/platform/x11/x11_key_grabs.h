#pragma once
// Private to the shortcut service: the passive grabs on the root window that hold one shortcut's key, a core one
// for each modifier combination and one XInput 2 grab of them all for the master devices, and the trial of each
// slave keyboard for another client's grab made for it alone.

#include "platform/x11/shortcut_service.h"
#include "platform/x11/x11_connection.h"

#include <cstdint>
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

class KeyGrabs {
public:
    // `xinput2`: whether the server has XInput 2; without it no client can hold a key by it either.
    KeyGrabs(Connection const&, bool xinput2);

    // Takes every grab of `grab`, or none: a refusal gives back what was granted. Errors: "shortcut_taken" for
    // another client's grab, "x11_error" for another X error, and the connection's loss.
    ErrorOr<void> take(Grab const&, SlaveTrial) const;
    // Gives back both kinds of grab; the first X error code, 0 when there was none.
    std::uint8_t release(Grab const&) const;

private:
    Error refused(Grab const&, bool taken, std::uint8_t error) const;

    Connection const& m_connection;
    bool m_xinput2;
};

}
