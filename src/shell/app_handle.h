#pragma once
// The application handle: what command bodies, run-event handlers and background tasks see of the web-view shell.
// It emits events to the page, hears the page's events, reaches windows, asks for the exit, marshals work onto
// the main thread, gives the application's directories and async runtime, and keeps the managed states.
//
// The handle lives as long as the program (the GTK back end never destroys it; FakeApp outlives what a test
// starts), so bodies and tasks hold it by reference. Back ends implement the pure virtual functions; the state
// registry and the page-event listeners are kept here, without any toolkit.

#include "shared/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace kestrin::shared::async {
class Runtime;
}

namespace kestrin::shell {

using ListenerId = std::uint64_t;

// One event sent by the page to the back end; `payload` is the event's JSON text ("null" when it sent none).
struct PageEvent {
    std::string name;
    std::string payload;
    ListenerId listener;
};

// A window of the application, known by its label. Calls may come from any thread; back ends marshal them.
class Window {
public:
    virtual ~Window() = default;
    virtual std::string const& label() const = 0;
    virtual ErrorOr<void> show() = 0;
    virtual ErrorOr<void> set_focus() = 0;
    virtual ErrorOr<bool> is_visible() = 0;
};

class AppHandle {
public:
    AppHandle() = default;
    virtual ~AppHandle() = default;
    AppHandle(AppHandle const&) = delete;
    AppHandle& operator=(AppHandle const&) = delete;

    // Sends `event` with the payload to every window; callable from any thread.
    void emit(std::string_view event, nlohmann::json const& payload);
    void emit(std::string_view event, nlohmann::ordered_json const& payload);
    // An event without payload (the page receives null).
    void emit(std::string_view event);

    // Calls `handler` on the main thread for each page event named `event`, until unlisten(id).
    ListenerId listen(std::string event, std::function<void(PageEvent const&)> handler);
    // Unknown or already removed ids are ignored.
    void unlisten(ListenerId);

    // Asks the event loop to exit with `code`; the run-event handler sees the request first.
    virtual void request_exit(int code) = 0;
    // The window labelled `label`, or null when there is none.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    // Runs `job` on the main (event-loop) thread, later or at once; callable from any thread.
    virtual void run_on_main(std::function<void()> job) = 0;

    // Fail when the directory cannot be determined (no HOME, no installed resources).
    virtual ErrorOr<std::filesystem::path> app_data_dir() const = 0;
    virtual ErrorOr<std::filesystem::path> app_log_dir() const = 0;
    virtual ErrorOr<std::filesystem::path> resource_dir() const = 0;

    // The async runtime that runs the commands answered as tasks.
    virtual shared::async::Runtime& runtime() = 0;

    // Registers a state; the first registration of a type wins and later ones return false.
    template<typename T>
    bool manage(std::shared_ptr<T> state)
    {
        return manage_erased(typeid(T), std::move(state));
    }
    template<typename T>
    bool manage()
    {
        return manage<T>(std::make_shared<T>());
    }
    // The registered state of type T, or null.
    template<typename T>
    std::shared_ptr<T> try_state() const
    {
        return std::static_pointer_cast<T>(find_erased(typeid(T)));
    }
    // The registered state of type T, or an error with the code "state_not_managed" naming the type.
    template<typename T>
    ErrorOr<std::shared_ptr<T>> state() const
    {
        if (auto found = try_state<T>())
            return found;
        return state_not_managed(typeid(T));
    }

    // For back ends and fakes: hands one page event to the listeners of its name, on the calling (main) thread.
    void deliver_page_event(std::string_view event, std::string const& payload);

protected:
    // Drops the registered states. Back ends call it while their async runtime still exists: states hold
    // objects bound to its executor, which must not outlive it.
    void release_states();

    // The payload is JSON text.
    virtual void emit_serialized(std::string_view event, std::string payload) = 0;

private:
    bool manage_erased(std::type_index, std::shared_ptr<void>);
    std::shared_ptr<void> find_erased(std::type_index) const;
    static Error state_not_managed(std::type_index);

    mutable std::shared_mutex m_states_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_states;

    struct Listener {
        ListenerId id;
        std::string event;
        std::shared_ptr<std::function<void(PageEvent const&)>> handler;
    };
    std::mutex m_listeners_mutex;
    std::vector<Listener> m_listeners;
    ListenerId m_next_listener { 1 };
};

}
