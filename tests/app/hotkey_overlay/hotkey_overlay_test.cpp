#include "app/hotkey_overlay/hotkey_overlay.h"

#include "platform/x11/fake_key_listener.h"
#include "platform/x11/fake_shortcut_service.h"
#include "support/test_support.h"

#include <filesystem>
#include <stdexcept>

namespace kestrin::app::hotkey_overlay {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using platform::x11::FakeKeyListener;
using platform::x11::FakeShortcutService;
using platform::x11::Key;
using platform::x11::KeyAction;
using platform::x11::KeyEvent;
using platform::x11::KeyIdentity;
using platform::x11::Modifiers;
using platform::x11::Shortcut;
using platform::x11::ShortcutState;
using platform::x11::UnnamedKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;

constexpr char kFallback[] = "Voice input shortcut registration fell back to keyboard listener because the system shortcut is unavailable: ";
constexpr char kRegistrationFailed[] = "Voice input shortcut registration failed. The shortcut may already be used by the system or another app: ";

Shortcut const kCtrlK { Modifiers { .ctrl = true }, Key::K };
Shortcut const kCtrlSpace { Modifiers { .ctrl = true }, Key::Space };
Shortcut const kCtrlShiftSpace { Modifiers { .ctrl = true, .shift = true }, Key::Space };
Shortcut const kSpace { Modifiers {}, Key::Space };

// Every emitted event, in order; shared with the listener thread, which may outlive a test.
struct EmittedEvents {
    std::mutex mutex;
    std::vector<std::pair<std::string, shared::json::Json>> events;

    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

class VoiceHotkey : public ::testing::Test {
protected:
    VoiceHotkey()
    {
        app.emit = [events = emitted](std::string_view event, shared::json::Json const& payload) {
            std::lock_guard lock(events->mutex);
            events->events.emplace_back(event, payload);
        };
        shortcuts = std::make_shared<FakeShortcutService>(
            [emit = app.emit, state = state](Shortcut const& shortcut, ShortcutState shortcut_state) {
                on_global_shortcut(emit, *state, shortcut, shortcut_state);
            });
        app.shortcuts = shortcuts;
        app.key_listener = listener;
    }

    ~VoiceHotkey() override
    {
        // Ends the listener thread, which would otherwise wait for the rest of the process.
        if (listener->listening())
            listener->die(Error::from_message("test over"));
    }

    VoiceHotkeyStatus must_register(std::string_view hotkey, bool enabled = true)
    {
        auto status = register_voice_hotkey(app, state, enabled, hotkey);
        EXPECT_THAT(status, IsOk());
        return status ? *status : VoiceHotkeyStatus {};
    }

    VoiceHotkeyStatus must_get_status()
    {
        auto status = get_voice_hotkey_status(*state);
        EXPECT_THAT(status, IsOk());
        return status ? *status : VoiceHotkeyStatus {};
    }

