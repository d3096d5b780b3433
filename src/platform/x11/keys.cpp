#include "platform/x11/keys.h"

#include "shared/text.h"

#include <array>
#include <utility>

namespace kestrin::platform::x11 {

namespace {

Key offset(Key first, int distance)
{
    return static_cast<Key>(static_cast<int>(first) + distance);
}

int distance(Key first, Key key)
{
    return static_cast<int>(key) - static_cast<int>(first);
}

bool in_range(Key key, Key first, Key last)
{
    return key >= first && key <= last;
}

constexpr std::array<std::pair<Key, std::string_view>, 33> kNamedKeys { {
    { Key::Space, "Space" },
    { Key::Return, "Enter" },
    { Key::Tab, "Tab" },
    { Key::Escape, "Escape" },
    { Key::Backspace, "Backspace" },
    { Key::Delete, "Delete" },
    { Key::Up, "Up" },
    { Key::Down, "Down" },
    { Key::Left, "Left" },
    { Key::Right, "Right" },
    { Key::Home, "Home" },
    { Key::End, "End" },
    { Key::PageUp, "PageUp" },
    { Key::PageDown, "PageDown" },
    { Key::Apostrophe, "'" },
    { Key::Comma, "," },
    { Key::Minus, "-" },
    { Key::Period, "." },
    { Key::Slash, "/" },
    { Key::Semicolon, ";" },
    { Key::Equal, "=" },
    { Key::BracketLeft, "[" },
    { Key::Backslash, "\\" },
    { Key::BracketRight, "]" },
    { Key::Grave, "`" },
    { Key::ControlLeft, "ControlLeft" },
    { Key::ControlRight, "ControlRight" },
    { Key::ShiftLeft, "ShiftLeft" },
    { Key::ShiftRight, "ShiftRight" },
    { Key::AltLeft, "AltLeft" },
    { Key::AltRight, "AltRight" },
    { Key::SuperLeft, "SuperLeft" },
    { Key::SuperRight, "SuperRight" },
} };

char ascii_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return shared::text::ascii_lower(a) == shared::text::ascii_lower(b);
}

bool is_modifier_key(Key key)
{
    return key >= Key::ControlLeft;
}

}

std::optional<Key> key_from_name(std::string_view name)
{
    if (name.size() == 1) {
        char c = ascii_upper(name[0]);
        if (c >= 'A' && c <= 'Z')
            return offset(Key::A, c - 'A');
        if (c >= '0' && c <= '9')
            return offset(Key::Digit0, c - '0');
    }
    if (name.size() >= 2 && name.size() <= 3 && ascii_upper(name[0]) == 'F' && name[1] != '0') {
        int number = 0;
        for (char c : name.substr(1)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            number = number * 10 + (c - '0');
        }
        if (number >= 1 && number <= 12)
            return offset(Key::F1, number - 1);
        return std::nullopt;
    }
    if (equals_ignoring_ascii_case(name, "Return"))
        return Key::Return;
    for (auto const& [key, key_text] : kNamedKeys) {
        if (!is_modifier_key(key) && equals_ignoring_ascii_case(name, key_text))
            return key;
    }
    return std::nullopt;
}

std::string key_name(Key key)
{
    if (in_range(key, Key::A, Key::Z))
        return std::string(1, static_cast<char>('A' + distance(Key::A, key)));
    if (in_range(key, Key::Digit0, Key::Digit9))
        return std::string(1, static_cast<char>('0' + distance(Key::Digit0, key)));
    if (in_range(key, Key::F1, Key::F12))
        return "F" + std::to_string(distance(Key::F1, key) + 1);
    for (auto const& [named, key_text] : kNamedKeys) {
        if (named == key)
            return std::string(key_text);
    }
    return "Unknown";
}

}
