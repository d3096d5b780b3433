#pragma once
// Private to the X11 back ends: one connection per event thread that survives the server going away, checked
// requests whose refusal comes back to the caller alone, and the key-symbol mapping of our key identities.

#include "platform/x11/keys.h"
#include "shared/error.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::platform::x11 {

class Connection {
public:
    // Without a display the error (code "x11_unavailable") ends with `consequence`, such as
    // "global shortcuts are unavailable".
    static ErrorOr<Connection> open(std::optional<std::string> const& display_name, std::string_view consequence);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) = delete;
    ~Connection();

    Display* display() const { return m_display; }
    // The same connection for requests whose errors must reach the caller (see `error_of`); the requests
    // made through Xlib so far are sent first, so that the server takes them before these.
    xcb_connection_t* xcb() const;
    std::string const& name() const { return m_name; }
    // True once the connection broke; Xlib calls on it then do nothing.
    bool lost() const;
    Error lost_error() const;

private:
    Connection(Display*, std::string name);

    Display* m_display { nullptr };
    std::string m_name;
    std::unique_ptr<std::atomic<bool>> m_lost;
};

// Waits for the server's answer to a checked request (an XCB `*_checked` call): the code of the X error that
// refused it, 0 when it was done or when the connection broke (`Connection::lost` tells). The error reaches only
// this caller, never Xlib's error handler, which is process-wide and which a toolkit swaps for its own.
std::uint8_t error_of(xcb_connection_t*, xcb_void_cookie_t);

// The key symbol a named key types without modifiers.
KeySym keysym_for(Key);
// Our identity of a key symbol; nullopt for symbols without a name here.
std::optional<Key> key_for_keysym(KeySym);

}
