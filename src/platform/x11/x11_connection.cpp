#include "platform/x11/x11_connection.h"

#include <X11/keysym.h>
#include <array>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <set>
#include <unistd.h>
#include <utility>

namespace kestrin::platform::x11 {

namespace {

// Xlib's fatal-error handler is process-wide and by default ends the process. Our connections are listed here,
// so that losing one of them only marks it lost; other connections (the toolkit's) keep the old behaviour.
// The list is never destroyed: a connection of another thread may break while the process runs its exit
// handlers, and the handler then still reads it.
struct Registry {
    std::mutex mutex;
    std::set<Display*> connections;
    XIOErrorHandler previous_io_handler = nullptr;
};

Registry& registry()
{
    static auto* const instance = new Registry;
    return *instance;
}

int on_io_error(Display* display)
{
    auto& connections = registry();
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(connections.mutex);
        if (connections.connections.contains(display))
            return 0; // Xlib goes on to the connection's exit handler, which marks it lost.
        previous = connections.previous_io_handler;
    }
    if (previous)
        return previous(display);
    return 0;
}

void on_connection_exit(Display*, void* lost)
{
    static_cast<std::atomic<bool>*>(lost)->store(true);
}

void install_io_handler_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        auto& connections = registry();
        std::lock_guard lock(connections.mutex);
        connections.previous_io_handler = XSetIOErrorHandler(on_io_error);
    });
}

constexpr std::array<std::pair<Key, KeySym>, 33> kKeysyms { {
    { Key::Space, XK_space },
    { Key::Return, XK_Return },
    { Key::Tab, XK_Tab },
    { Key::Escape, XK_Escape },
    { Key::Backspace, XK_BackSpace },
    { Key::Delete, XK_Delete },
    { Key::Up, XK_Up },
    { Key::Down, XK_Down },
    { Key::Left, XK_Left },
    { Key::Right, XK_Right },
    { Key::Home, XK_Home },
    { Key::End, XK_End },
    { Key::PageUp, XK_Page_Up },
    { Key::PageDown, XK_Page_Down },
    { Key::Apostrophe, XK_apostrophe },
    { Key::Comma, XK_comma },
    { Key::Minus, XK_minus },
    { Key::Period, XK_period },
    { Key::Slash, XK_slash },
    { Key::Semicolon, XK_semicolon },
    { Key::Equal, XK_equal },
    { Key::BracketLeft, XK_bracketleft },
    { Key::Backslash, XK_backslash },
    { Key::BracketRight, XK_bracketright },
    { Key::Grave, XK_grave },
    { Key::ControlLeft, XK_Control_L },
    { Key::ControlRight, XK_Control_R },
    { Key::ShiftLeft, XK_Shift_L },
    { Key::ShiftRight, XK_Shift_R },
    { Key::AltLeft, XK_Alt_L },
    { Key::AltRight, XK_Alt_R },
    { Key::SuperLeft, XK_Super_L },
    { Key::SuperRight, XK_Super_R },
} };

int index_of(Key key)
{
    return static_cast<int>(key);
}

}

ErrorOr<Connection> Connection::open(std::optional<std::string> const& display_name, std::string_view consequence)
{
    char const* requested = display_name ? display_name->c_str() : nullptr;
    std::string name = XDisplayName(requested);
    Display* display = XOpenDisplay(requested);
    if (!display)
        return Error::with_code("x11_unavailable", fmt::format("cannot open X display \"{}\": {}", name, consequence));
    return Connection(display, std::move(name));
}

Connection::Connection(Display* display, std::string name)
    : m_display(display)
    , m_name(std::move(name))
    , m_lost(std::make_unique<std::atomic<bool>>(false))
{
    install_io_handler_once();
    {
        std::lock_guard lock(registry().mutex);
        registry().connections.insert(display);
    }
    XSetIOErrorExitHandler(display, on_connection_exit, m_lost.get());
}

Connection::Connection(Connection&& other) noexcept
    : m_display(std::exchange(other.m_display, nullptr))
    , m_name(std::move(other.m_name))
    , m_lost(std::move(other.m_lost))
{
}

Connection::~Connection()
{
    if (!m_display)
        return;
    if (lost()) {
        // Xlib may stop in the middle of a request when the connection breaks and keep its lock, so closing
        // the display can wait for ever. Only the socket is released; the rest is left behind.
        close(ConnectionNumber(m_display));
    } else {
        XCloseDisplay(m_display);
    }
    std::lock_guard lock(registry().mutex);
    registry().connections.erase(m_display);
}

xcb_connection_t* Connection::xcb() const
{
    XFlush(m_display);
    return XGetXCBConnection(m_display);
}

bool Connection::lost() const
{
    // XCB sees a broken connection first when it was waiting for an answer; Xlib only at its next call.
    return m_lost->load() || xcb_connection_has_error(XGetXCBConnection(m_display)) != 0;
}

Error Connection::lost_error() const
{
    return Error::with_code("x11_connection_lost", fmt::format("the connection to X display \"{}\" was lost", m_name));
}