    std::shared_ptr<EmittedEvents> emitted = std::make_shared<EmittedEvents>();
    std::shared_ptr<VoiceHotkeyState> state = std::make_shared<VoiceHotkeyState>();
    std::shared_ptr<FakeKeyListener> listener = std::make_shared<FakeKeyListener>();
    std::shared_ptr<FakeShortcutService> shortcuts;
    HotkeyApp app;
};

struct Outcome {
    std::optional<std::string> registered_hotkey;
    bool conflict;
    std::optional<std::string> message;
};

void expect_outcome(VoiceHotkeyStatus const& status, Outcome const& expected)
{
    EXPECT_EQ(status.registered_hotkey, expected.registered_hotkey);
    EXPECT_EQ(status.enabled, expected.registered_hotkey.has_value());
    EXPECT_EQ(status.listener_started, expected.registered_hotkey.has_value());
    EXPECT_EQ(status.conflict, expected.conflict);
    if (expected.message)
        EXPECT_THAT(status.message, Optional(StartsWith(*expected.message)));
    else
        EXPECT_EQ(status.message, std::nullopt);
}

TEST_F(VoiceHotkey, texts_are_classified_into_shortcuts_chords_and_refusals)
{
    struct Case {
        char const* text;
        Outcome outcome;
        std::vector<Shortcut> shortcuts;
        bool listener;
    };
    Case const cases[] = {
        { "Ctrl+Shift+Space", { "Ctrl+Shift+Space", false, std::nullopt }, { kCtrlShiftSpace }, false },
        { " Ctrl +\tShift+ space\u3000", { "Ctrl+Shift+Space", false, std::nullopt }, { kCtrlShiftSpace }, false },
        { "CommandOrControl+K", { "Ctrl+K", false, std::nullopt }, { kCtrlK }, false },
        { "Space", { "Space", false, std::nullopt }, { kSpace }, false },
        { "Page Up", { "PageUp", false, std::nullopt }, { Shortcut { {}, Key::PageUp } }, false },
        { "A+B", { "A+B", false, std::nullopt }, {}, true },
        { "Ctrl + a + B", { "Ctrl+a+B", false, std::nullopt }, {}, true },
        { "Cmd+K", { std::nullopt, true, "Unsupported voice input hotkey chord key: Cmd" }, {}, false },
        { "alt+a+b", { std::nullopt, true, "Unsupported voice input hotkey chord key: alt" }, {}, false },
        { "a+A", { std::nullopt, true, "Keyboard chord must contain at least two keys" }, {}, false },
        { "", { std::nullopt, true, "Invalid voice input hotkey: " }, {}, false },
        { "+", { std::nullopt, true, "Invalid voice input hotkey: " }, {}, false },
        { "Ctrl+Shift", { std::nullopt, true, "Invalid voice input hotkey: " }, {}, false },
        { "Ctrl+Foo", { std::nullopt, true, "Invalid voice input hotkey: " }, {}, false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.text);
        auto state = std::make_shared<VoiceHotkeyState>();
        auto shortcuts = std::make_shared<FakeShortcutService>();
        auto listener = std::make_shared<FakeKeyListener>();
        HotkeyApp app { shortcuts, listener, {} };
        auto status = register_voice_hotkey(app, state, true, test.text);
        ASSERT_THAT(status, IsOk());
        expect_outcome(*status, test.outcome);
        EXPECT_EQ(shortcuts->registered(), test.shortcuts);
        EXPECT_EQ(listener->listen_calls(), test.listener ? 1 : 0);
        if (listener->listening())
            listener->die(Error::from_message("case over"));
    }
}

TEST_F(VoiceHotkey, a_text_that_does_not_parse_changes_nothing)
{
    must_register("Ctrl+K");
    for (char const* text : { "Cmd+K", "a+A", "", "Ctrl+Foo" }) {
        SCOPED_TRACE(text);
        auto status = must_register(text);
        EXPECT_TRUE(status.conflict);
        EXPECT_EQ(status.registered_hotkey, std::nullopt);
        EXPECT_EQ(must_get_status().registered_hotkey, "Ctrl+K");
    }
    EXPECT_EQ(shortcuts->unregister_all_calls(), 1);
    EXPECT_THAT(shortcuts->registered(), ElementsAre(kCtrlK));
}

TEST_F(VoiceHotkey, a_refused_shortcut_falls_back_to_a_chord_that_fires)
{
    shortcuts->take(kCtrlSpace);
    auto status = must_register("Ctrl+Space");
    expect_outcome(status, { "Ctrl+Space", true, std::string(kFallback) + "Ctrl+Space is already grabbed by another X client" });
    EXPECT_EQ(status.message, std::string(kFallback) + "Ctrl+Space is already grabbed by another X client");
    EXPECT_EQ(listener->listen_calls(), 1);
    expect_outcome(must_get_status(), { "Ctrl+Space", false, std::nullopt });

    ASSERT_TRUE(listener->press(Key::ControlRight));
    ASSERT_TRUE(listener->press(Key::Space));
    ASSERT_EQ(emitted->count(), 1u);
    EXPECT_EQ(emitted->events[0].first, "voice-hotkey-triggered");
    EXPECT_TRUE(emitted->events[0].second.is_null());
}

TEST_F(VoiceHotkey, a_refused_shortcut_that_is_no_chord_keeps_the_previous_shortcut)
{
    must_register("Ctrl+K");
    shortcuts->take(kSpace);
    auto status = must_register("Space");
    expect_outcome(status, { std::nullopt, true, std::string(kRegistrationFailed) + "Space is already grabbed by another X client" });
    EXPECT_EQ(listener->listen_calls(), 0);
    expect_outcome(must_get_status(), { "Ctrl+K", false, std::nullopt });
    EXPECT_THAT(shortcuts->registered(), ElementsAre(kCtrlK));
}

TEST_F(VoiceHotkey, a_refused_shortcut_without_a_previous_one_leaves_nothing_registered)
{
    must_register("A+B");
    shortcuts->take(kSpace);
    expect_outcome(must_register("Space"), { std::nullopt, true, kRegistrationFailed });
    expect_outcome(must_get_status(), { std::nullopt, false, std::nullopt });
    EXPECT_TRUE(listener->press(Key::A));
    EXPECT_TRUE(listener->press(Key::B));
    EXPECT_EQ(emitted->count(), 0u);
}

TEST_F(VoiceHotkey, disabling_clears_everything_without_reading_the_text)
{
    must_register("A+B");
    ASSERT_TRUE(listener->press(Key::A));
    auto status = must_register("Cmd+K++ nonsense", false);
    auto executable = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(status, (VoiceHotkeyStatus { false, false, std::nullopt, false, std::nullopt, executable }));
    EXPECT_EQ(must_get_status(), status);
    ASSERT_TRUE(listener->press(Key::B));
    EXPECT_EQ(emitted->count(), 0u);

    must_register("Ctrl+K");
    must_register("", false);
    EXPECT_THAT(shortcuts->registered(), IsEmpty());
}

TEST_F(VoiceHotkey, the_chord_fires_once_per_completion_and_rearms_on_any_release)
{
    shortcuts->take(kCtrlSpace);
    must_register("Ctrl+Space");
    std::pair<KeyEvent, std::size_t> const steps[] = {
        { { KeyAction::Press, Key::Space }, 0 },
        { { KeyAction::Press, Key::ControlRight }, 1 }, // order does not matter
        { { KeyAction::Press, Key::Space }, 1 }, // auto-repeat
        { { KeyAction::Press, Key::ShiftLeft }, 1 }, // other keys do not matter
        { { KeyAction::Release, Key::ShiftLeft }, 1 },
        { { KeyAction::Press, Key::Space }, 2 }, // any release re-armed it
        { { KeyAction::Release, UnnamedKey { 191 } }, 2 }, // even of a key that was never pressed
        { { KeyAction::Press, Key::Space }, 3 },
        { { KeyAction::Release, Key::ControlRight }, 3 },
        { { KeyAction::Press, Key::Space }, 3 },
        { { KeyAction::Press, Key::ControlLeft }, 4 },
        { { KeyAction::Press, Key::A }, 4 },
        { { KeyAction::Release, Key::Space }, 4 },
        { { KeyAction::Press, Key::B }, 4 }, // incomplete press
        { { KeyAction::Press, Key::Space }, 5 },
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        ASSERT_TRUE(listener->deliver(steps[i].first)) << "step " << i;
        EXPECT_EQ(emitted->count(), steps[i].second) << "step " << i;
    }
}

TEST_F(VoiceHotkey, registration_rearms_the_chord_and_forgets_held_keys)
{
    must_register("A+B");
    ASSERT_TRUE(listener->press(Key::A));
    ASSERT_TRUE(listener->press(Key::B));
    ASSERT_EQ(emitted->count(), 1u);
    must_register("A+B");
    ASSERT_TRUE(listener->press(Key::B)); // A is no longer counted as held
    EXPECT_EQ(emitted->count(), 1u);
    ASSERT_TRUE(listener->press(Key::A));
    EXPECT_EQ(emitted->count(), 2u);
}

TEST_F(VoiceHotkey, after_unregistering_presses_are_ignored_and_the_one_listener_lives_on)
{
    must_register("A+B");
    auto status = unregister_voice_hotkey(app, *state);
    ASSERT_THAT(status, IsOk());
    expect_outcome(*status, { std::nullopt, false, std::nullopt });
    ASSERT_TRUE(listener->press(Key::A));
    ASSERT_TRUE(listener->press(Key::B));
    EXPECT_EQ(emitted->count(), 0u);
    EXPECT_TRUE(listener->listening());

    must_register("C+D");
    ASSERT_TRUE(listener->press(Key::C));
    ASSERT_TRUE(listener->press(Key::D));
    EXPECT_EQ(emitted->count(), 1u);
    EXPECT_EQ(listener->listen_calls(), 1);
}

TEST_F(VoiceHotkey, the_shortcut_fires_on_every_press_and_never_on_release)
{
    must_register("Ctrl+Shift+Space");
    ASSERT_TRUE(shortcuts->deliver(kCtrlShiftSpace, ShortcutState::Pressed));
    ASSERT_TRUE(shortcuts->deliver(kCtrlShiftSpace, ShortcutState::Released));
    ASSERT_TRUE(shortcuts->deliver(kCtrlShiftSpace, ShortcutState::Pressed));
    on_global_shortcut(app.emit, *state, kCtrlK, ShortcutState::Pressed);
    EXPECT_EQ(emitted->count(), 2u);

    ASSERT_THAT(unregister_voice_hotkey(app, *state), IsOk());
    EXPECT_THAT(shortcuts->registered(), IsEmpty());
    on_global_shortcut(app.emit, *state, kCtrlShiftSpace, ShortcutState::Pressed);
    EXPECT_EQ(emitted->count(), 2u);
}

TEST_F(VoiceHotkey, a_failed_unregister_all_does_not_stop_the_commands)
{
    shortcuts->fail_unregister_all("the display went away");
    must_register("A+B");
    expect_outcome(must_register("Ctrl+K"), { "Ctrl+K", false, std::nullopt });
    auto status = unregister_voice_hotkey(app, *state);
    ASSERT_THAT(status, IsOk());
    expect_outcome(*status, { std::nullopt, false, std::nullopt });
    expect_outcome(must_get_status(), { std::nullopt, false, std::nullopt });
}

TEST_F(VoiceHotkey, an_emitter_that_throws_loses_only_that_event)
{
    auto calls = std::make_shared<std::atomic<int>>(0);
    app.emit = [calls](std::string_view, shared::json::Json const&) {
        ++*calls;
        throw std::runtime_error("window gone");
    };
    must_register("A+B");
    ASSERT_TRUE(listener->press(Key::A));
    ASSERT_TRUE(listener->press(Key::B));
    ASSERT_TRUE(listener->release(Key::B));
    ASSERT_TRUE(listener->press(Key::B));
    EXPECT_EQ(calls->load(), 2);
    EXPECT_TRUE(listener->listening());
}

TEST_F(VoiceHotkey, a_listener_that_cannot_start_is_reported_and_not_retried)
{
    listener->fail_to_start(Error::with_code("x11_unavailable", "cannot open X display \"\""));
    auto const unavailable = "Voice input keyboard listener is unavailable: cannot open X display \"\"";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto status = must_register("A+B");
        expect_outcome(status, { std::nullopt, true, unavailable });
        EXPECT_EQ(status.message, unavailable);
    }
    EXPECT_EQ(listener->listen_calls(), 1);
    expect_outcome(must_get_status(), { std::nullopt, false, std::nullopt });
}

TEST_F(VoiceHotkey, a_fallback_onto_a_dead_listener_keeps_the_previous_shortcut)
{
    listener->fail_to_start(Error::from_message("no XInput 2"));
    must_register("Ctrl+K");
    shortcuts->take(kCtrlSpace);
    auto status = must_register("Ctrl+Space");
    expect_outcome(status, { std::nullopt, true, kRegistrationFailed });
    EXPECT_EQ(status.message,
        std::string(kRegistrationFailed) + "Ctrl+Space is already grabbed by another X client. "
            + "Voice input keyboard listener is unavailable: no XInput 2");
    expect_outcome(must_get_status(), { "Ctrl+K", false, std::nullopt });
}

TEST_F(VoiceHotkey, a_chord_refused_for_a_dead_listener_keeps_the_previous_shortcut)
{
    listener->fail_to_start(Error::from_message("no XInput 2"));
    must_register("Ctrl+K");
    auto status = must_register("A+B");
    expect_outcome(status, { std::nullopt, true, "Voice input keyboard listener is unavailable: no XInput 2" });
    expect_outcome(must_get_status(), { "Ctrl+K", false, std::nullopt });
    ASSERT_EQ(shortcuts->registered().size(), 1u);
    EXPECT_EQ(shortcuts->registered().front().text(), "Ctrl+K");
}

TEST_F(VoiceHotkey, a_listener_that_dies_later_is_reported_by_the_status_and_later_chords)
{
    expect_outcome(must_register("A+B"), { "A+B", false, std::nullopt });
    ASSERT_TRUE(listener->die(Error::with_code("x11_connection_lost", "the connection to X display \":5\" was lost")));
    // The thread records its end just after the listen call returned.
    ASSERT_TRUE(kestrin::testing::eventually([&] { return state->listener.failure().has_value(); }));
    auto const unavailable = "Voice input keyboard listener is unavailable: the connection to X display \":5\" was lost";
    expect_outcome(must_get_status(), { std::nullopt, true, unavailable });
    expect_outcome(must_register("C+D"), { std::nullopt, true, unavailable });
    EXPECT_EQ(listener->listen_calls(), 1);
    // A shortcut does not need the listener.
    expect_outcome(must_register("Ctrl+K"), { "Ctrl+K", false, std::nullopt });
}

TEST_F(VoiceHotkey, chord_registrations_racing_each_other_start_one_listener)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { start_chord_listener(app, state); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(listener->listening());
    EXPECT_EQ(listener->listen_calls(), 1);
}

template<typename T>
void poison(shared::Guarded<T>& part)
{
    try {
        auto locked = part.lock();
        throw std::runtime_error("holder failed");
    } catch (std::runtime_error const&) {
    }
}

TEST(VoiceHotkeyLocks, a_poisoned_part_fails_the_commands_with_its_own_text)
{
    using Part = void (*)(VoiceHotkeyState&);
    struct Case {
        Part poison_part;
        char const* message;
        int unregister_all_calls;
        bool status_fails;
    };
    Case const cases[] = {
        { [](VoiceHotkeyState& s) { poison(s.shortcut); }, "Failed to lock voice hotkey state", 0, true },
        { [](VoiceHotkeyState& s) { poison(s.chord); }, "Failed to lock voice hotkey chord state", 1, true },
        { [](VoiceHotkeyState& s) { poison(s.pressed_keys); }, "Failed to lock voice hotkey pressed keys", 1, false },
        { [](VoiceHotkeyState& s) { poison(s.triggered); }, "Failed to lock voice hotkey trigger state", 1, false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.message);
        auto state = std::make_shared<VoiceHotkeyState>();
        auto shortcuts = std::make_shared<FakeShortcutService>();
        HotkeyApp app { shortcuts, std::make_shared<FakeKeyListener>(), {} };
        test.poison_part(*state);
        EXPECT_THAT(register_voice_hotkey(app, state, true, "Ctrl+K"), ErrorMessage(std::string(test.message)));
        // Steps already done stay done: the service's shortcuts were released before the part was reached.
        EXPECT_EQ(shortcuts->unregister_all_calls(), test.unregister_all_calls);
        EXPECT_THAT(unregister_voice_hotkey(app, *state), ErrorMessage(std::string(test.message)));
        if (test.status_fails)
            EXPECT_THAT(get_voice_hotkey_status(*state), ErrorMessage(std::string(test.message)));
        else
            EXPECT_THAT(get_voice_hotkey_status(*state), IsOk());
    }
}

TEST(VoiceHotkeyLocks, callbacks_ignore_events_while_a_part_is_poisoned)
{
    auto state = std::make_shared<VoiceHotkeyState>();
    *MUST(state->shortcut.lock()) = kCtrlK;
    *MUST(state->chord.lock()) = KeyboardChord { "A+B", { Key::A, Key::B } };
    *MUST(state->pressed_keys.lock()) = { Key::A };
    int emitted = 0;
    EventEmitter emit = [&](std::string_view, shared::json::Json const&) { ++emitted; };

    poison(state->shortcut);
    on_global_shortcut(emit, *state, kCtrlK, ShortcutState::Pressed);
    poison(state->triggered);
    on_listener_key(emit, *state, { KeyAction::Press, Key::B });
    poison(state->pressed_keys);
    on_listener_key(emit, *state, { KeyAction::Release, Key::B });
    on_listener_key(emit, *state, { KeyAction::Press, Key::B });
    EXPECT_EQ(emitted, 0);
}

TEST(VoiceHotkeyStatusJson, keys_come_in_the_fixed_order)
{
    VoiceHotkeyStatus status { true, true, "A+B", true, "why", std::nullopt };
    EXPECT_EQ(shared::json::dump_compact(to_json(status)),
        R"({"enabled":true,"listenerStarted":true,"registeredHotkey":"A+B","conflict":true,"message":"why","executablePath":null})");
}

}
}
