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
#include <vector>
#include <xcb/xcb.h>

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

// The server's keyboard map as one reading of it: the key symbols of every key code and the keys on each of the
// eight modifiers. Read through XCB, so it is never an answer Xlib kept from before a change of the map.
class KeyboardMap {
public:
    // Empty (every key without symbols, no modifier keys) when the server does not answer.
    static KeyboardMap read(xcb_connection_t*);

    // The symbol the key types without modifiers; NoSymbol for codes the map does not hold.
    KeySym keysym_of(std::uint8_t code) const;
    // The key that types `keysym`, preferring one that types it without modifiers, as XKeysymToKeycode does;
    // 0 when no key does.
    std::uint8_t code_of(KeySym) const;
    // The modifier bit of a key that types `keysym`; 0 when no such key is on a modifier.
    std::uint16_t modifier_of(KeySym) const;

    bool operator==(KeyboardMap const&) const = default;

private:
    std::uint8_t m_first_code { 0 };
    std::uint8_t m_per_code { 0 };
    std::vector<xcb_keysym_t> m_keysyms;
    std::uint8_t m_per_modifier { 0 };
    std::vector<xcb_keycode_t> m_modifier_keys;
};

// The key symbol a named key types without modifiers.
KeySym keysym_for(Key);
// Our identity of a key symbol; nullopt for symbols without a name here.
std::optional<Key> key_for_keysym(KeySym);

}