std::uint8_t error_of(xcb_connection_t* xcb, xcb_void_cookie_t cookie)
{
    xcb_generic_error_t* error = xcb_request_check(xcb, cookie);
    if (!error)
        return 0;
    std::uint8_t code = error->error_code;
    std::free(error);
    return code;
}

KeyboardMap KeyboardMap::read(xcb_connection_t* xcb)
{
    KeyboardMap map;
    xcb_setup_t const* setup = xcb_get_setup(xcb);
    if (!setup || setup->min_keycode == 0 || setup->max_keycode < setup->min_keycode)
        return map;
    auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto keysyms_cookie = xcb_get_keyboard_mapping(xcb, setup->min_keycode, count);
    auto modifiers_cookie = xcb_get_modifier_mapping(xcb);
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> keysyms(
        xcb_get_keyboard_mapping_reply(xcb, keysyms_cookie, nullptr), &std::free);
    std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> modifiers(
        xcb_get_modifier_mapping_reply(xcb, modifiers_cookie, nullptr), &std::free);
    if (keysyms && keysyms->keysyms_per_keycode > 0
        && xcb_get_keyboard_mapping_keysyms_length(keysyms.get()) >= count * keysyms->keysyms_per_keycode) {
        xcb_keysym_t const* first = xcb_get_keyboard_mapping_keysyms(keysyms.get());
        map.m_first_code = setup->min_keycode;
        map.m_per_code = keysyms->keysyms_per_keycode;
        map.m_keysyms.assign(first, first + count * keysyms->keysyms_per_keycode);
    }
    if (modifiers && xcb_get_modifier_mapping_keycodes_length(modifiers.get()) >= 8 * modifiers->keycodes_per_modifier) {
        xcb_keycode_t const* first = xcb_get_modifier_mapping_keycodes(modifiers.get());
        map.m_per_modifier = modifiers->keycodes_per_modifier;
        map.m_modifier_keys.assign(first, first + 8 * modifiers->keycodes_per_modifier);
    }
    return map;
}

KeySym KeyboardMap::keysym_of(std::uint8_t code) const
{
    if (code < m_first_code || m_per_code == 0)
        return NoSymbol;
    std::size_t index = static_cast<std::size_t>(code - m_first_code) * m_per_code;
    return index < m_keysyms.size() ? m_keysyms[index] : NoSymbol;
}

std::uint8_t KeyboardMap::code_of(KeySym keysym) const
{
    if (keysym == NoSymbol)
        return 0;
    std::size_t codes = m_per_code ? m_keysyms.size() / m_per_code : 0;
    for (std::size_t column = 0; column < m_per_code; ++column) {
        for (std::size_t code = 0; code < codes; ++code) {
            if (m_keysyms[code * m_per_code + column] == keysym)
                return static_cast<std::uint8_t>(m_first_code + code);
        }
    }
    return 0;
}

std::uint16_t KeyboardMap::modifier_of(KeySym keysym) const
{
    for (std::size_t slot = 0; slot < m_modifier_keys.size(); ++slot) {
        xcb_keycode_t code = m_modifier_keys[slot];
        if (code < m_first_code || m_per_code == 0)
            continue;
        std::size_t first = static_cast<std::size_t>(code - m_first_code) * m_per_code;
        for (std::size_t column = 0; column < m_per_code && first + column < m_keysyms.size(); ++column) {
            if (m_keysyms[first + column] == keysym)
                return static_cast<std::uint16_t>(1u << (slot / m_per_modifier));
        }
    }
    return 0;
}

KeySym keysym_for(Key key)
{
    if (key >= Key::A && key <= Key::Z)
        return XK_a + (index_of(key) - index_of(Key::A));
    if (key >= Key::Digit0 && key <= Key::Digit9)
        return XK_0 + (index_of(key) - index_of(Key::Digit0));
    if (key >= Key::F1 && key <= Key::F12)
        return XK_F1 + (index_of(key) - index_of(Key::F1));
    for (auto const& [named, keysym] : kKeysyms) {
        if (named == key)
            return keysym;
    }
    return NoSymbol;
}

std::optional<Key> key_for_keysym(KeySym keysym)
{
    if (keysym >= XK_a && keysym <= XK_z)
        return static_cast<Key>(index_of(Key::A) + static_cast<int>(keysym - XK_a));
    if (keysym >= XK_0 && keysym <= XK_9)
        return static_cast<Key>(index_of(Key::Digit0) + static_cast<int>(keysym - XK_0));
    if (keysym >= XK_F1 && keysym <= XK_F12)
        return static_cast<Key>(index_of(Key::F1) + static_cast<int>(keysym - XK_F1));
    // Layouts with an AltGr key put this symbol on the right Alt key.
    if (keysym == XK_ISO_Level3_Shift)
        return Key::AltRight;
    for (auto const& [key, named] : kKeysyms) {
        if (named == keysym)
            return key;
    }
    return std::nullopt;
}

}
