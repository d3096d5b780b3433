#include "platform/x11/x11_shortcut_service.h"

#include "app/hotkey_overlay/hotkey_overlay.h"
#include "platform/x11/fake_key_listener.h"
#include "private_server.h"
#include "relayed_display.h"
#include "shared/log.h"
#include "shared/spawn.h"
#include "support/test_support.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XI2proto.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <future>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <xcb/xinput.h>

// The shortcut service in a process where GTK runs on the same display, as in the program: GTK swaps Xlib's
// process-wide error handler in and out around its own requests all the time, and while its handler is in
// place it drops the errors of every connection it did not open.

namespace kestrin::platform::x11 {
namespace {

using namespace std::chrono_literals;
using kestrin::testing::IsOk;

constexpr int kRegistrations = 200;
// A test that hangs fails by this watchdog instead of eating the CTest time-out.
constexpr unsigned kWatchdogSeconds = 90;

Shortcut const kCtrlAltK { { .ctrl = true, .alt = true }, Key::K };

// A connection of the test's own to the private server: another client's grabs and a keyboard's key events.
class OtherClient {
public:
    explicit OtherClient(std::string const& display_name)
        : m_display(XOpenDisplay(display_name.c_str()))
    {
    }
    ~OtherClient()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    OtherClient(OtherClient const&) = delete;
    OtherClient& operator=(OtherClient const&) = delete;

    Display* display() const { return m_display; }

    // Takes the key system-wide, as a desktop's own shortcuts do, and waits until the server has granted it.
    void grab(KeySym keysym, unsigned modifiers)
    {
        XGrabKey(m_display, XKeysymToKeycode(m_display, keysym), modifiers, DefaultRootWindow(m_display), False, GrabModeAsync, GrabModeAsync);
        XSync(m_display, False);
    }

    KeyCode code(KeySym keysym) const { return XKeysymToKeycode(m_display, keysym); }

    // Presses the keys in order and releases them in reverse, as a keyboard would.
    void chord(std::vector<KeySym> const& keysyms)
    {
        for (auto keysym : keysyms)
            send(code(keysym), true);
        for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
            send(code(*it), false);
    }

    void send(KeyCode code, bool down)
    {
        XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime);
        XSync(m_display, False);
    }

    // Ctrl+Alt and the key of `code`, whatever symbol it types.
    void press_with_ctrl_alt(KeyCode key)
    {
        for (KeyCode down : { code(XK_Control_L), code(XK_Alt_L), key })
            send(down, true);
        for (KeyCode up : { key, code(XK_Alt_L), code(XK_Control_L) })
            send(up, false);
    }

    void tap(KeySym keysym)
    {
        send(code(keysym), true);
        send(code(keysym), false);
    }

    // The modifier bit the key typing `keysym` is on; 0 when it is on none.
    unsigned modifier_of(KeySym keysym) const
    {
        XModifierKeymap* map = XGetModifierMapping(m_display);
        unsigned bit = 0;
        for (int slot = 0; slot < 8 * map->max_keypermod; ++slot) {
            if (map->modifiermap[slot] != 0 && map->modifiermap[slot] == code(keysym))
                bit = 1u << (slot / map->max_keypermod);
        }
        XFreeModifiermap(map);
        return bit;
    }

    // Puts the key typing `keysym` on modifier `index` alone (none: -1), as xmodmap does.
    void put_on_modifier(KeySym keysym, int index)
    {
        XModifierKeymap* map = XGetModifierMapping(m_display);
        for (int modifier = 0; modifier < 8; ++modifier)
            map = XDeleteModifiermapEntry(map, code(keysym), modifier);
        if (index >= 0)
            map = XInsertModifiermapEntry(map, code(keysym), index);
        ASSERT_EQ(XSetModifierMapping(m_display, map), MappingSuccess);
        XFreeModifiermap(map);
        XSync(m_display, False);
    }

    unsigned locked_modifiers() const
    {
        XkbStateRec state {};
        XkbGetState(m_display, XkbUseCoreKbd, &state);
        return state.locked_mods;
    }

private:
    Display* m_display;
};

// A second master keyboard beside the first, as a second seat makes one, and a client that types on it through its
// XTest keyboard. The master goes with the object.
class SecondKeyboard {
public:
    explicit SecondKeyboard(std::string const& display_name)
        : m_typist(display_name)
    {
        Display* display = m_typist.display();
        if (!display)
            return;
        std::string name = "kestrin-second";
        XIAddMasterInfo add { XIAddMaster, name.data(), True, True };
        XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
        XSync(display, False);
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        int pointer = 0;
        for (int i = 0; i < count; ++i) {
            if (devices[i].use == XIMasterPointer && devices[i].name == name + " pointer")
                pointer = devices[i].deviceid;
            if (devices[i].use == XIMasterKeyboard && devices[i].name == name + " keyboard")
                m_keyboard = devices[i].deviceid;
        }
        XIFreeDeviceInfo(devices);
        // XTest types on the keyboard paired with the client's own pointer.
        if (pointer != 0)
            XISetClientPointer(display, None, pointer);
        XSync(display, False);
    }
    ~SecondKeyboard()
    {
        if (m_keyboard == 0)
            return;
        XIRemoveMasterInfo remove { XIRemoveMaster, m_keyboard, XIFloating, 0, 0 };
        XIChangeHierarchy(m_typist.display(), reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
        XSync(m_typist.display(), False);
    }
    SecondKeyboard(SecondKeyboard const&) = delete;
    SecondKeyboard& operator=(SecondKeyboard const&) = delete;

    // False when the server made no second master.
    bool exists() const { return m_keyboard != 0; }
    OtherClient& typist() { return m_typist; }

private:
    OtherClient m_typist;
    int m_keyboard { 0 };
};

// The XInput 2 ids of the master keyboard and of its XTest slave keyboard, through which the tests type. One not
// found is an id no device has, so that a grab for it fails instead of naming all devices (id 0).
struct KeyboardDevices {
    std::uint16_t master { 0xffff };
    std::uint16_t xtest_slave { 0xffff };
};

KeyboardDevices keyboard_devices(xcb_connection_t* xcb)
{
    KeyboardDevices devices;
    std::unique_ptr<xcb_input_xi_query_device_reply_t, decltype(&std::free)> reply(
        xcb_input_xi_query_device_reply(xcb, xcb_input_xi_query_device(xcb, XCB_INPUT_DEVICE_ALL), nullptr), &std::free);
    if (!reply)
        return devices;
    std::vector<std::pair<xcb_input_xi_device_info_t, std::string>> infos;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem > 0; xcb_input_xi_device_info_next(&it))
        infos.emplace_back(*it.data, std::string(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data)));
    for (auto const& [info, name] : infos) {
        if (info.type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD && devices.master == 0xffff)
            devices.master = info.deviceid;
    }
    for (auto const& [info, name] : infos) {
        if (info.type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && info.attachment == devices.master && name.find("XTEST") != std::string::npos)
            devices.xtest_slave = info.deviceid;
    }
    return devices;
}

// Another client holding a key by a passive grab on the root window, as a desktop's own key bindings are held:
// a core grab, or an XInput 2 grab for all master devices, the master keyboard, all devices or the slave keyboard
// the tests type on. It counts the presses that reach it.
class Holder {
public:
    enum class Kind { Core, AllMasters, MasterKeyboard, AllDevices, SlaveKeyboard };

    Holder(std::string const& display_name, Kind kind)
        : m_kind(kind)
        , m_xcb(xcb_connect(display_name.c_str(), nullptr))
    {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_xcb)).data->root;
        if (kind == Kind::Core)
            return;
        m_xi_opcode = xcb_get_extension_data(m_xcb, &xcb_input_id)->major_opcode;
        std::free(xcb_input_xi_query_version_reply(m_xcb, xcb_input_xi_query_version(m_xcb, 2, 2), nullptr));
        auto devices = keyboard_devices(m_xcb);
        constexpr std::uint16_t kAllMasters = XCB_INPUT_DEVICE_ALL_MASTER;
        constexpr std::uint16_t kAll = XCB_INPUT_DEVICE_ALL;
        m_device = kind == Kind::AllMasters ? kAllMasters
            : kind == Kind::AllDevices      ? kAll
            : kind == Kind::MasterKeyboard  ? devices.master
                                            : devices.xtest_slave;
    }
    ~Holder() { xcb_disconnect(m_xcb); }
    Holder(Holder const&) = delete;
    Holder& operator=(Holder const&) = delete;

    // Whether the server granted the grab. `any` grabs the key whatever the modifiers.
    bool grab(std::uint8_t code, std::uint16_t modifiers, bool any = false)
    {
        if (m_kind == Kind::Core) {
            auto cookie = xcb_grab_key_checked(m_xcb, 0, m_root, any ? XCB_MOD_MASK_ANY : modifiers, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            xcb_generic_error_t* error = xcb_request_check(m_xcb, cookie);
            std::free(error);
            return error == nullptr;
        }
        std::uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
        std::uint32_t xi_modifiers = any ? XCB_INPUT_MODIFIER_MASK_ANY : modifiers;
        auto cookie = xcb_input_xi_passive_grab_device(m_xcb, XCB_CURRENT_TIME, m_root, XCB_NONE, code, m_device, 1, 1,
            XCB_INPUT_GRAB_TYPE_KEYCODE, XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_OWNER_NO_OWNER, &mask,
            &xi_modifiers);
        xcb_generic_error_t* error = nullptr;
        auto* reply = xcb_input_xi_passive_grab_device_reply(m_xcb, cookie, &error);
        bool granted = reply && !error && reply->num_modifiers == 0;
        std::free(reply);
        std::free(error);
        return granted;
    }

    // Lets go of the grab and waits until the server has.
    void release(std::uint8_t code, std::uint16_t modifiers, bool any = false)
    {
        xcb_void_cookie_t cookie;
        if (m_kind == Kind::Core) {
            cookie = xcb_ungrab_key_checked(m_xcb, code, m_root, any ? XCB_MOD_MASK_ANY : modifiers);
        } else {
            std::uint32_t xi_modifiers = any ? XCB_INPUT_MODIFIER_MASK_ANY : modifiers;
            cookie = xcb_input_xi_passive_ungrab_device_checked(m_xcb, m_root, code, m_device, 1, XCB_INPUT_GRAB_TYPE_KEYCODE, &xi_modifiers);
        }
        std::free(xcb_request_check(m_xcb, cookie));
    }

    // The key presses that reached this client so far.
    int presses()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_xcb)) {
            auto type = event->response_type & 0x7f;
            if (type == XCB_KEY_PRESS)
                ++m_presses;
            if (type == XCB_GE_GENERIC) {
                auto const* generic = reinterpret_cast<xcb_ge_generic_event_t const*>(event);
                if (generic->extension == m_xi_opcode && generic->event_type == XCB_INPUT_KEY_PRESS)
                    ++m_presses;
            }
            std::free(event);
        }
        return m_presses;
    }

