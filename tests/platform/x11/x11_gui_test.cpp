#include "platform/x11/x11_key_listener.h"
#include "platform/x11/x11_shortcut_service.h"

#include "app/hotkey_overlay/hotkey_overlay.h"
#include "private_server.h"
#include "support/test_support.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <cstring>
#include <future>
#include <thread>
#include <unistd.h>

namespace kestrin::platform::x11 {
namespace {

using namespace std::chrono_literals;
using app::hotkey_overlay::HotkeyApp;
using app::hotkey_overlay::VoiceHotkeyState;
using kestrin::testing::IsOk;

constexpr auto kPatience = 10s;

// Key events sent through XTest from a connection of the test's own, as a keyboard would.
class Keyboard {
public:
    Keyboard()
        : m_display(XOpenDisplay(nullptr))
    {
    }
    ~Keyboard()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    Display* display() const { return m_display; }
    KeyCode code(KeySym keysym) const { return XKeysymToKeycode(m_display, keysym); }

    void press(KeySym keysym) { send(keysym, True); }
    void release(KeySym keysym) { send(keysym, False); }
    void tap(KeySym keysym)
    {
        press(keysym);
        release(keysym);
    }
    void chord(std::initializer_list<KeySym> keysyms)
    {
        for (auto keysym : keysyms)
            press(keysym);
        for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it)
            release(*it);
    }

private:
    void send(KeySym keysym, Bool down)
    {
        XTestFakeKeyEvent(m_display, code(keysym), down, CurrentTime);
        XSync(m_display, False);
    }

    Display* m_display;
};

// Everything a test waits for: emitted events and the key events the listener delivered.
struct Observations {
    std::mutex mutex;
    std::condition_variable changed;
    int triggered { 0 };
    std::vector<KeyEvent> keys;

    bool wait(std::function<bool()> const& done)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kPatience, done);
    }

    void record(KeyEvent const& event)
    {
        {
            std::lock_guard lock(mutex);
            keys.push_back(event);
            changed.notify_all();
        }
        // A listener thread outlives its test, and one reading the server's next events while the process exits
        // finds the X libraries' state torn down: at the end it stays here.
        if (s_parking.load() && event == KeyEvent { KeyAction::Release, Key::F12 }) {
            while (true)
                pause();
        }
    }

    // From now on every listener thread stops once it has recorded the release of F12.
    static void park_listeners() { s_parking = true; }

    std::size_t read()
    {
        std::lock_guard lock(mutex);
        return keys.size();
    }

    // How many times `event` was recorded; the caller holds the lock.
    std::size_t count_of(KeyEvent const& event) const { return static_cast<std::size_t>(std::ranges::count(keys, event)); }

    // Waits until `event` was recorded more than `before` times.
    bool recorded_beyond(KeyEvent const& event, std::size_t before)
    {
        return wait([&] { return count_of(event) > before; });
    }

    // Every listener thread outlives its test: the observations of each that started listening.
    static void add_listening(std::shared_ptr<Observations> observations)
    {
        std::lock_guard lock(s_listening_mutex);
        s_listening.push_back(std::move(observations));
    }
    static std::vector<std::shared_ptr<Observations>> listening()
    {
        std::lock_guard lock(s_listening_mutex);
        return s_listening;
    }

private:
    static inline std::atomic<bool> s_parking { false };
    static inline std::mutex s_listening_mutex;
    static inline std::vector<std::shared_ptr<Observations>> s_listening;
};

KeyEvent const kF12Released { KeyAction::Release, Key::F12 };

// Passes the listener's events on, then records them, so a test knows when one has been handled.
class ObservedListener final : public KeyListener {
public:
    ObservedListener(std::shared_ptr<KeyListener> inner, std::shared_ptr<Observations> observations)
        : m_inner(std::move(inner))
        , m_observations(std::move(observations))
    {
    }

    Error listen(std::function<void()> on_ready, std::function<void(KeyEvent const&)> on_event) override
    {
        auto ready = [&, observations = m_observations] {
            Observations::add_listening(observations);
            on_ready();
        };
        return m_inner->listen(ready, [&, observations = m_observations](KeyEvent const& event) {
            on_event(event);
            observations->record(event);
        });
    }

private:
    std::shared_ptr<KeyListener> m_inner;
    std::shared_ptr<Observations> m_observations;
};

