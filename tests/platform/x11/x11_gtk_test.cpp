#include "platform/x11/x11_shortcut_service.h"

#include "private_server.h"
#include "support/test_support.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// The shortcut service in a process where GTK runs on the same display, as in the program: GTK swaps Xlib's
// process-wide error handler in and out around its own requests all the time, and while its handler is in
// place it drops the errors of every connection it did not open.

namespace kestrin::platform::x11 {
namespace {

using namespace std::chrono_literals;
using kestrin::testing::IsOk;

constexpr int kRegistrations = 200;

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

    // Presses the keys in order and releases them in reverse, as a keyboard would.
    void chord(std::vector<KeySym> const& keysyms)
    {
        for (auto keysym : keysyms)
            XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, keysym), True, CurrentTime);
        for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
            XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, *it), False, CurrentTime);
        XSync(m_display, False);
    }

private:
    Display* m_display;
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
        // Watchdog: a registration that never answers ends the whole run.
        alarm(90);
        s_server = new PrivateServer;
        if (s_server->name().empty())
            return;
        setenv("DISPLAY", s_server->name().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        s_gtk = gtk_init_check(nullptr, nullptr);
    }

    static void TearDownTestSuite()
    {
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
        ASSERT_FALSE(s_server->name().empty()) << "Xvfb did not start";
        ASSERT_TRUE(s_gtk) << "GTK did not start on " << s_server->name();
        ASSERT_NE(other.display(), nullptr);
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

}
}