private:
    Kind m_kind;
    xcb_connection_t* m_xcb;
    xcb_window_t m_root { 0 };
    std::uint16_t m_device { XCB_INPUT_DEVICE_ALL_MASTER };
    std::uint8_t m_xi_opcode { 0 };
    int m_presses { 0 };
};

std::string to_string(Holder::Kind kind)
{
    constexpr std::string_view kNames[] = { "core", "xinput2_all_masters", "xinput2_master_keyboard", "xinput2_all_devices", "xinput2_slave_keyboard" };
    return std::string(kNames[static_cast<int>(kind)]);
}

// Nothing of ours is left on the key: another client's grabs of it with any modifiers are granted, a core one
// and an XInput 2 one for all devices (which any XInput 2 grab of the key on the root window would refuse). Each
// is given back before the next request of the test, which a closed connection would not promise.
void expect_free(std::string const& display_name, std::uint8_t code, std::string_view what)
{
    for (auto kind : { Holder::Kind::Core, Holder::Kind::AllDevices }) {
        Holder probe(display_name, kind);
        EXPECT_TRUE(probe.grab(code, 0, true)) << to_string(kind) << " grab refused: " << what;
        probe.release(code, 0, true);
    }
}

// The grabs of one key that clients ask the server for while the object lives, read through the RECORD extension:
// core ones, and XInput 2 passive ones with the device each names.
class RecordedGrabs {
public:
    enum class Kind { Core, XInput2 };
    struct Request {
        Kind kind;
        // XInput 2 only: 0 all devices, 1 all masters, a device's id otherwise.
        std::uint16_t device { 0 };
    };

    RecordedGrabs(std::string const& display_name, KeyCode code)
        : m_code(code)
        , m_control(XOpenDisplay(display_name.c_str()))
        , m_data(XOpenDisplay(display_name.c_str()))
    {
        int event = 0;
        int error = 0;
        if (!m_control || !m_data || !XQueryExtension(m_control, "XInputExtension", &m_xi_opcode, &event, &error))
            return;
        XRecordRange* range = XRecordAllocRange();
        range->core_requests = { X_GrabKey, X_GrabKey };
        range->ext_requests = { { static_cast<unsigned char>(m_xi_opcode), static_cast<unsigned char>(m_xi_opcode) },
            { X_XIPassiveGrabDevice, X_XIPassiveGrabDevice } };
        XRecordClientSpec clients = XRecordAllClients;
        m_context = XRecordCreateContext(m_control, 0, &clients, 1, &range, 1);
        XFree(range);
        XSync(m_control, False);
        if (m_context == 0)
            return;
        m_thread = std::thread([this] { XRecordEnableContext(m_data, m_context, &RecordedGrabs::intercept, reinterpret_cast<XPointer>(this)); });
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 10s, [&] { return m_started; });
    }
    ~RecordedGrabs()
    {
        stop();
        if (m_context != 0)
            XRecordFreeContext(m_control, m_context);
        if (m_data)
            XCloseDisplay(m_data);
        if (m_control)
            XCloseDisplay(m_control);
    }
    RecordedGrabs(RecordedGrabs const&) = delete;
    RecordedGrabs& operator=(RecordedGrabs const&) = delete;

    bool started() const
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

    // Ends the recording: every request the server took before is in `requests`.
    void stop()
    {
        if (!m_thread.joinable())
            return;
        XRecordDisableContext(m_control, m_context);
        XSync(m_control, False);
        m_thread.join();
    }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // The XInput 2 grabs naming one device: a trial of a slave keyboard, or another client's grab for one.
    std::size_t for_one_device() const
    {
        return std::ranges::count_if(requests(), [](Request const& request) { return request.kind == Kind::XInput2 && request.device > 1; });
    }

    // The kinds of grab asked for: "core", "all devices", "all masters" and "one device".
    std::set<std::string> asked() const
    {
        std::set<std::string> kinds;
        for (auto const& request : requests()) {
            if (request.kind == Kind::Core)
                kinds.insert("core");
            else
                kinds.insert(request.device == 0 ? "all devices" : request.device == 1 ? "all masters" : "one device");
        }
        return kinds;
    }

private:
    static void intercept(XPointer self_pointer, XRecordInterceptData* data)
    {
        auto* self = reinterpret_cast<RecordedGrabs*>(self_pointer);
        {
            std::lock_guard lock(self->m_mutex);
            if (data->category == XRecordStartOfData)
                self->m_started = true;
            if (data->category == XRecordFromClient)
                self->read(data->data, data->data_len * 4u);
        }
        self->m_changed.notify_all();
        XRecordFreeData(data);
    }

    // A request as the client wrote it, in this machine's byte order: GrabKey names its key at byte 10,
    // XIPassiveGrabDevice its key at byte 16 and its device at byte 20.
    void read(unsigned char const* request, std::size_t length)
    {
        if (length >= 12 && request[0] == X_GrabKey && request[10] == m_code) {
            m_requests.push_back({ Kind::Core });
            return;
        }
        if (length < 24 || request[0] != m_xi_opcode || request[1] != X_XIPassiveGrabDevice)
            return;
        std::uint32_t detail = 0;
        std::uint16_t device = 0;
        std::memcpy(&detail, request + 16, sizeof detail);
        std::memcpy(&device, request + 20, sizeof device);
        if (detail == m_code)
            m_requests.push_back({ Kind::XInput2, device });
    }

    KeyCode m_code;
    Display* m_control;
    Display* m_data;
    int m_xi_opcode { 0 };
    XRecordContext m_context { 0 };
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started { false };
    std::vector<Request> m_requests;
};

// What a service handed to its handler, in order.
class Deliveries {
public:
    using List = std::vector<std::pair<Shortcut, ShortcutState>>;

    // Records each delivery after `next` has handled it.
    ShortcutHandler handler(ShortcutHandler next = {})
    {
        return [this, next = std::move(next)](Shortcut const& shortcut, ShortcutState state) {
            if (next)
                next(shortcut, state);
            std::lock_guard lock(m_mutex);
            m_list.emplace_back(shortcut, state);
        };
    }

    List list() const
    {
        std::lock_guard lock(m_mutex);
        return m_list;
    }

