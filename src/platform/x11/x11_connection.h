#pragma once
// Private to the X11 back ends: one connection per event thread that survives the server going away, an
// error trap for requests whose refusal is an answer, and the key-symbol mapping of our key identities.

#include "platform/x11/keys.h"
#include "shared/error.h"

#include <X11/Xlib.h>
#include <atomic>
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
    std::string const& name() const { return m_name; }
    // True once the connection broke; Xlib calls on it then do nothing.
    bool lost() const { return m_lost->load(); }
    Error lost_error() const;

private:
    Connection(Display*, std::string name);

    Display* m_display { nullptr };
    std::string m_name;
    std::unique_ptr<std::atomic<bool>> m_lost;
};

// Catches the X errors of one display from construction to `sync_and_take`; errors of other displays go on to
// the handler that was installed before. One trap at a time in the process.
class ErrorTrap {
public:
    explicit ErrorTrap(Display*);
    ~ErrorTrap();
    ErrorTrap(ErrorTrap const&) = delete;
    ErrorTrap& operator=(ErrorTrap const&) = delete;

    // Waits for the server to answer every request sent so far; the first error code seen, 0 when none.
    int sync_and_take();

private:
    Display* m_display;
};

// The key symbol a named key types without modifiers.
KeySym keysym_for(Key);
// Our identity of a key symbol; nullopt for symbols without a name here.
std::optional<Key> key_for_keysym(KeySym);

}
