#include "platform/x11/shortcut_service.h"

#include "shared/text.h"

#include <fmt/format.h>
#include <vector>

namespace kestrin::platform::x11 {

namespace {

bool is_name(std::string_view text, std::string_view name)
{
    return shared::text::ascii_lower(text) == shared::text::ascii_lower(name);
}

// Sets the modifier that `name` names; false when it names none.
bool add_modifier(Modifiers& modifiers, std::string_view name)
{
    if (is_name(name, "Ctrl") || is_name(name, "Control"))
        modifiers.ctrl = true;
    else if (is_name(name, "Alt"))
        modifiers.alt = true;
    else if (is_name(name, "Shift"))
        modifiers.shift = true;
    else if (is_name(name, "Super"))
        modifiers.super = true;
    else
        return false;
    return true;
}

std::vector<std::string_view> split_at_plus(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos)
            return parts;
        start = plus + 1;
    }
}

}

std::string Shortcut::text() const
{
    std::string text;
    auto add = [&](bool set, std::string_view name) {
        if (set)
            text.append(name).append("+");
    };
    add(modifiers.ctrl, "Ctrl");
    add(modifiers.alt, "Alt");
    add(modifiers.shift, "Shift");
    add(modifiers.super, "Super");
    return text + key_name(key);
}

ErrorOr<Shortcut> parse_accelerator(std::string_view text)
{
    if (text.empty())
        return Error::from_message("accelerator is empty");
    auto parts = split_at_plus(text);
    Modifiers modifiers;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto part = parts[i];
        if (part.empty())
            return Error::from_message(fmt::format("accelerator \"{}\" has an empty part", text));
        bool last = i + 1 == parts.size();
        if (add_modifier(modifiers, part)) {
            if (last)
                return Error::from_message(fmt::format("accelerator \"{}\" has no key", text));
            continue;
        }
        if (!last)
            return Error::from_message(fmt::format("\"{}\" is not a modifier in accelerator \"{}\"", part, text));
        auto key = key_from_name(part);
        if (!key)
            return Error::from_message(fmt::format("unsupported key \"{}\" in accelerator \"{}\"", part, text));
        return Shortcut { modifiers, *key };
    }
    return Error::from_message(fmt::format("accelerator \"{}\" has no key", text));
}

}