    bool reach(std::size_t count) const
    {
        return kestrin::testing::eventually([&] { return list().size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    List m_list;
};

// The hotkey module on a real service, wired as the program wires them: what the service handed to its handler,
// and how often the hotkey fired.
struct HotkeyOnService {
    explicit HotkeyOnService(std::string const& display_name)
    {
        app.emit = [this](std::string_view event, shared::json::Json const&) {
            if (event == app::hotkey_overlay::kTriggeredEvent)
                ++triggered;
        };
        app.key_listener = std::make_shared<FakeKeyListener>();
        app.shortcuts = std::make_shared<X11ShortcutService>(deliveries.handler([this](Shortcut const& shortcut, ShortcutState shortcut_state) {
            app::hotkey_overlay::on_global_shortcut(app.emit, *state, shortcut, shortcut_state);
        }),
            display_name);
    }

    std::shared_ptr<app::hotkey_overlay::VoiceHotkeyState> state = std::make_shared<app::hotkey_overlay::VoiceHotkeyState>();
    std::atomic<int> triggered { 0 };
    Deliveries deliveries;
    // Last, so that the service and its threads go first.
    app::hotkey_overlay::HotkeyApp app;
};

// Pushes and pops a GDK error trap around a round trip of GTK's connection on every turn of the main loop,
// without pause, so that GDK's error handler is in place most of the time.
class ToolkitErrorTraps {
public:
    ToolkitErrorTraps()
        : m_source(g_idle_add(trap_once, this))
    {
    }
    ~ToolkitErrorTraps() { g_source_remove(m_source); }
    ToolkitErrorTraps(ToolkitErrorTraps const&) = delete;
    ToolkitErrorTraps& operator=(ToolkitErrorTraps const&) = delete;

    int turns() const { return m_turns.load(); }

private:
    static gboolean trap_once(gpointer self)
    {
        GdkDisplay* display = gdk_display_get_default();
        gdk_x11_display_error_trap_push(display);
        XSync(gdk_x11_display_get_xdisplay(display), False);
        gdk_x11_display_error_trap_pop_ignored(display);
        ++static_cast<ToolkitErrorTraps*>(self)->m_turns;
        return G_SOURCE_CONTINUE;
    }

    guint m_source;
    std::atomic<int> m_turns { 0 };
};

class ShortcutsBesideGtk : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!std::getenv("DISPLAY"))
            return;
        alarm(kWatchdogSeconds);
        s_server = new PrivateServer;
        if (s_server->name().empty())
            return;
        setenv("DISPLAY", s_server->name().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // Nothing here draws. With GL, GDK loads the GLX vendor library for each display and it is unloaded when the
        // display closes at the end of a suite, after which LeakSanitizer takes what it kept for leaks.
        setenv("GDK_GL", "disable", 1);
        s_gtk = gtk_init_check(nullptr, nullptr);
        alarm(0);
    }

    static void TearDownTestSuite()
    {
        alarm(kWatchdogSeconds);
        // GTK lets go of the server before it ends, so that nothing of GTK's finds its connection broken.
        if (s_gtk)
            gdk_display_close(gdk_display_get_default());
        delete s_server;
        s_server = nullptr;
        alarm(0);
    }

    void SetUp() override
    {
        KESTRIN_SKIP_WITHOUT_DISPLAY();
        alarm(kWatchdogSeconds);
        ASSERT_FALSE(s_server->name().empty()) << "Xvfb did not start";
        ASSERT_TRUE(s_gtk) << "GTK did not start on " << s_server->name();
        ASSERT_NE(other.display(), nullptr);
        m_modifiers = XGetModifierMapping(other.display());
    }

    void TearDown() override
    {
        // The next test finds the keyboard as the server started it.
        if (m_modifiers) {
            XkbLockModifiers(other.display(), XkbUseCoreKbd, 0xff, 0);
            EXPECT_EQ(XSetModifierMapping(other.display(), m_modifiers), MappingSuccess);
            XFreeModifiermap(m_modifiers);
            XSync(other.display(), False);
        }
        alarm(0);
    }

    // Runs `work` on a thread of its own while this thread turns GTK's main loop, as the program's commands
    // run beside its window; the work's result.
    template<typename Work>
    static auto beside_main_loop(Work work)
    {
        auto result = std::async(std::launch::async, std::move(work));
        while (result.wait_for(0s) != std::future_status::ready)
            g_main_context_iteration(nullptr, FALSE);
        return result.get();
    }

    static inline PrivateServer* s_server = nullptr;
    static inline bool s_gtk = false;
    OtherClient other { s_server ? s_server->name() : std::string() };

private:
    XModifierKeymap* m_modifiers { nullptr };
};

TEST_F(ShortcutsBesideGtk, a_key_another_client_holds_is_refused_every_time)
{
    other.grab(XK_F11, 0);
    X11ShortcutService service([](Shortcut const&, ShortcutState) {}, s_server->name());
    ToolkitErrorTraps traps;

    struct Outcomes {
        std::map<std::string, int> registrations; // by error code, "" for granted
        int traps_meanwhile { 0 };
    };
    auto outcomes = beside_main_loop([&] {
        Outcomes outcomes;
        int traps_before = traps.turns();
        for (int i = 0; i < kRegistrations; ++i) {
            auto registered = service.register_shortcut({ {}, Key::F11 });
            ++outcomes.registrations[registered ? std::string() : registered.error().code];
            // A grab wrongly counted as granted would answer every later registration from the list of grabs.
            EXPECT_THAT(service.unregister_all(), IsOk());
        }
        outcomes.traps_meanwhile = traps.turns() - traps_before;
        return outcomes;
    });
    EXPECT_EQ(outcomes.registrations, (std::map<std::string, int> { { "shortcut_taken", kRegistrations } }));
    EXPECT_GT(outcomes.traps_meanwhile, 0) << "GTK trapped no error while the service registered";
}

TEST_F(ShortcutsBesideGtk, a_free_key_is_granted_and_fires)
{
    std::mutex mutex;
    std::vector<std::pair<Shortcut, ShortcutState>> delivered;
    X11ShortcutService service(
        [&](Shortcut const& shortcut, ShortcutState state) {
            std::lock_guard lock(mutex);
            delivered.emplace_back(shortcut, state);
        },
        s_server->name());
    ToolkitErrorTraps traps;
    Shortcut const shortcut { { .ctrl = true, .alt = true }, Key::K };

    ASSERT_THAT(beside_main_loop([&] { return service.register_shortcut(shortcut); }), IsOk());
    bool fired = beside_main_loop([&] {
        other.chord({ XK_Control_L, XK_Alt_L, XK_k });
        return kestrin::testing::eventually([&] {
            std::lock_guard lock(mutex);
            return delivered.size() >= 2;
        });
    });
    ASSERT_TRUE(fired);
    std::lock_guard lock(mutex);
    using Delivered = std::vector<std::pair<Shortcut, ShortcutState>>;
    EXPECT_EQ(delivered, (Delivered { { shortcut, ShortcutState::Pressed }, { shortcut, ShortcutState::Released } }));
}

// How a user holds the shortcut down and lets it go.
struct HeldPress {
    std::string name;
    // Long enough for the server's auto-repeat (its default: a first repeat after 660 ms, then 25 a second).
    std::chrono::milliseconds hold;
    bool modifiers_up_first;
};

void PrintTo(HeldPress const& press, std::ostream* out)
{
    *out << press.name;
}

class HeldShortcut : public ShortcutsBesideGtk, public ::testing::WithParamInterface<HeldPress> { };

TEST_P(HeldShortcut, is_one_press_and_one_release_and_fires_the_hotkey_once)
{
    auto const& press = GetParam();
    HotkeyOnService hotkey(s_server->name());
    auto& deliveries = hotkey.deliveries;

    auto status = beside_main_loop([&] { return app::hotkey_overlay::register_voice_hotkey(hotkey.app, hotkey.state, true, "Ctrl+Alt+K"); });
    ASSERT_THAT(status, IsOk());
    ASSERT_EQ(status->registered_hotkey, "Ctrl+Alt+K");
    ASSERT_FALSE(status->conflict);

    bool released = beside_main_loop([&] {
        for (KeySym keysym : { XK_Control_L, XK_Alt_L, XK_k })
            other.send(other.code(keysym), true);
        // Auto-repeat is seen by no client but the one that holds the grab, so the hold itself is timed; every
        // outcome is waited for below.
        std::this_thread::sleep_for(press.hold);
        auto const order = press.modifiers_up_first ? std::vector<KeySym> { XK_Alt_L, XK_Control_L, XK_k } : std::vector<KeySym> { XK_k, XK_Alt_L, XK_Control_L };
        for (KeySym keysym : order)
            other.send(other.code(keysym), false);
        return deliveries.reach(2);
    });
    ASSERT_TRUE(released) << "the release was not reported";
    // A repeat wrongly reported would come before the release, which has been handled.
    EXPECT_EQ(deliveries.list(), (Deliveries::List { { kCtrlAltK, ShortcutState::Pressed }, { kCtrlAltK, ShortcutState::Released } }));
    EXPECT_EQ(hotkey.triggered.load(), 1);
    EXPECT_THAT(app::hotkey_overlay::unregister_voice_hotkey(hotkey.app, *hotkey.state), IsOk());
}

INSTANTIATE_TEST_SUITE_P(Presses, HeldShortcut,
    ::testing::Values(HeldPress { "held_under_auto_repeat", 1500ms, false }, HeldPress { "modifiers_up_before_the_key", 0ms, true },
        HeldPress { "held_then_modifiers_up_before_the_key", 1500ms, true }),
    [](auto const& info) { return info.param.name; });

// The key does not repeat while the object lives, so that a test can hold it down and count the presses.
class NoAutoRepeat {
public:
    NoAutoRepeat(Display* display, KeyCode key)
        : m_display(display)
        , m_key(key)
    {
        set(AutoRepeatModeOff);
    }
    ~NoAutoRepeat() { set(AutoRepeatModeDefault); }
    NoAutoRepeat(NoAutoRepeat const&) = delete;
    NoAutoRepeat& operator=(NoAutoRepeat const&) = delete;

private:
    void set(int mode)
    {
        XKeyboardControl control {};
        control.key = m_key;
        control.auto_repeat_mode = mode;
        XChangeKeyboardControl(m_display, KBKey | KBAutoRepeatMode, &control);
        XSync(m_display, False);
    }

