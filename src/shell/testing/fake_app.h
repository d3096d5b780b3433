#pragma once
// An application for tests, without any window system. It records emitted events, exit requests and window
// calls, runs its own async runtime for task commands, and runs main-thread work inline (the default) or on a
// queue that the test drains. Destroying it stops the runtime first: tasks still pending are destroyed, which
// rejects their calls.
//
// run() plays the event loop: it runs the setup hook, delivers Ready, and then serves main-thread work (whatever
// the MainThread option) until an exit request passes the run-event handler. While it runs, request_exit and
// request_close reach the handler as run events on that loop.

#include "shared/async.h"
#include "shell/application.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::shell::testing {

struct EmittedEvent {
    std::string name;
    std::string payload; // JSON text

    bool operator==(EmittedEvent const&) const = default;
};

// A window that remembers what was asked of it ("show", "set_focus"); show() makes it visible.
class FakeWindow final : public Window {
public:
    FakeWindow(std::string label, bool visible);

    std::string const& label() const override { return m_label; }
    ErrorOr<void> show() override;
    ErrorOr<void> set_focus() override;
    ErrorOr<bool> is_visible() override;

    std::vector<std::string> calls() const;
    // While set, show and set_focus fail (and are still recorded) and leave the window as it is.
    void set_failing(bool);

private:
    std::string m_label;
    mutable std::mutex m_mutex;
    bool m_visible;
    bool m_failing { false };
    std::vector<std::string> m_calls;
};

class FakeApp final : public Application {
public:
    enum class MainThread { Inline, Queued };

    struct Options {
        MainThread main_thread = MainThread::Inline;
        unsigned worker_count = 2;
        // Unset directories make their getters fail.
        std::optional<std::filesystem::path> app_data_dir;
        std::optional<std::filesystem::path> app_log_dir;
        std::optional<std::filesystem::path> resource_dir;
    };

    FakeApp();
    explicit FakeApp(Options);
    ~FakeApp() override;

    // Recorded; while run() runs, also delivered to the run-event handler as an exit request.
    void request_exit(int code) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    void run_on_main(std::function<void()> job) override;
    ErrorOr<std::filesystem::path> app_data_dir() const override;
    ErrorOr<std::filesystem::path> app_log_dir() const override;
    ErrorOr<std::filesystem::path> resource_dir() const override;
    shared::async::Runtime& runtime() override { return m_runtime; }

    void set_invoke_handler(InvokeHandler) override;
    // A setup error is written to standard error and gives 101.
    int run(SetupHook, RunEventHandler) override;

    // The handler given to set_invoke_handler (empty before).
    InvokeHandler invoke_handler() const;
    // While run() runs: a close request of the window `label`, delivered to the run-event handler. A request
    // that passes closes nothing (the fake keeps its windows). Otherwise ignored.
    void request_close(std::string label);
    // Every run event delivered so far, as the handler left it.
    std::vector<RunEvent> run_events() const;

    std::shared_ptr<FakeWindow> add_window(std::string label, bool visible = false);

    std::vector<EmittedEvent> events() const;
    std::vector<EmittedEvent> events_named(std::string_view name) const;
    // Waits until `count` events named `name` have been emitted; false on time-out.
    bool wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const;
    std::vector<int> exit_requests() const;

    // Queued mode: runs the jobs waiting now and those they queue; returns how many ran.
    std::size_t drain_main();
    std::size_t main_queue_size() const;

protected:
    void emit_serialized(std::string_view event, std::string payload) override;

private:
    // On the loop: hands `event` to the handler and ends the loop when an exit request passes.
    void deliver_run_event(RunEvent event);
    void enqueue_locked(std::function<void()> job);

    Options m_options;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_emitted;
    std::vector<EmittedEvent> m_events;
    std::vector<int> m_exit_requests;
    std::vector<std::shared_ptr<FakeWindow>> m_windows;
    std::deque<std::function<void()>> m_main_queue;
    std::condition_variable m_main_queued;
    InvokeHandler m_invoke_handler;
    RunEventHandler m_run_event_handler;
    bool m_looping { false };
    std::optional<int> m_passed_exit;
    std::vector<RunEvent> m_run_events;
    shared::async::Runtime m_runtime;
};

}
