#include "app/hotkey_overlay/chord.h"

#include "shared/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrin::app::hotkey_overlay {

using platform::x11::Key;
using platform::x11::KeyIdentity;

namespace {

std::optional<ModifierGroup> modifier_group(std::string_view token)
{
    if (token == "Alt")
        return ModifierGroup::Alt;
    if (token == "Ctrl")
        return ModifierGroup::Ctrl;
    if (token == "Shift")
        return ModifierGroup::Shift;
    if (token == "Super")
        return ModifierGroup::Super;
    if (token == "CommandOrControl")
        return kCommandOrControlGroup;
    return std::nullopt;
}

std::pair<Key, Key> keys_of(ModifierGroup group)
{
    switch (group) {
    case ModifierGroup::Alt:
        return { Key::AltLeft, Key::AltRight };
    case ModifierGroup::Ctrl:
        return { Key::ControlLeft, Key::ControlRight };
    case ModifierGroup::Shift:
        return { Key::ShiftLeft, Key::ShiftRight };
    case ModifierGroup::Super:
        return { Key::SuperLeft, Key::SuperRight };
    }
    return { Key::ControlLeft, Key::ControlRight };
}

}

std::vector<std::string> hotkey_tokens(std::string_view text)
{
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        auto end = plus == std::string_view::npos ? text.size() : plus;
        auto token = shared::text::trim(text.substr(start, end - start));
        if (!token.empty())
            tokens.emplace_back(token);
        start = end + 1;
    }
    return tokens;
}

bool is_modifier_token(std::string_view token)
{
    return modifier_group(token).has_value();
}

ErrorOr<ChordKey> parse_chord_key(std::string_view token)
{
    if (auto group = modifier_group(token))
        return ChordKey { *group };
    if (auto key = platform::x11::key_from_name(token))
        return ChordKey { *key };
    return Error::from_message(fmt::format("Unsupported voice input hotkey chord key: {}", token));
}

ErrorOr<KeyboardChord> parse_chord(std::string_view text)
{
    auto tokens = hotkey_tokens(text);
    KeyboardChord chord;
    for (auto const& token : tokens)
        chord.keys.insert(TRY(parse_chord_key(token)));
    if (chord.keys.size() < 2)
        return Error::from_message("Keyboard chord must contain at least two keys");
    chord.display_text = fmt::format("{}", fmt::join(tokens, "+"));
    return chord;
}

bool chord_is_held(std::set<ChordKey> const& chord, std::unordered_set<KeyIdentity> const& held)
{
    return std::ranges::all_of(chord, [&](ChordKey const& member) {
        if (auto const* key = std::get_if<Key>(&member))
            return held.contains(*key);
        auto [left, right] = keys_of(std::get<ModifierGroup>(member));
        return held.contains(left) || held.contains(right);
    });
}

}