    Display* m_display;
    KeyCode m_key;
};

// A bound on the presses a test types while it waits for tries of the service.
constexpr int kMostTaps = 20000;

// Another client's grab of Ctrl+Alt+K: its kind, and which modifiers it names.
struct HeldElsewhere {
    Holder::Kind kind;
    enum class Modifiers { Same, WithNumLock, Any } modifiers;
    // The holder's press is down while the shortcut is registered: its grab is active, and one for a slave keyboard
    // floats that keyboard off its master meanwhile.
    bool key_down { false };
};

std::string to_string(HeldElsewhere const& held)
{
    constexpr std::string_view kModifiers[] = { "same_modifiers", "with_num_lock", "any_modifiers" };
    return to_string(held.kind) + "_" + std::string(kModifiers[static_cast<int>(held.modifiers)]) + (held.key_down ? "_while_its_key_is_down" : "");
}

void PrintTo(HeldElsewhere const& held, std::ostream* out)
{
    *out << to_string(held);
}

class KeyHeldElsewhere : public ShortcutsBesideGtk, public ::testing::WithParamInterface<HeldElsewhere> { };

TEST_P(KeyHeldElsewhere, is_refused_stays_the_holders_and_leaves_nothing_behind)
{
    auto const& held = GetParam();
    auto const code = other.code(XK_k);
    auto const num_lock = static_cast<std::uint16_t>(other.modifier_of(XK_Num_Lock));
    ASSERT_NE(num_lock, 0) << "NumLock is on no modifier";
    auto const modifiers = static_cast<std::uint16_t>(ControlMask | Mod1Mask | (held.modifiers == HeldElsewhere::Modifiers::WithNumLock ? num_lock : 0));
    bool const any = held.modifiers == HeldElsewhere::Modifiers::Any;
    Holder holder(s_server->name(), held.kind);
    ASSERT_TRUE(holder.grab(code, modifiers, any));
    Deliveries deliveries;
    X11ShortcutService service(deliveries.handler(), s_server->name());
    // The service runs before the holder's press floats its keyboard, as it runs from the program's start: one that
    // finds a keyboard floating when it starts takes it for floated on purpose.
    ASSERT_THAT(service.register_shortcut({ { .ctrl = true, .alt = true }, Key::J }), IsOk());
    RecordedGrabs recorded(s_server->name(), code);
    ASSERT_TRUE(recorded.started()) << "the server records no requests";
    std::optional<NoAutoRepeat> no_repeat;
    std::vector<KeyCode> down;
    // The next test finds the keys up, whatever happens here.
    std::shared_ptr<void> release_keys(nullptr, [&](void*) {
        for (auto key = down.rbegin(); key != down.rend(); ++key)
            other.send(*key, false);
    });
    if (held.key_down) {
        no_repeat.emplace(other.display(), code);
        down = { other.code(XK_Control_L), other.code(XK_Alt_L), code };
        for (KeyCode key : down)
            other.send(key, true);
        ASSERT_TRUE(beside_main_loop([&] { return kestrin::testing::eventually([&] { return holder.presses() >= 1; }); }))
            << "the holder's press held down did not reach it";
    }

    EXPECT_THAT(beside_main_loop([&] { return service.register_shortcut(kCtrlAltK); }),
        kestrin::testing::ErrorIs("shortcut_taken", "Ctrl+Alt+K is already grabbed by another X client"));
    recorded.stop();
    release_keys.reset();
    // The slave keyboards are tried only once the core and master grabs are granted: a grab for one of them is found
    // by no other.
    if (held.kind == Holder::Kind::SlaveKeyboard)
        EXPECT_GT(recorded.for_one_device(), 0u) << "the slave keyboards were not tried";
    else
        EXPECT_EQ(recorded.for_one_device(), 0u) << "the slave keyboards were tried though the core or master grab was refused";

    bool holder_pressed = beside_main_loop([&] {
        if (held.modifiers == HeldElsewhere::Modifiers::WithNumLock)
            other.tap(XK_Num_Lock);
        other.chord({ XK_Control_L, XK_Alt_L, XK_k });
        return kestrin::testing::eventually([&] { return holder.presses() >= (held.key_down ? 2 : 1); });
    });
    EXPECT_TRUE(holder_pressed) << "the holder lost its press";
    EXPECT_EQ(deliveries.list(), Deliveries::List {});

    holder.release(code, modifiers, any);
    expect_free(s_server->name(), code, "left of the refused registration");
}

INSTANTIATE_TEST_SUITE_P(Holders, KeyHeldElsewhere,
    ::testing::Values(HeldElsewhere { Holder::Kind::Core, HeldElsewhere::Modifiers::Same },
        HeldElsewhere { Holder::Kind::Core, HeldElsewhere::Modifiers::WithNumLock },
        HeldElsewhere { Holder::Kind::Core, HeldElsewhere::Modifiers::Any },
        HeldElsewhere { Holder::Kind::AllMasters, HeldElsewhere::Modifiers::Same },
        HeldElsewhere { Holder::Kind::AllMasters, HeldElsewhere::Modifiers::WithNumLock },
        HeldElsewhere { Holder::Kind::AllMasters, HeldElsewhere::Modifiers::Any },
        HeldElsewhere { Holder::Kind::MasterKeyboard, HeldElsewhere::Modifiers::Same },
        HeldElsewhere { Holder::Kind::AllDevices, HeldElsewhere::Modifiers::Same },
        HeldElsewhere { Holder::Kind::SlaveKeyboard, HeldElsewhere::Modifiers::Same },
        HeldElsewhere { Holder::Kind::SlaveKeyboard, HeldElsewhere::Modifiers::Any },
        HeldElsewhere { Holder::Kind::SlaveKeyboard, HeldElsewhere::Modifiers::Same, true }),
    [](auto const& info) { return to_string(info.param); });

void PrintTo(Holder::Kind kind, std::ostream* out)
{
    *out << to_string(kind);
}

class LaterGrab : public ShortcutsBesideGtk, public ::testing::WithParamInterface<Holder::Kind> { };

TEST_P(LaterGrab, of_a_registered_shortcut_is_refused_and_takes_no_press)
{
    Deliveries deliveries;
    X11ShortcutService service(deliveries.handler(), s_server->name());
    ASSERT_THAT(beside_main_loop([&] { return service.register_shortcut(kCtrlAltK); }), IsOk());

    Holder holder(s_server->name(), GetParam());
    EXPECT_FALSE(holder.grab(other.code(XK_k), ControlMask | Mod1Mask));
    bool delivered = beside_main_loop([&] {
        other.chord({ XK_Control_L, XK_Alt_L, XK_k });
        return deliveries.reach(2);
    });
    ASSERT_TRUE(delivered);
    EXPECT_EQ(deliveries.list(), (Deliveries::List { { kCtrlAltK, ShortcutState::Pressed }, { kCtrlAltK, ShortcutState::Released } }));
    EXPECT_EQ(holder.presses(), 0);

    EXPECT_THAT(beside_main_loop([&] { return service.unregister_all(); }), IsOk());
    expect_free(s_server->name(), other.code(XK_k), "left after unregistering");
}

INSTANTIATE_TEST_SUITE_P(Kinds, LaterGrab,
    ::testing::Values(Holder::Kind::Core, Holder::Kind::AllMasters, Holder::Kind::MasterKeyboard, Holder::Kind::AllDevices),
    [](auto const& info) { return to_string(info.param); });

// The start of the service's warning that Ctrl+Alt+K is not held, before the reason.
std::string const kNotHeld = "[x11 shortcuts] Ctrl+Alt+K is not held for now and is tried again until it is: ";

// Counts the service's lines saying that it has followed a change of the keyboard map or tried again a shortcut
// another client kept it from holding, and keeps its warning and info lines.
class MapFollowed {
public:
    MapFollowed()
        : m_capture([this](shared::log::Level level, std::string_view line) {
            std::lock_guard lock(m_mutex);
            if (line.find("the keyboard map changed") != std::string_view::npos)
                ++m_count;
            if (line.starts_with("[x11 shortcuts] tried again;"))
                ++m_retries;
            if (level == shared::log::Level::Warning)
                m_warnings.emplace_back(line);
            if (level == shared::log::Level::Info)
                m_infos.emplace_back(line);
        })
    {
    }
    bool reached(int count) const
    {
        return kestrin::testing::eventually([&] {
            std::lock_guard lock(m_mutex);
            return m_count >= count;
        });
    }
    // How often the service has tried again since the object was made.
    int tries() const
    {
        std::lock_guard lock(m_mutex);
        return m_retries;
    }
    // Waits until the service has tried again at least so many times since the object was made.
    bool tried_again(int count) const
    {
        return kestrin::testing::eventually([&] {
            std::lock_guard lock(m_mutex);
            return m_retries >= count;
        });
    }
    // Waits until there are at least so many warning and info lines, at most `limit`.
    bool logged(std::size_t warnings, std::size_t infos, std::chrono::milliseconds limit = 10s) const
    {
        return kestrin::testing::eventually(
            [&] {
                std::lock_guard lock(m_mutex);
                return m_warnings.size() >= warnings && m_infos.size() >= infos;
            },
            limit);
    }
    std::vector<std::string> warnings() const
    {
        std::lock_guard lock(m_mutex);
        return m_warnings;
    }
    std::vector<std::string> infos() const
    {
        std::lock_guard lock(m_mutex);
        return m_infos;
    }

private:
    mutable std::mutex m_mutex;
    int m_count { 0 };
    int m_retries { 0 };
    std::vector<std::string> m_warnings;
    std::vector<std::string> m_infos;
    shared::log::CaptureForTesting m_capture;
};

// Changes of the symbols keys type, as a change of layout or xmodmap makes them; every key changed is put back as
// it was when the object goes.
class KeySymbols {
public:
    explicit KeySymbols(Display* display)
        : m_display(display)
    {
        int first = 0;
        int last = 0;
        XDisplayKeycodes(display, &first, &last);
        XFree(XGetKeyboardMapping(display, static_cast<KeyCode>(first), 1, &m_per_code));
    }
    ~KeySymbols() { restore(); }
    KeySymbols(KeySymbols const&) = delete;
    KeySymbols& operator=(KeySymbols const&) = delete;

    // What the key types now, read from the server.
    std::vector<KeySym> of(KeyCode code) const
    {
        int per_code = 0;
        KeySym* symbols = XGetKeyboardMapping(m_display, code, 1, &per_code);
        std::vector<KeySym> list(symbols, symbols + per_code);
        XFree(symbols);
        return list;
    }

