#include "platform/x11/x11_shortcut_service.h"

#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_key_grabs.h"
#include "shared/log.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <xcb/xinput.h>

namespace kestrin::platform::x11 {

namespace {

constexpr std::string_view kLogComponent = "x11 shortcuts";

// How often a shortcut that another client keeps us from holding is tried again: X says nothing when a grab ends.
constexpr std::chrono::seconds kRetryInterval { 1 };

// The lock keys whose state must not matter, looked up wherever the map puts them. With Lock itself they are at
// most four bits, so a grab has at most 16 variants.
constexpr KeySym kLockKeys[] = { XK_Caps_Lock, XK_Num_Lock, XK_Scroll_Lock };

// What the service needs of the keyboard map: the bits of Alt and Super, and every combination of lock bits.
struct Layout {
    KeyboardMap map;
    std::uint16_t alt_mask { Mod1Mask };
    std::uint16_t super_mask { Mod4Mask };
    std::vector<std::uint16_t> lock_variants { 0, LockMask };

    static Layout read(xcb_connection_t* xcb)
    {
        Layout layout;
        layout.map = KeyboardMap::read(xcb);
        if (auto alt = layout.map.modifier_of(XK_Alt_L))
            layout.alt_mask = alt;
        if (auto super = layout.map.modifier_of(XK_Super_L))
            layout.super_mask = super;
        std::uint16_t locks = LockMask;
        for (KeySym keysym : kLockKeys)
            locks |= layout.map.modifier_of(keysym);
        // A lock that shares its bit with a modifier of shortcuts cannot be told from that modifier.
        locks &= static_cast<std::uint16_t>(~layout.chord_mask());
        layout.lock_variants.clear();
        // Every subset of the lock bits, counted down through them.
        for (std::uint16_t subset = locks;; subset = static_cast<std::uint16_t>((subset - 1) & locks)) {
            layout.lock_variants.push_back(subset);
            if (subset == 0)
                break;
        }
        return layout;
    }

    std::uint16_t chord_mask() const { return ControlMask | ShiftMask | alt_mask | super_mask; }

    std::uint16_t mask_of(Modifiers modifiers) const
    {
        return static_cast<std::uint16_t>((modifiers.ctrl ? ControlMask : 0) | (modifiers.alt ? alt_mask : 0)
            | (modifiers.shift ? ShiftMask : 0) | (modifiers.super ? super_mask : 0));
    }

    bool operator==(Layout const&) const = default;
};

// A shortcut from its registration to its unregistering, whether the server holds it for us now or not.
struct Registration {
    Shortcut shortcut;
    // Nullopt while it cannot be held: its key is off the keyboard, or another client holds the key there.
    std::optional<Grab> grab;
    // Not held though its key is on the keyboard, so the grab was refused, mostly for another client's: tried again
    // at kRetryInterval until it is held.
    bool refused { false };
    // What refused it last, asked for first when it is tried again.
    std::optional<Refused> refusal;
    // The warning that it is not held was logged, and the line saying it is held again is still to come.
    bool reported_unheld { false };
};

// The keyboard of core key events, which do not say which one it was; XInput 2 device ids start at 2.
constexpr std::uint16_t kCoreKeyboard = 0;

}

struct X11ShortcutService::Impl {
    ShortcutHandler handler;
    std::optional<Connection> connection;
    std::optional<Error> unavailable;
    int wake_fd { -1 };
    std::thread thread;

    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool stopping { false };

    // Presses are handed to the handler on a thread of their own: a handler that waits for a lock held by a
    // command in the middle of registering must not stop the event thread that the command waits for.
    std::thread delivery_thread;
    std::condition_variable delivery_changed;
    std::deque<std::pair<Shortcut, ShortcutState>> deliveries;

    // Touched only on the event thread once it runs.
    std::vector<Registration> registrations;
    Layout layout;
    // 0 when the server has no XInput 2: then no client can hold a key by it either.
    int xi_opcode { 0 };
    std::optional<KeyGrabs> grabs;
    int xkb_event_base { -1 };
    bool map_changed { false };
    // The slave keyboards attached to a master since the held shortcuts were last tried on them.
    std::vector<std::uint16_t> attached;
    std::chrono::steady_clock::time_point next_retry;
    // The keys whose press was reported and whose release is still to come, by keyboard and key code, with the
    // shortcut they fired. Each master keyboard has keys of its own; core events name none (kCoreKeyboard).
    std::map<std::pair<std::uint16_t, std::uint8_t>, Shortcut> down;
    // What refused the last registration, whatever was unregistered since: the same one asked for again while the
    // holder still holds its key asks first for just that, so that it grants nothing of ours for an instant.
    std::optional<Refused> refused_registration;

