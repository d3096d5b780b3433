#include "platform/x11/x11_shortcut_service.h"

#include "platform/x11/x11_connection.h"

#include <X11/keysym.h>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrin::platform::x11 {

namespace {

// The modifier bit that the key typing `keysym` sets, or `fallback` when no key of the keyboard does.
unsigned modifier_mask_of(Display* display, KeySym keysym, unsigned fallback)
{
    KeyCode code = XKeysymToKeycode(display, keysym);
    XModifierKeymap* map = code ? XGetModifierMapping(display) : nullptr;
    if (!map)
        return fallback;
    unsigned mask = 0;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int slot = 0; slot < map->max_keypermod; ++slot) {
            if (map->modifiermap[modifier * map->max_keypermod + slot] == code)
                mask = 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return mask ? mask : fallback;
}

}

struct X11ShortcutService::Impl {
    struct Grab {
        Shortcut shortcut;
        KeyCode code;
        unsigned mask;
    };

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
    std::vector<Grab> grabs;
    unsigned alt_mask { Mod1Mask };
    unsigned super_mask { Mod4Mask };
    std::vector<unsigned> lock_variants;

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

    unsigned modifier_mask(Modifiers modifiers) const
    {
        return (modifiers.ctrl ? ControlMask : 0) | (modifiers.alt ? alt_mask : 0) | (modifiers.shift ? ShiftMask : 0)
            | (modifiers.super ? super_mask : 0);
    }

    // Sends one request per lock variant of the grab, then waits for the server's answers: the first X error
    // code, 0 when every one was done. Each answer is taken, so none is left behind in XCB.
    template<typename Request>
    std::uint8_t each_variant(Grab const& grab, Request request) const
    {
        xcb_connection_t* xcb = connection->xcb();
        std::vector<xcb_void_cookie_t> cookies;
        for (unsigned lock : lock_variants)
            cookies.push_back(request(xcb, static_cast<std::uint16_t>(grab.mask | lock)));
        std::uint8_t first_error = 0;
        for (auto cookie : cookies) {
            auto error = error_of(xcb, cookie);
            if (first_error == 0)
                first_error = error;
        }
        return first_error;
    }

    std::uint8_t ungrab(Grab const& grab) const
    {
        xcb_window_t root = DefaultRootWindow(connection->display());
        return each_variant(grab, [&](xcb_connection_t* xcb, std::uint16_t modifiers) {
            return xcb_ungrab_key_checked(xcb, grab.code, root, modifiers);
        });
    }

    ErrorOr<void> grab(Shortcut const& shortcut)
    {
        if (connection->lost())
            return connection->lost_error();
        for (auto const& existing : grabs) {
            if (existing.shortcut == shortcut)
                return {};
        }
        Display* display = connection->display();
        KeyCode code = XKeysymToKeycode(display, keysym_for(shortcut.key));
        if (code == 0)
            return Error::with_code("shortcut_unsupported", fmt::format("the key of {} is not on this keyboard", shortcut.text()));
        Grab grab { shortcut, code, modifier_mask(shortcut.modifiers) };
        xcb_window_t root = DefaultRootWindow(display);
        auto error = each_variant(grab, [&](xcb_connection_t* xcb, std::uint16_t modifiers) {
            return xcb_grab_key_checked(xcb, 0, root, modifiers, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        });
        if (connection->lost())
            return connection->lost_error();
        if (error == 0) {
            grabs.push_back(grab);
            return {};
        }
        // Some lock variants may have been granted before one was refused; none is kept.
        ungrab(grab);
        if (error == XCB_ACCESS)
            return Error::with_code("shortcut_taken", fmt::format("{} is already grabbed by another X client", shortcut.text()));
        return Error::with_code("x11_error", fmt::format("grabbing {} failed with X error {}", shortcut.text(), error));
    }

    ErrorOr<void> ungrab_all()
    {
        if (connection->lost())
            return connection->lost_error();
        std::optional<Error> failure;
        for (auto const& grab : grabs) {
            auto error = ungrab(grab);
            if (error != 0 && !failure)
                failure = Error::with_code("x11_error", fmt::format("releasing {} failed with X error {}", grab.shortcut.text(), error));
        }
        grabs.clear();
        if (connection->lost())
            return connection->lost_error();
        if (failure)
            return *failure;
        return {};
    }

    void dispatch(XEvent const& event)
    {
        if (event.type != KeyPress && event.type != KeyRelease)
            return;
        unsigned state = event.xkey.state & (ControlMask | ShiftMask | alt_mask | super_mask);
        for (auto const& grab : grabs) {
            if (grab.code != event.xkey.keycode || grab.mask != state)
                continue;
            std::lock_guard lock(mutex);
            deliveries.emplace_back(grab.shortcut, event.type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released);
            delivery_changed.notify_one();
            return;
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
        while (true) {
            std::deque<std::function<void()>> ready;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                ready.swap(tasks);
                stop = stopping;
            }
            for (auto& task : ready)
                task();
            if (stop)
                return;
            while (!connection->lost() && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                dispatch(event);
            }
            pollfd descriptors[2] {
                { wake_fd, POLLIN, 0 },
                { connection->lost() ? -1 : ConnectionNumber(display), POLLIN, 0 },
            };
            if (poll(descriptors, 2, -1) < 0)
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
    Display* display = connection->display();
    m_impl->alt_mask = modifier_mask_of(display, XK_Alt_L, Mod1Mask);
    m_impl->super_mask = modifier_mask_of(display, XK_Super_L, Mod4Mask);
    unsigned num_lock = modifier_mask_of(display, XK_Num_Lock, 0);
    m_impl->lock_variants = { 0, LockMask };
    if (num_lock)
        m_impl->lock_variants.insert(m_impl->lock_variants.end(), { num_lock, num_lock | LockMask });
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