    // The keys type the symbols given (none: an empty list), in one request over the codes from the first key to
    // the last; keys between them keep theirs.
    void put(std::map<KeyCode, std::vector<KeySym>> const& keys)
    {
        KeyCode const first = keys.begin()->first;
        KeyCode const last = keys.rbegin()->first;
        std::vector<KeySym> symbols;
        for (int code = first; code <= last; ++code) {
            auto current = of(static_cast<KeyCode>(code));
            m_original.try_emplace(static_cast<KeyCode>(code), current);
            auto given = keys.find(static_cast<KeyCode>(code));
            auto list = given == keys.end() ? current : given->second;
            list.resize(static_cast<std::size_t>(m_per_code), NoSymbol);
            symbols.insert(symbols.end(), list.begin(), list.end());
        }
        XChangeKeyboardMapping(m_display, first, m_per_code, symbols.data(), last - first + 1);
        XSync(m_display, False);
    }

    // Every key changed types again what it typed first, one request per key.
    void restore()
    {
        auto const original = std::exchange(m_original, {});
        for (auto const& [code, symbols] : original)
            put({ { code, symbols } });
        m_original.clear();
    }

private:
    Display* m_display;
    int m_per_code { 0 };
    std::map<KeyCode, std::vector<KeySym>> m_original;
};

// A lock key put on a modifier by the keyboard map, before the service starts or while it runs.
struct LockOnModifier {
    std::string name;
    KeySym lock;
    int modifier;
    bool after_start;
};

void PrintTo(LockOnModifier const& lock, std::ostream* out)
{
    *out << lock.name;
}

class LockedShortcut : public ShortcutsBesideGtk, public ::testing::WithParamInterface<LockOnModifier> { };

TEST_P(LockedShortcut, fires_at_every_press_with_the_lock_on)
{
    auto const& lock = GetParam();
    ASSERT_NE(other.code(lock.lock), 0) << XKeysymToString(lock.lock) << " is not on the keyboard";
    ASSERT_NO_FATAL_FAILURE(other.put_on_modifier(lock.lock, lock.after_start ? -1 : lock.modifier));
    MapFollowed followed;
    Deliveries deliveries;
    X11ShortcutService service(deliveries.handler(), s_server->name());
    ASSERT_THAT(beside_main_loop([&] { return service.register_shortcut(kCtrlAltK); }), IsOk());
    if (lock.after_start) {
        ASSERT_NO_FATAL_FAILURE(other.put_on_modifier(lock.lock, lock.modifier));
        ASSERT_TRUE(beside_main_loop([&] { return followed.reached(1); })) << "the service did not follow the map";
    }
    other.tap(lock.lock);
    ASSERT_EQ(other.locked_modifiers(), 1u << lock.modifier) << XKeysymToString(lock.lock) << " did not lock its modifier";

    constexpr int kPresses = 5;
    bool delivered = beside_main_loop([&] {
        for (int i = 0; i < kPresses; ++i)
            other.chord({ XK_Control_L, XK_Alt_L, XK_k });
        return deliveries.reach(2 * kPresses);
    });
    EXPECT_TRUE(delivered);
    auto const list = deliveries.list();
    EXPECT_EQ(std::ranges::count(list, std::pair { kCtrlAltK, ShortcutState::Pressed }), kPresses);
}

INSTANTIATE_TEST_SUITE_P(Locks, LockedShortcut,
    ::testing::Values(LockOnModifier { "num_lock_put_on_mod2_after_start", XK_Num_Lock, Mod2MapIndex, true },
        LockOnModifier { "scroll_lock_on_mod3", XK_Scroll_Lock, Mod3MapIndex, false },
        LockOnModifier { "scroll_lock_put_on_mod3_after_start", XK_Scroll_Lock, Mod3MapIndex, true }),
    [](auto const& info) { return info.param.name; });

TEST_F(ShortcutsBesideGtk, a_shortcut_moves_with_its_key_symbol_to_another_key)
{
    auto const k_code = other.code(XK_k);
    auto const j_code = other.code(XK_j);
    KeySymbols keys(other.display());
    MapFollowed followed;
    Deliveries deliveries;
    X11ShortcutService service(deliveries.handler(), s_server->name());
    ASSERT_THAT(beside_main_loop([&] { return service.register_shortcut(kCtrlAltK); }), IsOk());
    keys.put({ { k_code, keys.of(j_code) }, { j_code, keys.of(k_code) } });
    ASSERT_TRUE(beside_main_loop([&] { return followed.reached(1); })) << "the service did not follow the map";

    bool delivered = beside_main_loop([&] {
        other.press_with_ctrl_alt(j_code);
        return deliveries.reach(2);
    });
    ASSERT_TRUE(delivered) << "the key now typing K does not fire";
    EXPECT_EQ(deliveries.list(), (Deliveries::List { { kCtrlAltK, ShortcutState::Pressed }, { kCtrlAltK, ShortcutState::Released } }));
    expect_free(s_server->name(), k_code, "left on the old key");
    EXPECT_EQ(followed.warnings(), std::vector<std::string> {});
}

// What a change of the keyboard map works with: the tools that make it, and the keys of K, J and L with what each
// typed when the server started.
struct MapTools {
    KeySymbols& symbols;
    std::string display_name;
    KeyCode k;
    KeyCode j;
    KeyCode l;
    std::vector<KeySym> k_symbols;
    std::vector<KeySym> j_symbols;
    std::vector<KeySym> l_symbols;
};

// Gives the keyboard another layout as a user does, through setxkbmap.
void set_layout(std::string const& display_name, std::string const& layout)
{
    shared::process::Command command({ "setxkbmap", "-display", display_name, "-layout", layout }, shared::process::ProcessGroup::Inherit,
        shared::process::StreamPolicy::keep_tail(4096), shared::process::StreamPolicy::keep_tail(4096));
    command.deadline = std::chrono::steady_clock::now() + 60s;
    auto output = shared::process::run(command);
    ASSERT_THAT(output, IsOk());
    ASSERT_TRUE(output->success()) << "setxkbmap -layout " << layout << ": " << output->stderr_bytes;
}

// One change of the keyboard map, as one tool run makes it, and how many warnings that Ctrl+Alt+K is not held and
// lines that it is held again the service has logged in all once it followed the change.
struct MapStep {
    std::function<void(MapTools&)> change;
    std::size_t unheld;
    std::size_t held_again;
};

// Changes that take Ctrl+Alt+K's key off the keyboard or onto a key another client holds, then bring it back.
struct AwayAndBack {
    std::string name;
    // Another client holds Ctrl+Alt with the key of J.
    bool holder_on_j;
    // Why the service says that the shortcut is not held.
    std::string reason;
    std::vector<MapStep> steps;
};

void PrintTo(AwayAndBack const& row, std::ostream* out)
{
    *out << row.name;
}

class KeyAwayAndBack : public ShortcutsBesideGtk, public ::testing::WithParamInterface<AwayAndBack> { };

TEST_P(KeyAwayAndBack, the_shortcut_stays_registered_and_fires_once_per_press_when_its_key_is_back)
{
    auto const& row = GetParam();
    KeySymbols symbols(other.display());
    MapTools map { symbols, s_server->name(), other.code(XK_k), other.code(XK_j), other.code(XK_l) };
    map.k_symbols = symbols.of(map.k);
    map.j_symbols = symbols.of(map.j);
    map.l_symbols = symbols.of(map.l);
    std::optional<Holder> holder;
    if (row.holder_on_j) {
        holder.emplace(s_server->name(), Holder::Kind::AllMasters);
        ASSERT_TRUE(holder->grab(map.j, ControlMask | Mod1Mask));
    }
    MapFollowed followed;
    HotkeyOnService hotkey(s_server->name());
    ASSERT_THAT(beside_main_loop([&] { return app::hotkey_overlay::register_voice_hotkey(hotkey.app, hotkey.state, true, "Ctrl+Alt+K"); }), IsOk());

    for (std::size_t i = 0; i < row.steps.size(); ++i) {
        auto const& step = row.steps[i];
        ASSERT_NO_FATAL_FAILURE(step.change(map));
        ASSERT_TRUE(beside_main_loop([&] { return followed.logged(step.unheld, step.held_again); }))
            << "step " << i << ": " << followed.warnings().size() << " warnings, " << followed.infos().size() << " info lines";
        auto status = app::hotkey_overlay::get_voice_hotkey_status(*hotkey.state);
        ASSERT_THAT(status, IsOk());
        EXPECT_EQ(status->registered_hotkey, "Ctrl+Alt+K") << "step " << i;
        if (i + 1 == row.steps.size())
            break;
        // Until the last step K is not on its own key, and nothing of ours is left there.
        expect_free(s_server->name(), map.k, "left on the key of K at step " + std::to_string(i));
        if (holder) {
            bool holder_pressed = beside_main_loop([&] {
                other.press_with_ctrl_alt(map.j);
                return kestrin::testing::eventually([&] { return holder->presses() >= 1; });
            });
            EXPECT_TRUE(holder_pressed) << "the holder lost its press";
        }
    }

    bool delivered = beside_main_loop([&] {
        other.press_with_ctrl_alt(map.k);
        return hotkey.deliveries.reach(2);
    });
    ASSERT_TRUE(delivered) << "the shortcut does not fire once its key is back";
    EXPECT_EQ(hotkey.deliveries.list(), (Deliveries::List { { kCtrlAltK, ShortcutState::Pressed }, { kCtrlAltK, ShortcutState::Released } }));
    EXPECT_EQ(hotkey.triggered.load(), 1);
    auto const& last = row.steps.back();
    EXPECT_EQ(followed.warnings(),
        std::vector<std::string>(last.unheld, kNotHeld + row.reason));
    EXPECT_EQ(followed.infos(), std::vector<std::string>(last.held_again, "[x11 shortcuts] Ctrl+Alt+K is held again"));
}

INSTANTIATE_TEST_SUITE_P(Changes, KeyAwayAndBack,
    ::testing::Values(
        AwayAndBack { "off_the_keyboard_in_one_request", false, "its key is not on the keyboard",
            {
                { [](MapTools& map) { map.symbols.put({ { map.k, {} } }); }, 1, 0 },
                { [](MapTools& map) { map.symbols.put({ { map.k, map.k_symbols } }); }, 1, 1 },
            } },
        // xmodmap trading the symbols of K and L, there and back: one request per key, each leaving K on no key.
        AwayAndBack { "off_the_keyboard_between_two_requests", false, "its key is not on the keyboard",
            {
                { [](MapTools& map) { map.symbols.put({ { map.k, map.l_symbols } }); }, 1, 0 },
                { [](MapTools& map) { map.symbols.put({ { map.l, map.k_symbols } }); }, 1, 1 },
                { [](MapTools& map) { map.symbols.put({ { map.l, map.l_symbols } }); }, 2, 1 },
                { [](MapTools& map) { map.symbols.put({ { map.k, map.k_symbols } }); }, 2, 2 },
            } },
        AwayAndBack { "onto_a_key_another_client_holds", true, "Ctrl+Alt+K is already grabbed by another X client",
            {
                { [](MapTools& map) { map.symbols.put({ { map.k, map.j_symbols }, { map.j, map.k_symbols } }); }, 1, 0 },
                { [](MapTools& map) { map.symbols.put({ { map.k, map.k_symbols }, { map.j, map.j_symbols } }); }, 1, 1 },
            } },
        AwayAndBack { "layout_ru_then_us", false, "its key is not on the keyboard",
            {
                { [](MapTools& map) { set_layout(map.display_name, "ru"); }, 1, 0 },
                { [](MapTools& map) { set_layout(map.display_name, "us"); }, 1, 1 },
            } }),
    [](auto const& info) { return info.param.name; });

// Another client holding Ctrl+Alt with the key of J when a change of the map puts K there.
struct LetGo {
    std::string name;
    Holder::Kind kind;
    // K leaves the keyboard before it comes onto J's key, so that it is not held when it gets there.
    bool off_the_keyboard_first;
    // Why the service says that the shortcut is not held.
    std::string reason;
    // The kind of grab the holder refuses, as RecordedGrabs::asked names it.
    std::string refused;
};

void PrintTo(LetGo const& row, std::ostream* out)
{
    *out << row.name;
}

class HolderLetsGo : public ShortcutsBesideGtk, public ::testing::WithParamInterface<LetGo> { };

TEST_P(HolderLetsGo, with_no_change_of_the_map_the_shortcut_is_held_again_and_fires_once)
{
    auto const& row = GetParam();
    KeySymbols symbols(other.display());
    auto const k = other.code(XK_k);
    auto const j = other.code(XK_j);
    auto const k_symbols = symbols.of(k);
    auto const j_symbols = symbols.of(j);
    Holder holder(s_server->name(), row.kind);
    ASSERT_TRUE(holder.grab(j, ControlMask | Mod1Mask));
    MapFollowed followed;
    HotkeyOnService hotkey(s_server->name());
    ASSERT_THAT(beside_main_loop([&] { return app::hotkey_overlay::register_voice_hotkey(hotkey.app, hotkey.state, true, "Ctrl+Alt+K"); }), IsOk());

    if (row.off_the_keyboard_first) {
        symbols.put({ { k, {} } });
        ASSERT_TRUE(beside_main_loop([&] { return followed.reached(1); })) << "the service did not follow the map";
        symbols.put({ { j, k_symbols } });
    } else {
        symbols.put({ { k, j_symbols }, { j, k_symbols } });
    }
    // Tries while the holder holds the key warn no more and ask for nothing but the kind of grab it refused, so that
    // the holder keeps its presses across them, held down (a slave keyboard's holder floats it off its master while
    // its grab is active) and tapped.
    ASSERT_TRUE(beside_main_loop([&] { return followed.tried_again(1); })) << "not tried again while refused";
    RecordedGrabs recorded(s_server->name(), j);
    ASSERT_TRUE(recorded.started()) << "the server records no requests";
    NoAutoRepeat no_repeat(other.display(), j);
    auto const down = std::vector<KeyCode> { other.code(XK_Control_L), other.code(XK_Alt_L), j };
    for (KeyCode key : down)
        other.send(key, true);
    bool const pressed = beside_main_loop([&] { return kestrin::testing::eventually([&] { return holder.presses() >= 1; }); });
    int const tries_until = followed.tries() + 2;
    beside_main_loop([&] { return kestrin::testing::eventually([&] { return followed.tries() >= tries_until || !followed.infos().empty(); }); });
    for (auto key = down.rbegin(); key != down.rend(); ++key)
        other.send(*key, false);
    ASSERT_TRUE(pressed) << "the holder's press held down did not reach it";
    ASSERT_EQ(followed.infos(), std::vector<std::string> {}) << "held again while the holder held its key down";
    ASSERT_GE(followed.tries(), tries_until) << "not tried again while the holder held its key down";
    int taps = 1;
    beside_main_loop([&] {
        for (int const until = followed.tries() + 2; followed.tries() < until && taps < kMostTaps; ++taps)
            other.press_with_ctrl_alt(j);
    });
    recorded.stop();
    EXPECT_EQ(recorded.asked(), std::set<std::string> { row.refused });
    EXPECT_TRUE(beside_main_loop([&] { return kestrin::testing::eventually([&] { return holder.presses() == taps; }); }))
        << "the holder has " << holder.presses() << " of " << taps << " presses";
    EXPECT_EQ(followed.warnings(), std::vector<std::string> { kNotHeld + row.reason });
    EXPECT_EQ(followed.infos(), std::vector<std::string> {}) << "held again while the holder holds the key";
    EXPECT_EQ(hotkey.deliveries.list(), Deliveries::List {});
    auto status = app::hotkey_overlay::get_voice_hotkey_status(*hotkey.state);
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(status->registered_hotkey, "Ctrl+Alt+K");
    EXPECT_FALSE(status->conflict);

    holder.release(j, ControlMask | Mod1Mask);
    // Tried again once a second: a deadline an interval of several seconds misses, with a margin for a loaded machine.
    ASSERT_TRUE(beside_main_loop([&] { return followed.logged(1, 1, 4s); })) << "not held again soon once the holder let go";
    bool delivered = beside_main_loop([&] {
        other.press_with_ctrl_alt(j);
        return hotkey.deliveries.reach(2);
    });
    ASSERT_TRUE(delivered) << "the shortcut does not fire once the holder let go";
    EXPECT_EQ(hotkey.deliveries.list(), (Deliveries::List { { kCtrlAltK, ShortcutState::Pressed }, { kCtrlAltK, ShortcutState::Released } }));
    EXPECT_EQ(hotkey.triggered.load(), 1);
    EXPECT_EQ(followed.warnings(), std::vector<std::string> { kNotHeld + row.reason });
    EXPECT_EQ(followed.infos(), std::vector<std::string> { "[x11 shortcuts] Ctrl+Alt+K is held again" });
}

INSTANTIATE_TEST_SUITE_P(Holders, HolderLetsGo,
    ::testing::Values(LetGo { "core", Holder::Kind::Core, false, "Ctrl+Alt+K is already grabbed by another X client", "core" },
        LetGo { "xinput2_all_masters", Holder::Kind::AllMasters, false, "Ctrl+Alt+K is already grabbed by another X client", "all masters" },
        LetGo { "xinput2_slave_keyboard_after_the_key_was_off_the_keyboard", Holder::Kind::SlaveKeyboard, true, "its key is not on the keyboard",
            "one device" }),
    [](auto const& info) { return info.param.name; });

struct RefusedAgain {
    std::string name;
    Holder::Kind kind;
    // The kind of grab the holder refuses, as RecordedGrabs::asked names it.
    std::string refused;
};

void PrintTo(RefusedAgain const& row, std::ostream* out)
{
    *out << row.name;
}

class RegistrationRefusedAgain : public ShortcutsBesideGtk, public ::testing::WithParamInterface<RefusedAgain> { };

// A registration whose every grab of ours is asked for again would hold some of them for an instant, and a press of
// the holder's in that instant would be ours or no one's.
TEST_P(RegistrationRefusedAgain, asks_for_nothing_but_what_the_holder_refused)
{
    auto const& row = GetParam();
    auto const k = other.code(XK_k);
    Holder holder(s_server->name(), row.kind);
    ASSERT_TRUE(holder.grab(k, ControlMask | Mod1Mask));
    Deliveries deliveries;
    X11ShortcutService service(deliveries.handler(), s_server->name());
    auto const taken = kestrin::testing::ErrorIs("shortcut_taken", ::testing::_);
    ASSERT_THAT(service.register_shortcut(kCtrlAltK), taken);
    ASSERT_THAT(service.unregister_all(), IsOk());

    RecordedGrabs recorded(s_server->name(), k);
    ASSERT_TRUE(recorded.started()) << "the server records no requests";
    for (int registration = 0; registration < 3; ++registration) {
        EXPECT_THAT(service.register_shortcut(kCtrlAltK), taken) << "registration " << registration;
        EXPECT_THAT(service.unregister_all(), IsOk());
    }
    recorded.stop();
    EXPECT_EQ(recorded.asked(), std::set<std::string> { row.refused });
}

INSTANTIATE_TEST_SUITE_P(Holders, RegistrationRefusedAgain,
    ::testing::Values(RefusedAgain { "core", Holder::Kind::Core, "core" }, RefusedAgain { "xinput2_all_masters", Holder::Kind::AllMasters, "all masters" },
        RefusedAgain { "xinput2_slave_keyboard", Holder::Kind::SlaveKeyboard, "one device" }),
    [](auto const& info) { return info.param.name; });

// The server's own slave keyboard beside the XTest one, and another client's grab of Ctrl+Alt+K for it alone.
class ServerKeyboardHolder {
public:
    explicit ServerKeyboardHolder(std::string const& display_name)
        : m_client(display_name)
    {
        Display* display = m_client.display();
        int major = 2;
        int minor = 2;
        if (!display || XIQueryVersion(display, &major, &minor) != Success)
            return;
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            if (devices[i].use == XISlaveKeyboard && !std::strstr(devices[i].name, "XTEST")) {
                m_device = devices[i].deviceid;
                m_master = devices[i].attachment;
            }
        }
        XIFreeDeviceInfo(devices);
    }
    ~ServerKeyboardHolder()
    {
        if (m_device == 0)
            return;
        XIUngrabDevice(m_client.display(), m_device, CurrentTime);
        let_go_of_the_key();
        attach();
        if (m_typed)
            XCloseDevice(m_client.display(), m_typed);
    }
    ServerKeyboardHolder(ServerKeyboardHolder const&) = delete;
    ServerKeyboardHolder& operator=(ServerKeyboardHolder const&) = delete;