// One connection for the whole program, open until the process ends: an X server started without -noreset (as
// xvfb-run starts it) resets when its last client goes, and refuses connections meanwhile, so a test opening its own
// would fail; and closing it sends the listeners keys of its own.
Keyboard& shared_keyboard()
{
    static auto* const keyboard = new Keyboard;
    return *keyboard;
}

// At the end every listener thread stops reading once it has read the last key.
class ListenersStopped : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (!std::getenv("DISPLAY") || !shared_keyboard().display())
            return;
        auto const listening = Observations::listening();
        std::vector<std::size_t> read_before;
        for (auto const& observations : listening)
            read_before.push_back(observations->read());
        Observations::park_listeners();
        shared_keyboard().tap(XK_F12);
        for (std::size_t i = 0; i < listening.size(); ++i) {
            EXPECT_TRUE(listening[i]->wait([&] { return listening[i]->keys.size() > read_before[i] && listening[i]->keys.back() == kF12Released; }))
                << "a listener thread is still reading keys";
        }
    }
};

[[maybe_unused]] auto* const kListenersStopped = ::testing::AddGlobalTestEnvironment(new ListenersStopped);

class X11Hotkey : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
        // A hang kills the test run instead of waiting for the CTest time-out.
        alarm(30);
        ASSERT_NE(keyboard.display(), nullptr);
        app.emit = [observations = observations](std::string_view event, shared::json::Json const&) {
            if (event != app::hotkey_overlay::kTriggeredEvent)
                return;
            std::lock_guard lock(observations->mutex);
            ++observations->triggered;
            observations->changed.notify_all();
        };
        app.shortcuts = std::make_shared<X11ShortcutService>(
            [emit = app.emit, state = state](Shortcut const& shortcut, ShortcutState shortcut_state) {
                app::hotkey_overlay::on_global_shortcut(emit, *state, shortcut, shortcut_state);
            });
        app.key_listener = std::make_shared<ObservedListener>(std::make_shared<X11KeyListener>(), observations);
    }

    void TearDown() override
    {
        // The listener thread outlives the test; without a registration it ignores every key.
        if (app.shortcuts) {
            EXPECT_THAT(app::hotkey_overlay::unregister_voice_hotkey(app, *state), IsOk());
        }
        alarm(0);
    }

    bool wait_for_triggers(int count)
    {
        return observations->wait([&] { return observations->triggered >= count; });
    }

    // Taps a key outside every chord and waits until the listener has handled its release, and so every
    // event before it.
    void drain_listener()
    {
        std::size_t before = 0;
        {
            std::lock_guard lock(observations->mutex);
            before = observations->count_of(kF12Released);
        }
        keyboard.tap(XK_F12);
        ASSERT_TRUE(observations->recorded_beyond(kF12Released, before));
    }

    int triggered()
    {
        std::lock_guard lock(observations->mutex);
        return observations->triggered;
    }

    Keyboard& keyboard = shared_keyboard();
    std::shared_ptr<Observations> observations = std::make_shared<Observations>();
    std::shared_ptr<VoiceHotkeyState> state = std::make_shared<VoiceHotkeyState>();
    HotkeyApp app;
};

TEST_F(X11Hotkey, the_shortcut_fires_whatever_the_lock_keys)
{
    auto status = app::hotkey_overlay::register_voice_hotkey(app, state, true, "Ctrl+Shift+Space");
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(status->registered_hotkey, "Ctrl+Shift+Space");
    EXPECT_FALSE(status->conflict);

    keyboard.chord({ XK_Control_L, XK_Shift_L, XK_space });
    ASSERT_TRUE(wait_for_triggers(1));
    int expected = 1;
    for (KeySym lock : { XK_Caps_Lock, XK_Num_Lock }) {
        keyboard.tap(lock);
        keyboard.chord({ XK_Control_R, XK_Shift_R, XK_space });
        keyboard.tap(lock);
        ASSERT_TRUE(wait_for_triggers(++expected)) << XKeysymToString(lock) << " on";
    }
    EXPECT_EQ(triggered(), 3);
}