    ErrorOr<void> run(std::function<ErrorOr<void>()> body)
    {
        if (unavailable)
            return *unavailable;
        std::packaged_task<ErrorOr<void>()> task(std::move(body));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex);
            tasks.emplace_back([shared = std::make_shared<decltype(task)>(std::move(task))] { (*shared)(); });
        }
        wake();
        return result.get();
    }

    void wake() const
    {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(wake_fd, &one, sizeof one);
    }

    void start_extensions()
    {
        Display* display = connection->display();
        int event = 0;
        int error = 0;
        int major = XkbMajorVersion;
        int minor = XkbMinorVersion;
        int opcode = 0;
        if (XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) {
            xkb_event_base = event;
            // A held key then repeats as presses alone, without the release X sends before each repeat.
            Bool detectable = False;
            XkbSetDetectableAutoRepeat(display, True, &detectable);
            if (!detectable)
                shared::log::warning(kLogComponent, "the X server cannot tell auto-repeat apart: a held shortcut fires again");
            XkbSelectEvents(display, XkbUseCoreKbd, XkbMapNotifyMask | XkbNewKeyboardNotifyMask, XkbMapNotifyMask | XkbNewKeyboardNotifyMask);
        }
        int xi_major = 2;
        int xi_minor = 0;
        if (XQueryExtension(display, "XInputExtension", &opcode, &event, &error) && XIQueryVersion(display, &xi_major, &xi_minor) == Success)
            xi_opcode = opcode;
        grabs.emplace(*connection, xi_opcode != 0);
        if (xi_opcode != 0) {
            // Selected before the devices are read, so that no change falls between the two.
            struct {
                xcb_input_event_mask_t header;
                std::uint32_t bits;
            } mask { { XCB_INPUT_DEVICE_ALL, 1 }, XCB_INPUT_XI_EVENT_MASK_HIERARCHY };
            xcb_connection_t* xcb = connection->xcb();
            error_of(xcb, xcb_input_xi_select_events_checked(xcb, DefaultRootWindow(display), 1, &mask.header));
            grabs->read_floating();
        }
        layout = Layout::read(connection->xcb());
    }

    // The grab of `shortcut` under the current layout; nullopt when its key is not on the keyboard.
    std::optional<Grab> grab_of(Shortcut const& shortcut) const
    {
        auto code = layout.map.code_of(keysym_for(shortcut.key));
        if (code == 0)
            return std::nullopt;
        return Grab { shortcut, code, layout.mask_of(shortcut.modifiers), layout.lock_variants };
    }

    ErrorOr<void> grab(Shortcut const& shortcut)
    {
        if (connection->lost())
            return connection->lost_error();
        for (auto& existing : registrations) {
            if (existing.shortcut == shortcut) {
                follow(existing);
                return {};
            }
        }
        auto grab = grab_of(shortcut);
        if (!grab)
            return Error::with_code("shortcut_unsupported", fmt::format("the key of {} is not on this keyboard", shortcut.text()));
        TRY(grabs->take(*grab, SlaveTrial::Yes, refused_registration));
        registrations.push_back({ shortcut, std::move(grab) });
        return {};
    }

    ErrorOr<void> ungrab_all()
    {
        if (connection->lost())
            return connection->lost_error();
        std::optional<Error> failure;
        for (auto& registration : registrations) {
            if (!registration.grab)
                continue;
            auto error = let_go(registration);
            if (error != 0 && !failure)
                failure = Error::with_code("x11_error", fmt::format("releasing {} failed with X error {}", registration.shortcut.text(), error));
        }
        registrations.clear();
        if (connection->lost())
            return connection->lost_error();
        if (failure)
            return *failure;
        return {};
    }

    // Gives back a held registration's grabs; the first X error code, 0 when there was none. A press our grab took
    // before the server took the give-back is reported: every event the server sent before it answered has come in
    // once the answers are read, and is dispatched while the registration still matches it.
    std::uint8_t let_go(Registration& registration)
    {
        auto error = grabs->release(*registration.grab);
        dispatch_pending();
        registration.grab.reset();
        return error;
    }

    // Gives the registration the grab the current layout asks for. One that cannot be held now is logged once, and
    // once more when it is held again.
    void follow(Registration& registration)
    {
        auto wanted = grab_of(registration.shortcut);
        if (registration.grab && registration.grab == wanted)
            return;
        auto const trial = registration.grab ? SlaveTrial::No : SlaveTrial::Yes;
        if (registration.grab)
            let_go(registration);
        registration.refused = false;
        if (!wanted) {
            report_unheld(registration, "its key is not on the keyboard");
            return;
        }
        if (auto taken = grabs->take(*wanted, trial, registration.refusal); !taken) {
            refuse(registration, taken.error());
            return;
        }
        registration.grab = std::move(wanted);
        if (std::exchange(registration.reported_unheld, false))
            shared::log::info(kLogComponent, fmt::format("{} is held again", registration.shortcut.text()));
    }

    // Marks a registration not held by `error` to be tried again at kRetryInterval.
    void refuse(Registration& registration, Error const& error)
    {
        registration.refused = true;
        next_retry = std::chrono::steady_clock::now() + kRetryInterval;
        report_unheld(registration, error.message);
    }

    // Tries every held shortcut on the slave keyboards just attached: one floated on purpose was left out of its trial,
    // and another client may hold its key for that keyboard alone, which then takes the keyboard's presses. A shortcut
    // refused there is given back and tried again until that client lets go, as one refused at its registration.
    void try_attached()
    {
        auto const devices = std::exchange(attached, {});
        for (auto& registration : registrations) {
            if (!registration.grab)
                continue;
            if (auto tried = grabs->try_keyboards(*registration.grab, devices, registration.refusal); !tried) {
                let_go(registration);
                refuse(registration, tried.error());
            }
        }
    }

    static void report_unheld(Registration& registration, std::string_view reason)
    {
        if (std::exchange(registration.reported_unheld, true))
            return;
        shared::log::warning(kLogComponent, fmt::format("{} is not held for now and is tried again until it is: {}", registration.shortcut.text(), reason));
    }

    // Reads the map again: every grab whose key code, modifier bits or lock variants changed with it is moved, and
    // every shortcut not held is tried again, as its key may be back or another client's grab gone.
    void follow_map()
    {
        auto next = Layout::read(connection->xcb());
        if (connection->lost())
            return;
        bool all_held = std::ranges::all_of(registrations, [](Registration const& registration) { return registration.grab.has_value(); });
        if (next == layout && all_held)
            return;
        layout = std::move(next);
        for (auto& registration : registrations)
            follow(registration);
        shared::log::debug(kLogComponent, fmt::format("the keyboard map changed; {} shortcuts are held", held_count()));
    }

    bool any_refused() const { return std::ranges::any_of(registrations, &Registration::refused); }

    // Tries again every shortcut refused, as another client may have let go of its key.
    void retry_refused()
    {
        for (auto& registration : registrations) {
            if (registration.refused)
                follow(registration);
        }
        shared::log::debug(kLogComponent, fmt::format("tried again; {} shortcuts are held", held_count()));
    }

    std::string held_count() const
    {
        auto held = std::ranges::count_if(registrations, [](Registration const& registration) { return registration.grab.has_value(); });
        return fmt::format("{} of {}", held, registrations.size());
    }

    void queue(Shortcut const& shortcut, ShortcutState state)
    {
        std::lock_guard lock(mutex);
        deliveries.emplace_back(shortcut, state);
        delivery_changed.notify_one();
    }

    // A press is reported once, when the key goes down, and its release when that key comes up on the same keyboard,
    // whatever the modifiers did meanwhile.
    void on_key(std::uint16_t keyboard, std::uint8_t code, unsigned state, bool press, bool repeat)
    {
        auto const key = std::pair { keyboard, code };
        if (!press) {
            auto pressed = down.find(key);
            if (pressed == down.end())
                return;
            queue(pressed->second, ShortcutState::Released);
            down.erase(pressed);
            return;
        }
        if (repeat || down.contains(key))
            return;
        auto held = static_cast<std::uint16_t>(state & layout.chord_mask());
        for (auto const& registration : registrations) {
            auto const& grab = registration.grab;
            if (!grab || grab->code != code || grab->mask != held)
                continue;
            down.emplace(key, registration.shortcut);
            queue(registration.shortcut, ShortcutState::Pressed);
            return;
        }
    }

    void dispatch(XEvent& event)
    {
        Display* display = connection->display();
        if (event.type == KeyPress || event.type == KeyRelease) {
            on_key(kCoreKeyboard, static_cast<std::uint8_t>(event.xkey.keycode), event.xkey.state, event.type == KeyPress, false);
            return;
        }
        if (event.type == MappingNotify) {
            map_changed = map_changed || event.xmapping.request != MappingPointer;
            return;
        }
        if (xkb_event_base >= 0 && event.type == xkb_event_base) {
            int kind = reinterpret_cast<XkbEvent const&>(event).any.xkb_type;
            map_changed = map_changed || kind == XkbMapNotify || kind == XkbNewKeyboardNotify;
            return;
        }
        XGenericEventCookie* cookie = &event.xcookie;
        if (xi_opcode == 0 || cookie->type != GenericEvent || cookie->extension != xi_opcode || !XGetEventData(display, cookie))
            return;
        if (cookie->evtype == XI_HierarchyChanged)
            std::ranges::copy(grabs->follow(*static_cast<XIHierarchyEvent const*>(cookie->data)), std::back_inserter(attached));
        if (cookie->evtype == XI_KeyPress || cookie->evtype == XI_KeyRelease) {
            auto const* key = static_cast<XIDeviceEvent const*>(cookie->data);
            // An event of a master names the slave it came from as its source. One of a slave keyboard itself is the
            // press that made a trial grab active, replayed at once (see take).
            if (key->deviceid != key->sourceid)
                on_key(static_cast<std::uint16_t>(key->deviceid), static_cast<std::uint8_t>(key->detail),
                    static_cast<unsigned>(key->mods.effective), cookie->evtype == XI_KeyPress, (key->flags & XIKeyRepeat) != 0);
        }
        XFreeEventData(display, cookie);
    }

    void dispatch_pending()
    {
        Display* display = connection->display();
        while (!connection->lost() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            dispatch(event);
        }
    }

    void deliver()
    {
        std::unique_lock lock(mutex);
        while (true) {
            delivery_changed.wait(lock, [&] { return stopping || !deliveries.empty(); });
            if (stopping)
                return;
            auto [shortcut, state] = deliveries.front();
            deliveries.pop_front();
            lock.unlock();
            handler(shortcut, state);
            lock.lock();
        }
    }

    void loop()
    {
        Display* display = connection->display();
        start_extensions();
        while (true) {
            std::deque<std::function<void()>> ready;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                ready.swap(tasks);
                stop = stopping;
            }
            // A press our grab took before a call was asked for is reported even if the call ends the grab: every
            // event the server sent before the call's requests reach it is read and dispatched first.
            if (!ready.empty() && !connection->lost()) {
                XSync(display, False);
                dispatch_pending();
            }
            for (auto& task : ready)
                task();
            if (stop)
                return;
            dispatch_pending();
            if (map_changed && !connection->lost()) {
                map_changed = false;
                follow_map();
                // Its round trips may have queued events that no poll would report.
                continue;
            }
            if (!attached.empty() && !connection->lost()) {
                try_attached();
                continue;
            }
            // No time-out at all while every shortcut is held or none is registered.
            int timeout = -1;
            if (any_refused() && !connection->lost()) {
                auto const now = std::chrono::steady_clock::now();
                if (now >= next_retry) {
                    retry_refused();
                    continue;
                }
                timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_retry - now).count());
            }
            pollfd descriptors[2] {
                { wake_fd, POLLIN, 0 },
                { connection->lost() ? -1 : ConnectionNumber(display), POLLIN, 0 },
            };
            if (poll(descriptors, 2, timeout) < 0)
                continue;
            if (descriptors[0].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto read_bytes = read(wake_fd, &count, sizeof count);
            }
        }
    }
};

