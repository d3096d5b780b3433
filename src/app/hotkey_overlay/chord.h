#pragma once
// Keyboard chords for the voice hotkey: two or more keys held down together, watched through the global key
// listener. A chord key is a named key or a modifier group that either of its left and right keys satisfies.

#include "platform/x11/keys.h"
#include "shared/error.h"

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace kestrin::app::hotkey_overlay {

enum class ModifierGroup { Alt, Ctrl, Shift, Super };

// "CommandOrControl" means the Control keys in this build.
inline constexpr ModifierGroup kCommandOrControlGroup = ModifierGroup::Ctrl;
inline constexpr std::string_view kCommandOrControlAccelerator = "Ctrl";

using ChordKey = std::variant<platform::x11::Key, ModifierGroup>;

struct KeyboardChord {
    std::string display_text;
    std::set<ChordKey> keys;
    bool operator==(KeyboardChord const&) const = default;
};

// The pieces of a hotkey text between "+" signs, trimmed, empty ones dropped.
std::vector<std::string> hotkey_tokens(std::string_view text);

// True for the exact (case-sensitive) modifier names "Alt", "Ctrl", "Shift", "Super" and "CommandOrControl".
bool is_modifier_token(std::string_view token);

// Errors: "Unsupported voice input hotkey chord key: {token}".
ErrorOr<ChordKey> parse_chord_key(std::string_view token);

// Errors: the first failing token's, or "Keyboard chord must contain at least two keys".
ErrorOr<KeyboardChord> parse_chord(std::string_view text);

// True when every key of the chord is held; other held keys do not matter.
bool chord_is_held(std::set<ChordKey> const& chord, std::unordered_set<platform::x11::KeyIdentity> const& held);

}