TEST_F(X11Hotkey, a_grab_held_by_another_client_falls_back_to_a_chord_that_fires_once_per_press)
{
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    auto status = app::hotkey_overlay::register_voice_hotkey(app, state, true, "Ctrl+Space");
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(status->registered_hotkey, "Ctrl+Space");
    EXPECT_TRUE(status->enabled);
    EXPECT_TRUE(status->listener_started);
    EXPECT_TRUE(status->conflict);
    EXPECT_EQ(status->message,
        "Voice input shortcut registration fell back to keyboard listener because the system shortcut is "
        "unavailable: Ctrl+Space is already grabbed by another X client");

    keyboard.press(XK_Control_R);
    keyboard.press(XK_space);
    ASSERT_TRUE(wait_for_triggers(1));
    keyboard.press(XK_space); // as auto-repeat would
    keyboard.release(XK_space);
    keyboard.press(XK_space);
    ASSERT_TRUE(wait_for_triggers(2));
    keyboard.release(XK_space);
    keyboard.release(XK_Control_R);
    keyboard.chord({ XK_Control_L, XK_a }); // not the chord
    drain_listener();
    EXPECT_EQ(triggered(), 2);

    XCloseDisplay(other);
}

// The first slave keyboard whose name holds "XTEST" (`xtest` true) or does not, with the master it is attached to;
// device 0 when XInput 2 or such a keyboard is missing.
struct SlaveKeyboard {
    int device { 0 };
    int master { 0 };
};
SlaveKeyboard find_slave_keyboard(Display* display, bool xtest)
{
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success)
        return {};
    SlaveKeyboard found;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (devices[i].use == XISlaveKeyboard && (std::strstr(devices[i].name, "XTEST") != nullptr) == xtest)
            found = { devices[i].deviceid, devices[i].attachment };
    }
    XIFreeDeviceInfo(devices);
    return found;
}

// Another client holding Ctrl+Alt+K by an XInput 2 grab for the slave keyboard the tests type on alone, as a program
// bound to one keyboard does: while a press of it lasts, the server floats that keyboard off its master.
class SlaveKeyboardHolder {
public:
    SlaveKeyboardHolder()
        : m_display(XOpenDisplay(nullptr))
    {
        if (!m_display)
            return;
        m_device = find_slave_keyboard(m_display, true).device;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] {};
        XISetMask(bits, XI_KeyPress);
        XISetMask(bits, XI_KeyRelease);
        XIEventMask mask { m_device, sizeof bits, bits };
        m_held = m_device != 0
            && XIGrabKeycode(m_display, m_device, code(), DefaultRootWindow(m_display), GrabModeAsync, GrabModeAsync, False, &mask, 1, &m_modifiers) == 0;
        XSync(m_display, False);
    }
    ~SlaveKeyboardHolder()
    {
        let_go();
        if (m_display)
            XCloseDisplay(m_display);
    }
    SlaveKeyboardHolder(SlaveKeyboardHolder const&) = delete;
    SlaveKeyboardHolder& operator=(SlaveKeyboardHolder const&) = delete;

    bool holds() const { return m_held; }

    // Lets go of the grab and waits until the server has.
    void let_go()
    {
        if (!std::exchange(m_held, false))
            return;
        XIUngrabKeycode(m_display, m_device, code(), DefaultRootWindow(m_display), 1, &m_modifiers);
        XSync(m_display, False);
    }

private:
    int code() const { return XKeysymToKeycode(m_display, XK_k); }

    Display* m_display;
    int m_device { 0 };
    XIGrabModifiers m_modifiers { ControlMask | Mod1Mask, 0 };
    bool m_held { false };
};

class ChordAfterSlaveHolder : public X11Hotkey, public ::testing::WithParamInterface<bool> { };

// The press made while the holder held is a control: without one, the first press after it fired before too.
TEST_P(ChordAfterSlaveHolder, fires_at_the_key_completing_the_first_press_after_it_lets_go)
{
    bool const pressed_while_held = GetParam();
    SlaveKeyboardHolder holder;
    ASSERT_TRUE(holder.holds());
    auto status = app::hotkey_overlay::register_voice_hotkey(app, state, true, "Ctrl+Alt+K");
    ASSERT_THAT(status, IsOk());
    ASSERT_TRUE(status->conflict) << "the system shortcut was granted under the holder";
    if (pressed_while_held) {
        keyboard.chord({ XK_Control_L, XK_Alt_L, XK_k });
        drain_listener();
    }
    holder.let_go();

    for (int press = 0; press < 3; ++press) {
        int const fired = triggered();
        keyboard.press(XK_Control_L);
        keyboard.press(XK_Alt_L);
        drain_listener();
        EXPECT_EQ(triggered(), fired) << "press " << press << " fired before its K";
        keyboard.press(XK_k);
        EXPECT_TRUE(wait_for_triggers(fired + 1)) << "press " << press << " did not fire";
        keyboard.release(XK_k);
        keyboard.release(XK_Alt_L);
        keyboard.release(XK_Control_L);
        drain_listener();
        EXPECT_EQ(triggered(), fired + 1) << "press " << press;
    }
}