    bool exists() const { return m_device != 0; }

    bool hold_the_key()
    {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] {};
        XISetMask(bits, XI_KeyPress);
        XIEventMask mask { m_device, sizeof bits, bits };
        Display* display = m_client.display();
        bool held = XIGrabKeycode(display, m_device, m_client.code(XK_k), DefaultRootWindow(display), GrabModeAsync, GrabModeAsync, False, &mask, 1, &m_modifiers) == 0;
        XSync(display, False);
        return held;
    }

    void let_go_of_the_key()
    {
        XIUngrabKeycode(m_client.display(), m_device, m_client.code(XK_k), DefaultRootWindow(m_client.display()), 1, &m_modifiers);
        XSync(m_client.display(), False);
    }

    // Types Ctrl+Alt+K on this keyboard, through XTest's device events.
    void press_ctrl_alt_k()
    {
        Display* display = m_client.display();
        if (!m_typed)
            m_typed = XOpenDevice(display, static_cast<XID>(m_device));
        std::vector<KeyCode> keys { m_client.code(XK_Control_L), m_client.code(XK_Alt_L), m_client.code(XK_k) };
        for (auto key : keys)
            XTestFakeDeviceKeyEvent(display, m_typed, key, True, nullptr, 0, CurrentTime);
        for (auto key = keys.rbegin(); key != keys.rend(); ++key)
            XTestFakeDeviceKeyEvent(display, m_typed, *key, False, nullptr, 0, CurrentTime);
        XSync(display, False);
    }

    void float_off() { change({ XIDetachSlave, m_device }); }
    void attach()
    {
        XIAttachSlaveInfo attach { XIAttachSlave, m_device, m_master };
        XIChangeHierarchy(m_client.display(), reinterpret_cast<XIAnyHierarchyChangeInfo*>(&attach), 1);
        XSync(m_client.display(), False);
    }

    // A grab of the whole keyboard, which floats it while it lasts.
    void grab()
    {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] {};
        XIEventMask mask { m_device, sizeof bits, bits };
        XIGrabDevice(m_client.display(), m_device, DefaultRootWindow(m_client.display()), CurrentTime, None, GrabModeAsync, GrabModeAsync, False, &mask);
        XSync(m_client.display(), False);
    }
    void ungrab()
    {
        XIUngrabDevice(m_client.display(), m_device, CurrentTime);
        XSync(m_client.display(), False);
    }

