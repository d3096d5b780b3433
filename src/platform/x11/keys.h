#pragma once
// Key identities shared by global shortcuts and the global key listener: the named keys, told apart left from
// right for the modifiers, and unnamed keys that carry their raw key code.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrin::platform::x11 {

enum class Key : std::uint8_t {
    // clang-format off
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    // clang-format on
    Space,
    Return,
    Tab,
    Escape,
    Backspace,
    Delete,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Apostrophe,
    Comma,
    Minus,
    Period,
    Slash,
    Semicolon,
    Equal,
    BracketLeft,
    Backslash,
    BracketRight,
    Grave,
    ControlLeft,
    ControlRight,
    ShiftLeft,
    ShiftRight,
    AltLeft,
    AltRight,
    SuperLeft,
    SuperRight,
};

// A key the listener has no name for, by its key code.
struct UnnamedKey {
    std::uint32_t code;
    auto operator<=>(UnnamedKey const&) const = default;
};

using KeyIdentity = std::variant<Key, UnnamedKey>;

enum class KeyAction { Press, Release };

struct KeyEvent {
    KeyAction action;
    KeyIdentity key;
    bool operator==(KeyEvent const&) const = default;
};

// The key for a key name, ignoring the case of ASCII letters: "Space", "Enter" or "Return", "Tab", "Escape",
// "Backspace", "Delete", "Up", "Down", "Left", "Right", "Home", "End", "PageUp", "PageDown", "F1" to "F12",
// one letter, one digit, or one of ' , - . / ; = [ \ ] `. Modifier keys have no name here; nullopt otherwise.
std::optional<Key> key_from_name(std::string_view);

// The canonical name of a key ("Space", "Enter", "K", "7", "F5", "/"; "ControlRight" for modifier keys).
std::string key_name(Key);

}

template<>
struct std::hash<kestrin::platform::x11::UnnamedKey> {
    std::size_t operator()(kestrin::platform::x11::UnnamedKey key) const noexcept { return std::hash<std::uint32_t> {}(key.code); }
};