X11ShortcutService::X11ShortcutService(ShortcutHandler handler, std::optional<std::string> display_name)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->handler = std::move(handler);
    auto connection = Connection::open(display_name, "global shortcuts are unavailable");
    if (!connection) {
        m_impl->unavailable = connection.error();
        return;
    }
    m_impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_impl->wake_fd < 0) {
        m_impl->unavailable = Error::with_code("x11_unavailable", fmt::format("cannot create the shortcut event thread's wake-up: {}", std::strerror(errno)));
        return;
    }
    m_impl->connection.emplace(std::move(*connection));
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->loop(); });
    m_impl->delivery_thread = std::thread([impl = m_impl.get()] { impl->deliver(); });
}

X11ShortcutService::~X11ShortcutService()
{
    if (!m_impl->thread.joinable())
        return;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->wake();
    m_impl->delivery_changed.notify_all();
    m_impl->thread.join();
    m_impl->delivery_thread.join();
    close(m_impl->wake_fd);
}

ErrorOr<void> X11ShortcutService::register_shortcut(Shortcut const& shortcut)
{
    return m_impl->run([this, shortcut] { return m_impl->grab(shortcut); });
}

ErrorOr<void> X11ShortcutService::unregister_all()
{
    return m_impl->run([this] { return m_impl->ungrab_all(); });
}

}