private:
    void change(XIDetachSlaveInfo detach)
    {
        XIChangeHierarchy(m_client.display(), reinterpret_cast<XIAnyHierarchyChangeInfo*>(&detach), 1);
        XSync(m_client.display(), False);
    }

    OtherClient m_client;
    int m_device { 0 };
    int m_master { 0 };
    XIGrabModifiers m_modifiers { ControlMask | Mod1Mask, 0 };
    XDevice* m_typed { nullptr };
};

struct FloatedHolder {
    std::string name;
    // What is done to the keyboard before the service starts, and once it runs.
    std::function<void(ServerKeyboardHolder&)> before;
    std::function<void(ServerKeyboardHolder&, X11ShortcutService&)> after;
    bool refused;
};

void PrintTo(FloatedHolder const& row, std::ostream* out)
{
    *out << row.name;
}

class HolderOnServerKeyboard : public ShortcutsBesideGtk, public ::testing::WithParamInterface<FloatedHolder> { };

// A keyboard floated off its master on purpose never types on the desktop, so a grab for it alone keeps nothing from
// the shortcut; one the server floats for another client's grab, or attached again, is the desktop's.
TEST_P(HolderOnServerKeyboard, refuses_the_shortcut_only_while_its_keyboard_types_on_the_desktop)
{
    auto const& row = GetParam();
    ServerKeyboardHolder holder(s_server->name());
    ASSERT_TRUE(holder.exists()) << "the server has no keyboard of its own beside XTest's";
    ASSERT_TRUE(holder.hold_the_key());
    if (row.before)
        row.before(holder);
    Deliveries deliveries;
    X11ShortcutService service(deliveries.handler(), s_server->name());
    // Once a registration is answered, the service reads the hierarchy's changes.
    ASSERT_THAT(service.register_shortcut({ { .ctrl = true, .alt = true }, Key::J }), IsOk());
    if (row.after)
        row.after(holder, service);
    if (row.refused)
        EXPECT_THAT(service.register_shortcut(kCtrlAltK), kestrin::testing::ErrorIs("shortcut_taken", ::testing::_));
    else
        EXPECT_THAT(service.register_shortcut(kCtrlAltK), IsOk());
}

std::vector<FloatedHolder> floated_holders()
{
    return {
        { "attached", {}, {}, true },
        { "floated_before_the_service_starts", &ServerKeyboardHolder::float_off, {}, false },
        { "floated_while_the_service_runs", {}, [](ServerKeyboardHolder& holder, X11ShortcutService&) { holder.float_off(); }, false },
        { "floated_and_attached_again", &ServerKeyboardHolder::float_off, [](ServerKeyboardHolder& holder, X11ShortcutService&) { holder.attach(); }, true },
        { "floated_attached_again_and_floated_by_another_grab", &ServerKeyboardHolder::float_off,
            [](ServerKeyboardHolder& holder, X11ShortcutService&) {
                holder.attach();
                holder.grab();
            },
            true },
        // Taken for floated on purpose at the start, and found attached by the trial of the next registration.
        { "floated_by_another_grab_when_the_service_starts_let_go_and_grabbed_again", &ServerKeyboardHolder::grab,
            [](ServerKeyboardHolder& holder, X11ShortcutService& service) {
                holder.ungrab();
                ASSERT_THAT(service.unregister_all(), IsOk());
                ASSERT_THAT(service.register_shortcut({ { .ctrl = true, .alt = true }, Key::J }), IsOk());
                holder.grab();
            },
            true },
    };
}

INSTANTIATE_TEST_SUITE_P(Floats, HolderOnServerKeyboard, ::testing::ValuesIn(floated_holders()), [](auto const& info) { return info.param.name; });

// A keyboard floated on purpose is left out of the trial, and types on the desktop again once attached: the shortcut is
// not held while another client holds its key there alone, and is taken again once that client lets go.
TEST_F(ShortcutsBesideGtk, a_keyboard_attached_again_where_another_client_holds_the_key_is_tried_at_once)
{
    ServerKeyboardHolder holder(s_server->name());
    ASSERT_TRUE(holder.exists()) << "the server has no keyboard of its own beside XTest's";
    ASSERT_TRUE(holder.hold_the_key());
    holder.float_off();
    MapFollowed logged;
    Deliveries deliveries;
    X11ShortcutService service(deliveries.handler(), s_server->name());
    ASSERT_THAT(service.register_shortcut(kCtrlAltK), IsOk());

    holder.attach();
    ASSERT_TRUE(logged.logged(1, 0)) << "the key held on the keyboard attached again was not found";
    EXPECT_THAT(logged.warnings(), ::testing::ElementsAre(::testing::HasSubstr("Ctrl+Alt+K is not held for now")));
    holder.let_go_of_the_key();
    ASSERT_TRUE(logged.logged(1, 1)) << "the key was not taken again once free";
    EXPECT_THAT(logged.infos(), ::testing::ElementsAre(::testing::HasSubstr("Ctrl+Alt+K is held again")));
    holder.press_ctrl_alt_k();
    EXPECT_TRUE(deliveries.reach(2)) << "a press on the keyboard attached again did not fire";
}