INSTANTIATE_TEST_SUITE_P(WhileHeld, ChordAfterSlaveHolder, ::testing::Values(false, true),
    [](auto const& info) { return std::string(info.param ? "a_press_while_it_held" : "no_press_while_it_held"); });

// The server's own keyboard beside the XTest one the other tests type on, typed on through XTest's device events, and
// what another client may do with it: float it off its master, as `xinput float` does to keep it from the desktop, or
// grab it actively, which floats it while the grab lasts. It is attached again at the end.
class ServerKeyboard {
public:
    ServerKeyboard()
        : m_display(XOpenDisplay(nullptr))
    {
        if (!m_display)
            return;
        auto keyboard = find_slave_keyboard(m_display, false);
        m_id = keyboard.device;
        m_master = keyboard.master;
        if (m_id != 0)
            m_device = XOpenDevice(m_display, static_cast<XID>(m_id));
    }
    ~ServerKeyboard()
    {
        if (!m_display)
            return;
        XIUngrabDevice(m_display, m_id, CurrentTime);
        if (m_floated)
            attach();
        if (m_device)
            XCloseDevice(m_display, m_device);
        XCloseDisplay(m_display);
    }
    ServerKeyboard(ServerKeyboard const&) = delete;
    ServerKeyboard& operator=(ServerKeyboard const&) = delete;

    bool exists() const { return m_device != nullptr; }

    void float_off()
    {
        XIDetachSlaveInfo detach { XIDetachSlave, m_id };
        XIChangeHierarchy(m_display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&detach), 1);
        XSync(m_display, False);
        m_floated = true;
    }

    void attach()
    {
        XIAttachSlaveInfo attach { XIAttachSlave, m_id, m_master };
        XIChangeHierarchy(m_display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&attach), 1);
        XSync(m_display, False);
        m_floated = false;
    }

    // Whether the server granted the grab.
    bool grab()
    {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] {};
        XISetMask(bits, XI_KeyPress);
        XISetMask(bits, XI_KeyRelease);
        XIEventMask mask { m_id, sizeof bits, bits };
        bool granted = XIGrabDevice(m_display, m_id, DefaultRootWindow(m_display), CurrentTime, None, GrabModeAsync, GrabModeAsync, False, &mask) == GrabSuccess;
        XSync(m_display, False);
        return granted;
    }

    void ungrab()
    {
        XIUngrabDevice(m_display, m_id, CurrentTime);
        XSync(m_display, False);
    }

    void press(KeySym keysym) { send(keysym, True); }
    void release(KeySym keysym) { send(keysym, False); }

    void chord(std::initializer_list<KeySym> keysyms)
    {
        for (auto keysym : keysyms)
            press(keysym);
        for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it)
            release(*it);
    }

private:
    void send(KeySym keysym, Bool down)
    {
        XTestFakeDeviceKeyEvent(m_display, m_device, XKeysymToKeycode(m_display, keysym), down, nullptr, 0, CurrentTime);
        XSync(m_display, False);
    }

    Display* m_display;
    int m_id { 0 };
    int m_master { 0 };
    XDevice* m_device { nullptr };
    bool m_floated { false };
};

enum class HotkeyKind { Shortcut, ChordFallback };

struct KeyboardUse {
    std::string name;
    HotkeyKind kind;
    // What is done to the server's keyboard before the hotkey is registered, and after it.
    std::function<void(ServerKeyboard&)> before;
    std::function<void(ServerKeyboard&)> after;
    bool fires;
};

void PrintTo(KeyboardUse const& use, std::ostream* out)
{
    *out << use.name;
}

class HotkeyOnKeyboard : public X11Hotkey, public ::testing::WithParamInterface<KeyboardUse> { };

