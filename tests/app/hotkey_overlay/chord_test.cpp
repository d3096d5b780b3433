#include "app/hotkey_overlay/chord.h"

#include "support/test_support.h"

namespace kestrin::app::hotkey_overlay {
namespace {

using kestrin::testing::ErrorMessage;
using platform::x11::Key;
using platform::x11::KeyIdentity;
using platform::x11::UnnamedKey;

struct ChordCase {
    char const* text;
    std::string display_text;
    std::set<ChordKey> keys;
};

TEST(Chord, texts_that_make_chords)
{
    ChordCase const cases[] = {
        { "A+B", "A+B", { Key::A, Key::B } },
        { " a + b ", "a+b", { Key::A, Key::B } },
        { "\u3000A\u00a0+B", "A+B", { Key::A, Key::B } },
        { "Ctrl+Space", "Ctrl+Space", { ModifierGroup::Ctrl, Key::Space } },
        { "CommandOrControl+k", "CommandOrControl+k", { ModifierGroup::Ctrl, Key::K } },
        { "Super+Alt+Shift", "Super+Alt+Shift", { ModifierGroup::Super, ModifierGroup::Alt, ModifierGroup::Shift } },
        { "enter+RETURN+x", "enter+RETURN+x", { Key::Return, Key::X } },
        { "f12+PageUp+pagedown+0+9", "f12+PageUp+pagedown+0+9", { Key::F12, Key::PageUp, Key::PageDown, Key::Digit0, Key::Digit9 } },
        { "Tab+Escape+Backspace+Delete+Home+End", "Tab+Escape+Backspace+Delete+Home+End",
            { Key::Tab, Key::Escape, Key::Backspace, Key::Delete, Key::Home, Key::End } },
        { "Up+down+LEFT+Right", "Up+down+LEFT+Right", { Key::Up, Key::Down, Key::Left, Key::Right } },
        { "'+,+-+.+/+;+=+[+\\+]+`", "'+,+-+.+/+;+=+[+\\+]+`",
            { Key::Apostrophe, Key::Comma, Key::Minus, Key::Period, Key::Slash, Key::Semicolon, Key::Equal,
                Key::BracketLeft, Key::Backslash, Key::BracketRight, Key::Grave } },
        { "++A++B++", "A+B", { Key::A, Key::B } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.text);
        auto chord = parse_chord(test.text);
        ASSERT_THAT(chord, kestrin::testing::IsOk());
        EXPECT_EQ(chord->display_text, test.display_text);
        EXPECT_EQ(chord->keys, test.keys);
    }
}

TEST(Chord, texts_that_fail_name_the_first_bad_token_or_the_size)
{
    std::pair<char const*, char const*> const cases[] = {
        { "Cmd+K", "Unsupported voice input hotkey chord key: Cmd" },
        { "alt+a+b", "Unsupported voice input hotkey chord key: alt" },
        { "A+ Control +B", "Unsupported voice input hotkey chord key: Control" },
        { "Option+A", "Unsupported voice input hotkey chord key: Option" },
        { "Command+A", "Unsupported voice input hotkey chord key: Command" },
        { "ESC+A", "Unsupported voice input hotkey chord key: ESC" },
        { "A+DEL", "Unsupported voice input hotkey chord key: DEL" },
        { "F13+A", "Unsupported voice input hotkey chord key: F13" },
        { "F0+A", "Unsupported voice input hotkey chord key: F0" },
        { "SPACEBAR+A", "Unsupported voice input hotkey chord key: SPACEBAR" },
        { "ä+A", "Unsupported voice input hotkey chord key: ä" },
        { "A+Foo+Bar", "Unsupported voice input hotkey chord key: Foo" },
        { "a+A", "Keyboard chord must contain at least two keys" },
        { "Ctrl+Ctrl", "Keyboard chord must contain at least two keys" },
        { "A", "Keyboard chord must contain at least two keys" },
        { "", "Keyboard chord must contain at least two keys" },
        { "+", "Keyboard chord must contain at least two keys" },
    };
    for (auto const& [text, message] : cases)
        EXPECT_THAT(parse_chord(text), ErrorMessage(std::string(message))) << text;
}

TEST(Chord, a_group_is_held_by_either_of_its_keys_and_other_keys_do_not_matter)
{
    std::set<ChordKey> const chord { ModifierGroup::Ctrl, Key::Space };
    std::pair<std::unordered_set<KeyIdentity>, bool> const cases[] = {
        { { Key::ControlRight, Key::Space }, true },
        { { Key::ControlLeft, Key::Space }, true },
        { { Key::ControlLeft, Key::ShiftLeft, Key::Space, UnnamedKey { 200 } }, true },
        { { Key::ControlRight }, false },
        { { Key::ShiftLeft, Key::Space }, false },
        { { Key::SuperLeft, Key::AltRight, Key::Space }, false },
        { {}, false },
    };
    for (auto const& [held, expected] : cases)
        EXPECT_EQ(chord_is_held(chord, held), expected);
}

}
}