TEST_F(ShortcutsBesideGtk, a_held_shortcut_the_map_moves_takes_its_new_key_without_trying_the_slave_keyboards)
{
    KeySymbols symbols(other.display());
    auto const k = other.code(XK_k);
    auto const j = other.code(XK_j);
    // A grab for one slave keyboard, which only a trial finds.
    Holder holder(s_server->name(), Holder::Kind::SlaveKeyboard);
    ASSERT_TRUE(holder.grab(j, ControlMask | Mod1Mask));
    MapFollowed followed;
    X11ShortcutService service([](Shortcut const&, ShortcutState) {}, s_server->name());
    ASSERT_THAT(beside_main_loop([&] { return service.register_shortcut(kCtrlAltK); }), IsOk());

    symbols.put({ { k, symbols.of(j) }, { j, symbols.of(k) } });
    ASSERT_TRUE(beside_main_loop([&] { return followed.reached(1); })) << "the service did not follow the map";
    EXPECT_EQ(followed.warnings(), std::vector<std::string> {});
    // What that leaves: the holder takes that keyboard's presses.
    bool holder_pressed = beside_main_loop([&] {
        other.press_with_ctrl_alt(j);
        return kestrin::testing::eventually([&] { return holder.presses() >= 1; });
    });
    EXPECT_TRUE(holder_pressed) << "the holder lost its press";
}

TEST_F(ShortcutsBesideGtk, a_shortcut_unregistered_while_its_key_is_away_is_not_taken_when_the_key_comes_back)
{
    auto const k_code = other.code(XK_k);
    KeySymbols keys(other.display());
    MapFollowed followed;
    X11ShortcutService service([](Shortcut const&, ShortcutState) {}, s_server->name());
    ASSERT_THAT(beside_main_loop([&] { return service.register_shortcut(kCtrlAltK); }), IsOk());
    keys.put({ { k_code, {} } });
    ASSERT_TRUE(beside_main_loop([&] { return followed.reached(1); })) << "the service did not follow the map";
    ASSERT_THAT(beside_main_loop([&] { return service.unregister_all(); }), IsOk());

    keys.restore();
    ASSERT_TRUE(beside_main_loop([&] { return followed.reached(2); })) << "the service did not follow the map";
    expect_free(s_server->name(), k_code, "taken after unregistering");
}

TEST_F(ShortcutsBesideGtk, a_second_master_keyboard_neither_ends_nor_hides_the_press_of_the_first)
{
    SecondKeyboard second(s_server->name());
    ASSERT_TRUE(second.exists()) << "the server made no second master keyboard";
    Deliveries deliveries;
    X11ShortcutService service(deliveries.handler(), s_server->name());
    ASSERT_THAT(beside_main_loop([&] { return service.register_shortcut(kCtrlAltK); }), IsOk());
    auto& first = other;
    auto press = [](OtherClient& keyboard, bool down) {
        auto const order = down ? std::vector<KeySym> { XK_Control_L, XK_Alt_L, XK_k } : std::vector<KeySym> { XK_k, XK_Alt_L, XK_Control_L };
        for (KeySym keysym : order)
            keyboard.send(keyboard.code(keysym), down);
    };

    ASSERT_TRUE(beside_main_loop([&] {
        press(first, true);
        return deliveries.reach(1);
    }));
    // The next test finds the first keyboard's keys up, whatever happens here.
    bool first_down = true;
    std::shared_ptr<void> release_first(nullptr, [&](void*) {
        if (first_down)
            press(first, false);
    });
    bool second_tapped = beside_main_loop([&] {
        press(second.typist(), true);
        press(second.typist(), false);
        return deliveries.reach(3);
    });
    EXPECT_TRUE(second_tapped) << "the second keyboard's tap was not reported whole";
    bool first_released = beside_main_loop([&] {
        press(first, false);
        first_down = false;
        return deliveries.reach(4);
    });
    EXPECT_TRUE(first_released) << "the first keyboard's release was not reported";
    EXPECT_EQ(deliveries.list(),
        (Deliveries::List {
            { kCtrlAltK, ShortcutState::Pressed },
            { kCtrlAltK, ShortcutState::Pressed },
            { kCtrlAltK, ShortcutState::Released },
            { kCtrlAltK, ShortcutState::Released },
        }));
}

// A window of a client of the test's own that has the keyboard focus, as the program the user types in, counting the
// presses of one key that reach it.
class FocusedWindow {
public:
    FocusedWindow(std::string const& display_name, KeyCode key)
        : m_display(XOpenDisplay(display_name.c_str()))
        , m_key(key)
    {
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 10, 10, 0, 0, 0);
        XSelectInput(m_display, m_window, KeyPressMask);
        XMapWindow(m_display, m_window);
        XSync(m_display, False);
        XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
        XSync(m_display, False);
    }
    ~FocusedWindow()
    {
        if (!m_display)
            return;
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    FocusedWindow(FocusedWindow const&) = delete;
    FocusedWindow& operator=(FocusedWindow const&) = delete;

    bool exists() const { return m_window != 0; }

    int presses()
    {
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == KeyPress && event.xkey.keycode == m_key)
                ++m_presses;
        }
        return m_presses;
    }

private:
    Display* m_display;
    KeyCode m_key;
    Window m_window { 0 };
    int m_presses { 0 };
};

// The press comes in while the service waits for the answers to its give-back, after it read every event from before
// the call: the relay holds the give-back's first request until the server has taken the press.
TEST_F(ShortcutsBesideGtk, a_press_the_server_takes_while_unregistering_reaches_the_service_and_one_after_it_the_focused_window)
{
    OtherClient typist(s_server->name());
    FocusedWindow window(s_server->name(), typist.code(XK_k));
    ASSERT_TRUE(window.exists());
    RelayedDisplay relay(s_server->name());
    ASSERT_FALSE(relay.name().empty()) << "no display number was free for the relay";
    Deliveries deliveries;
    X11ShortcutService service(deliveries.handler(), relay.name());
    auto const ours = [&] { return static_cast<int>(std::ranges::count(deliveries.list(), std::pair { kCtrlAltK, ShortcutState::Pressed })); };

    constexpr int kCycles = 100;
    beside_main_loop([&] {
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            ASSERT_THAT(service.register_shortcut(kCtrlAltK), IsOk()) << "cycle " << cycle;
            relay.before_next(X_UngrabKey, [&] {
                for (KeySym keysym : { XK_Control_L, XK_Alt_L, XK_k })
                    typist.send(typist.code(keysym), true);
            });
            ASSERT_THAT(service.unregister_all(), IsOk()) << "cycle " << cycle;
            ASSERT_EQ(relay.actions_run(), cycle + 1) << "the give-back did not begin with a core ungrab";
            for (KeySym keysym : { XK_k, XK_Alt_L, XK_Control_L })
                typist.send(typist.code(keysym), false);
            typist.chord({ XK_Control_L, XK_Alt_L, XK_k });
        }
    });
    bool all_reached = beside_main_loop([&] { return kestrin::testing::eventually([&] { return ours() >= kCycles && window.presses() >= kCycles; }); });
    EXPECT_TRUE(all_reached) << ours() << " presses reached the service and " << window.presses() << " the window, of " << kCycles << " each";
    EXPECT_EQ(ours(), kCycles);
    EXPECT_EQ(window.presses(), kCycles);
}

// A call the program makes while the shortcut is down.
struct CallAfterPress {
    std::string name;
    std::function<ErrorOr<void>(HotkeyOnService&)> call;
    bool unregisters;
};

void PrintTo(CallAfterPress const& call, std::ostream* out)
{
    *out << call.name;
}

class PressBeforeCall : public ShortcutsBesideGtk, public ::testing::WithParamInterface<CallAfterPress> { };

TEST_P(PressBeforeCall, is_reported_once_and_a_press_after_it_is_not)
{
    auto const& call = GetParam();
    HotkeyOnService hotkey(s_server->name());
    auto const presses = [&] { return std::ranges::count(hotkey.deliveries.list(), std::pair { kCtrlAltK, ShortcutState::Pressed }); };
    constexpr int kRounds = 50;
    bool all_reported = beside_main_loop([&] {
        for (int round = 0; round < kRounds; ++round) {
            auto status = app::hotkey_overlay::register_voice_hotkey(hotkey.app, hotkey.state, true, "Ctrl+Alt+K");
            if (!status || status->conflict)
                return false;
            // The server has taken the press before the call is made.
            for (KeySym keysym : { XK_Control_L, XK_Alt_L, XK_k })
                other.send(other.code(keysym), true);
            EXPECT_THAT(call.call(hotkey), IsOk()) << "round " << round;
            for (KeySym keysym : { XK_k, XK_Alt_L, XK_Control_L })
                other.send(other.code(keysym), false);
            if (!kestrin::testing::eventually([&] { return presses() >= round + 1; }))
                return false;
            // A press after an unregistering is not ours; the next registration's round trip would bring in an event
            // of it before the count below.
            if (call.unregisters)
                other.chord({ XK_Control_L, XK_Alt_L, XK_k });
        }
        return true;
    });
    ASSERT_TRUE(all_reported) << presses() << " of " << kRounds << " presses reported";
    ASSERT_THAT(beside_main_loop([&] { return app::hotkey_overlay::register_voice_hotkey(hotkey.app, hotkey.state, false, ""); }), IsOk());
    EXPECT_EQ(presses(), kRounds);
    EXPECT_TRUE(kestrin::testing::eventually([&] { return hotkey.triggered.load() == kRounds; })) << hotkey.triggered.load() << " fired";
}

INSTANTIATE_TEST_SUITE_P(Calls, PressBeforeCall,
    ::testing::Values(CallAfterPress { "unregister_all", [](HotkeyOnService& hotkey) { return hotkey.app.shortcuts->unregister_all(); }, true },
        CallAfterPress { "a_registration_again",
            [](HotkeyOnService& hotkey) -> ErrorOr<void> {
                TRY(app::hotkey_overlay::register_voice_hotkey(hotkey.app, hotkey.state, true, "Ctrl+Alt+K"));
                return {};
            },
            false }),
    [](auto const& info) { return info.param.name; });

}
}