// Each press typed on the server's keyboard fires the hotkey or none does. Once a press of another shortcut typed on
// the XTest keyboard after them has reached the service, and the listener has read a key after them, every one of them
// has been handled.
TEST_P(HotkeyOnKeyboard, fires_once_per_press_or_never)
{
    auto const& use = GetParam();
    Shortcut const after_them { { .ctrl = true, .alt = true }, Key::J };
    auto handled_after_them = std::make_shared<std::atomic<int>>(0);
    app.shortcuts = std::make_shared<X11ShortcutService>(
        [emit = app.emit, state = state, after_them, handled_after_them](Shortcut const& shortcut, ShortcutState shortcut_state) {
            app::hotkey_overlay::on_global_shortcut(emit, *state, shortcut, shortcut_state);
            if (shortcut == after_them && shortcut_state == ShortcutState::Pressed)
                ++*handled_after_them;
        });
    ServerKeyboard server_keyboard;
    ASSERT_TRUE(server_keyboard.exists()) << "the server has no keyboard of its own beside XTest's";
    Display* holder = XOpenDisplay(nullptr);
    ASSERT_NE(holder, nullptr);
    std::shared_ptr<void> close_holder(nullptr, [&](void*) { XCloseDisplay(holder); });
    if (use.kind == HotkeyKind::ChordFallback) {
        XGrabKey(holder, XKeysymToKeycode(holder, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(holder), False, GrabModeAsync, GrabModeAsync);
        XSync(holder, False);
    }
    if (use.before)
        use.before(server_keyboard);
    auto status = app::hotkey_overlay::register_voice_hotkey(app, state, true, "Ctrl+Alt+K");
    ASSERT_THAT(status, IsOk());
    ASSERT_EQ(status->conflict, use.kind == HotkeyKind::ChordFallback) << status->message.value_or("");
    if (use.kind == HotkeyKind::ChordFallback)
        drain_listener();
    if (use.after)
        use.after(server_keyboard);

    constexpr int kPresses = 3;
    for (int press = 0; press < kPresses; ++press)
        server_keyboard.chord({ XK_Control_L, XK_Alt_L, XK_k });
    ASSERT_THAT(app.shortcuts->register_shortcut(after_them), IsOk());
    keyboard.chord({ XK_Control_L, XK_Alt_L, XK_j });
    ASSERT_TRUE(kestrin::testing::eventually([&] { return handled_after_them->load() == 1; }));
    if (use.kind == HotkeyKind::ChordFallback)
        drain_listener();
    EXPECT_EQ(triggered(), use.fires ? kPresses : 0);
}

std::vector<KeyboardUse> keyboard_uses()
{
    auto grabbed = [](ServerKeyboard& keyboard) { ASSERT_TRUE(keyboard.grab()); };
    return {
        { "attached_shortcut", HotkeyKind::Shortcut, {}, {}, true },
        { "attached_chord", HotkeyKind::ChordFallback, {}, {}, true },
        // Another client's grab of the keyboard takes its presses from the shortcut's grab, not from the listener.
        { "grabbed_by_another_client_shortcut", HotkeyKind::Shortcut, {}, grabbed, false },
        { "grabbed_by_another_client_chord", HotkeyKind::ChordFallback, {}, grabbed, true },
        // Floating when listening begins, as a grab floats it, and then let go of.
        { "grabbed_before_registering_and_let_go_chord", HotkeyKind::ChordFallback, grabbed, &ServerKeyboard::ungrab, true },
        { "floated_before_registering_shortcut", HotkeyKind::Shortcut, &ServerKeyboard::float_off, {}, false },
        { "floated_before_registering_chord", HotkeyKind::ChordFallback, &ServerKeyboard::float_off, {}, false },
        { "floated_after_registering_chord", HotkeyKind::ChordFallback, {}, &ServerKeyboard::float_off, false },
        { "floated_and_attached_again_chord", HotkeyKind::ChordFallback, &ServerKeyboard::float_off, &ServerKeyboard::attach, true },
        { "floated_while_grabbed_by_another_client_chord", HotkeyKind::ChordFallback, {},
            [](ServerKeyboard& keyboard) {
                ASSERT_TRUE(keyboard.grab());
                keyboard.float_off();
            },
            false },
    };
}

INSTANTIATE_TEST_SUITE_P(Keyboards, HotkeyOnKeyboard, ::testing::ValuesIn(keyboard_uses()), [](auto const& info) { return info.param.name; });

TEST_F(X11Hotkey, a_key_typed_on_a_floated_keyboard_neither_holds_nor_arms_a_chord_again)
{
    ServerKeyboard server_keyboard;
    ASSERT_TRUE(server_keyboard.exists());
    server_keyboard.float_off();
    auto status = app::hotkey_overlay::register_voice_hotkey(app, state, true, "Ctrl+J+K");
    ASSERT_THAT(status, IsOk());
    drain_listener();

    keyboard.press(XK_Control_L);
    keyboard.press(XK_j);
    keyboard.press(XK_k);
    ASSERT_TRUE(wait_for_triggers(1));
    // A key coming up arms the chord again, and the next press while it is complete fires.
    server_keyboard.chord({ XK_a });
    keyboard.press(XK_b);
    for (KeySym keysym : { XK_b, XK_k, XK_j, XK_Control_L })
        keyboard.release(keysym);
    drain_listener();
    EXPECT_EQ(triggered(), 1);

    server_keyboard.press(XK_Control_L);
    server_keyboard.press(XK_j);
    keyboard.chord({ XK_k });
    server_keyboard.release(XK_j);
    server_keyboard.release(XK_Control_L);
    drain_listener();
    EXPECT_EQ(triggered(), 1);
    keyboard.chord({ XK_Control_L, XK_j, XK_k });
    drain_listener();
    EXPECT_EQ(triggered(), 2);
}

// The keyboard is taken for floated on purpose while the grab lasts, so the press of A is not the chord's.
TEST_F(X11Hotkey, a_key_that_went_down_on_a_keyboard_grabbed_when_listening_began_does_not_arm_the_chord_coming_up)
{
    ServerKeyboard server_keyboard;
    ASSERT_TRUE(server_keyboard.exists());
    ASSERT_TRUE(server_keyboard.grab());
    auto status = app::hotkey_overlay::register_voice_hotkey(app, state, true, "Ctrl+J+K");
    ASSERT_THAT(status, IsOk());
    drain_listener();
    server_keyboard.press(XK_a);
    server_keyboard.ungrab();

    keyboard.press(XK_Control_L);
    keyboard.press(XK_j);
    keyboard.press(XK_k);
    ASSERT_TRUE(wait_for_triggers(1));
    server_keyboard.release(XK_a);
    keyboard.press(XK_b);
    for (KeySym keysym : { XK_b, XK_k, XK_j, XK_Control_L })
        keyboard.release(keysym);
    drain_listener();
    EXPECT_EQ(triggered(), 1);
}

// A key is named by the map of the moment it goes down, and comes up as the key it went down as.
TEST_F(X11Hotkey, the_listener_follows_the_keyboard_map)
{
    auto status = app::hotkey_overlay::register_voice_hotkey(app, state, true, "Ctrl+J+F9");
    ASSERT_THAT(status, IsOk());
    drain_listener();
    Display* display = keyboard.display();
    KeyCode const code = keyboard.code(XK_F9);
    ASSERT_NE(code, 0);
    auto const map_code_to = [&](KeySym keysym) {
        XChangeKeyboardMapping(display, code, 1, &keysym, 1);
        XSync(display, False);
    };
    std::shared_ptr<void> restore_map(nullptr, [&](void*) { map_code_to(XK_F9); });
    auto const send = [&](bool down) {
        XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
        XSync(display, False);
    };
    std::size_t first = 0;
    {
        std::lock_guard lock(observations->mutex);
        first = observations->keys.size();
    }

    // Each change is read before the keys that follow it.
    map_code_to(XK_F10);
    drain_listener();
    send(true);
    send(false);
    send(true);
    drain_listener();
    map_code_to(XK_F9);
    drain_listener();
    send(false);
    drain_listener();
    {
        std::lock_guard lock(observations->mutex);
        std::vector<KeyEvent> keys(observations->keys.begin() + static_cast<std::ptrdiff_t>(first), observations->keys.end());
        std::erase_if(keys, [](KeyEvent const& event) { return event.key == KeyIdentity { Key::F12 }; });
        EXPECT_EQ(keys, (std::vector<KeyEvent> { { KeyAction::Press, Key::F10 }, { KeyAction::Release, Key::F10 }, { KeyAction::Press, Key::F10 },
                            { KeyAction::Release, Key::F10 } }));
    }
    // Had F10 stayed down, F9 would not be the chord's.
    keyboard.chord({ XK_Control_L, XK_j, XK_F9 });
    drain_listener();
    EXPECT_EQ(triggered(), 1);
}

// A server of the test's own whose keymap the test loads whole by its components' names, as setxkbmap loads a layout.
// The server tells a client that speaks XKB of such a load by XKB's new-keyboard event alone: it sends that client no
// core MappingNotify then, as it does for a change of the map.
class KeymapLoadedByName : public ::testing::Test {
protected:
    void SetUp() override
    {
        KESTRIN_SKIP_WITHOUT_DISPLAY();
        alarm(30);
        ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
        typist = XOpenDisplay(server.name().c_str());
        ASSERT_NE(typist, nullptr);
        // Read before the load; the load swaps the keys of Y and Z.
        for (auto [keysym, code] : { std::pair { XK_Control_L, &ctrl }, { XK_Alt_L, &alt }, { XK_y, &y } })
            *code = XKeysymToKeycode(typist, keysym);
    }

    // The typist goes before the server, which ends a listener's listening.
    void TearDown() override
    {
        if (typist)
            XCloseDisplay(typist);
        server.stop();
        if (listening.joinable())
            listening.join();
        alarm(0);
    }

    // Loads the German layout, where the key that typed Y types Z and the other way round.
    void load_german_keymap()
    {
        std::string keycodes = "evdev+aliases(qwertz)";
        std::string types = "complete";
        std::string compat = "complete";
        std::string symbols = "pc+de+inet(evdev)";
        XkbComponentNamesRec names { nullptr, keycodes.data(), types.data(), compat.data(), symbols.data(), nullptr };
        constexpr unsigned kComponents = XkbGBN_AllComponentsMask & ~XkbGBN_GeometryMask;
        XkbDescPtr loaded = XkbGetKeyboardByName(typist, XkbUseCoreKbd, &names, kComponents, kComponents, True);
        ASSERT_NE(loaded, nullptr) << "the server did not load the German keymap";
        XkbFreeKeyboard(loaded, XkbAllComponentsMask, True);
        ASSERT_EQ(read_keysym(y), static_cast<KeySym>(XK_z)) << "the load did not swap Y and Z";
    }

    void send(std::initializer_list<KeyCode> codes)
    {
        for (auto code : codes)
            XTestFakeKeyEvent(typist, code, True, CurrentTime);
        for (auto it = std::rbegin(codes); it != std::rend(codes); ++it)
            XTestFakeKeyEvent(typist, *it, False, CurrentTime);
        XSync(typist, False);
    }

    PrivateServer server;
    std::thread listening;
    Display* typist { nullptr };
    KeyCode ctrl { 0 };
    KeyCode alt { 0 };
    KeyCode y { 0 };

private:
    KeySym read_keysym(KeyCode code) const
    {
        int per_code = 0;
        KeySym* symbols = XGetKeyboardMapping(typist, code, 1, &per_code);
        KeySym first = per_code > 0 ? symbols[0] : NoSymbol;
        XFree(symbols);
        return first;
    }
};

TEST_F(KeymapLoadedByName, the_listener_names_a_key_by_the_loaded_keymap)
{
    auto observations = std::make_shared<Observations>();
    auto ready = std::make_shared<std::promise<void>>();
    listening = std::thread([observations, ready, name = server.name()] {
        X11KeyListener listener(name);
        listener.listen([&] { ready->set_value(); }, [&](KeyEvent const& event) { observations->record(event); });
    });
    ASSERT_EQ(ready->get_future().wait_for(kPatience), std::future_status::ready);

    send({ y });
    ASSERT_TRUE(observations->wait([&] { return observations->keys.size() >= 2; }));
    ASSERT_NO_FATAL_FAILURE(load_german_keymap());
    send({ y });
    ASSERT_TRUE(observations->wait([&] { return observations->keys.size() >= 4; }));
    std::lock_guard lock(observations->mutex);
    EXPECT_EQ(observations->keys,
        (std::vector<KeyEvent> { { KeyAction::Press, Key::Y }, { KeyAction::Release, Key::Y }, { KeyAction::Press, Key::Z }, { KeyAction::Release, Key::Z } }));
}

// The service moves its grab once it has read the event, so the test presses until a press fires.
TEST_F(KeymapLoadedByName, a_shortcut_moves_to_the_key_of_its_symbol_in_the_loaded_keymap)
{
    std::atomic<int> presses { 0 };
    X11ShortcutService service(
        [&](Shortcut const&, ShortcutState shortcut_state) {
            if (shortcut_state == ShortcutState::Pressed)
                ++presses;
        },
        server.name());
    ASSERT_THAT(service.register_shortcut({ { .ctrl = true, .alt = true }, Key::Z }), IsOk());

    ASSERT_NO_FATAL_FAILURE(load_german_keymap());
    EXPECT_TRUE(kestrin::testing::eventually([&] {
        send({ ctrl, alt, y });
        return presses.load() > 0;
    })) << "no press on the key that types Z now fired";
}

TEST_F(X11Hotkey, the_listener_names_keys_and_tells_left_from_right)
{
    auto listener = std::make_shared<X11KeyListener>();
    std::promise<void> ready;
    std::thread([listener, observations = observations, &ready] {
        auto error = listener->listen(
            [&] {
                Observations::add_listening(observations);
                ready.set_value();
            },
            [&](KeyEvent const& event) { observations->record(event); });
        ADD_FAILURE() << "listening ended: " << error.message;
    }).detach();
    ASSERT_EQ(ready.get_future().wait_for(kPatience), std::future_status::ready);

    std::pair<KeySym, KeyIdentity> const keys[] = {
        { XK_Control_L, Key::ControlLeft },
        { XK_Control_R, Key::ControlRight },
        { XK_Shift_L, Key::ShiftLeft },
        { XK_Shift_R, Key::ShiftRight },
        { XK_Alt_L, Key::AltLeft },
        { XK_Super_L, Key::SuperLeft },
        { XK_Super_R, Key::SuperRight },
        { XK_space, Key::Space },
        { XK_Return, Key::Return },
        { XK_a, Key::A },
        { XK_7, Key::Digit7 },
        { XK_F5, Key::F5 },
        { XK_slash, Key::Slash },
        { XK_Page_Down, Key::PageDown },
        { XK_KP_1, UnnamedKey { keyboard.code(XK_KP_1) } },
    };
    std::vector<KeyEvent> expected;
    for (auto const& [keysym, identity] : keys) {
        keyboard.press(keysym);
        keyboard.release(keysym);
        expected.push_back({ KeyAction::Press, identity });
        expected.push_back({ KeyAction::Release, identity });
    }
    ASSERT_TRUE(observations->wait([&] { return observations->keys.size() >= expected.size(); }));
    std::lock_guard lock(observations->mutex);
    EXPECT_EQ(observations->keys, expected);
}

TEST_F(X11Hotkey, a_handler_waiting_for_a_registering_caller_does_not_block_the_registration)
{
    // The hotkey's handler takes the lock that a registering command holds while it calls the service.
    std::promise<void> entered;
    std::promise<void> registered;
    auto registered_future = registered.get_future();
    X11ShortcutService service([&](Shortcut const&, ShortcutState shortcut_state) {
        if (shortcut_state != ShortcutState::Pressed)
            return;
        entered.set_value();
        registered_future.wait();
    });
    // Lets the handler go on at the end of the test, whatever happens, before the service is destroyed.
    std::shared_ptr<void> release_handler(nullptr, [&](void*) { registered.set_value(); });
    ASSERT_THAT(service.register_shortcut({ { .ctrl = true, .alt = true }, Key::K }), IsOk());
    keyboard.chord({ XK_Control_L, XK_Alt_L, XK_k });
    ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

    auto registration = std::async(std::launch::async, [&] { return service.register_shortcut({ { .ctrl = true, .alt = true }, Key::J }); });
    ASSERT_EQ(registration.wait_for(kPatience), std::future_status::ready) << "the registration waits for the handler";
    EXPECT_THAT(registration.get(), IsOk());
}

TEST_F(X11Hotkey, a_lost_server_ends_listening_with_an_error_instead_of_the_process)
{
    PrivateServer server;
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    X11ShortcutService service([](Shortcut const&, ShortcutState) {}, server.name());
    ASSERT_THAT(service.register_shortcut({ { .ctrl = true }, Key::K }), IsOk());

    auto listener = std::make_shared<X11KeyListener>(server.name());
    auto ready = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::promise<Error>>();
    std::thread([listener, ready, ended] {
        ended->set_value(listener->listen([&] { ready->set_value(); }, [](KeyEvent const&) {}));
    }).detach();
    ASSERT_EQ(ready->get_future().wait_for(kPatience), std::future_status::ready);

    server.stop();
    auto end = ended->get_future();
    ASSERT_EQ(end.wait_for(kPatience), std::future_status::ready);
    auto error = end.get();
    EXPECT_EQ(error.code, "x11_connection_lost");
    EXPECT_EQ(error.message, fmt::format("the connection to X display \"{}\" was lost", server.name()));
    EXPECT_THAT(service.register_shortcut({ { .ctrl = true }, Key::J }), kestrin::testing::ErrorIs("x11_connection_lost", ::testing::_));
}

}
}
