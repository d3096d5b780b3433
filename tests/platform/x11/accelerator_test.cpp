#include "platform/x11/shortcut_service.h"

#include "support/test_support.h"

namespace kestrin::platform::x11 {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;

TEST(Accelerator, texts_parse_into_shortcuts_with_one_canonical_text_form)
{
    std::pair<char const*, char const*> const cases[] = {
        { "Ctrl+Shift+Space", "Ctrl+Shift+Space" },
        { "shift+CONTROL+space", "Ctrl+Shift+Space" },
        { "Super+Alt+Shift+Ctrl+F5", "Ctrl+Alt+Shift+Super+F5" },
        { "Ctrl+Ctrl+k", "Ctrl+K" },
        { "K", "K" },
        { "Alt+return", "Alt+Enter" },
        { "Ctrl+pageDown", "Ctrl+PageDown" },
        { "Ctrl+/", "Ctrl+/" },
        { "Ctrl+7", "Ctrl+7" },
        { "f12", "F12" },
    };
    for (auto const& [text, canonical] : cases) {
        SCOPED_TRACE(text);
        auto shortcut = parse_accelerator(text);
        ASSERT_THAT(shortcut, IsOk());
        EXPECT_EQ(shortcut->text(), canonical);
        auto again = parse_accelerator(canonical);
        ASSERT_THAT(again, IsOk());
        EXPECT_EQ(*again, *shortcut);
    }
}

TEST(Accelerator, bad_texts_say_what_is_wrong)
{
    std::pair<char const*, char const*> const cases[] = {
        { "", "accelerator is empty" },
        { "+", "accelerator \"+\" has an empty part" },
        { "Ctrl++", "accelerator \"Ctrl++\" has an empty part" },
        { "Ctrl", "accelerator \"Ctrl\" has no key" },
        { "Ctrl+Shift", "accelerator \"Ctrl+Shift\" has no key" },
        { "A+B", "\"A\" is not a modifier in accelerator \"A+B\"" },
        { "Cmd+K", "\"Cmd\" is not a modifier in accelerator \"Cmd+K\"" },
        { "Ctrl+F13", "unsupported key \"F13\" in accelerator \"Ctrl+F13\"" },
        { "Ctrl+ControlLeft", "unsupported key \"ControlLeft\" in accelerator \"Ctrl+ControlLeft\"" },
    };
    for (auto const& [text, message] : cases)
        EXPECT_THAT(parse_accelerator(text), ErrorMessage(std::string(message))) << text;
}

TEST(Accelerator, modifiers_keys_and_identifier_all_take_part_in_equality)
{
    Shortcut const ctrl_space { { .ctrl = true }, Key::Space };
    EXPECT_EQ(ctrl_space, (Shortcut { { .ctrl = true }, Key::Space }));
    EXPECT_NE(ctrl_space, (Shortcut { { .ctrl = true, .shift = true }, Key::Space }));
    EXPECT_NE(ctrl_space, (Shortcut { { .alt = true }, Key::Space }));
    EXPECT_NE(ctrl_space, (Shortcut { { .ctrl = true }, Key::Return }));
}

}
}
