#include "shell/testing/fake_app.h"

#include <algorithm>
#include <cstdio>

namespace kestrin::shell::testing {

FakeWindow::FakeWindow(std::string label, bool visible)
    : m_label(std::move(label))
    , m_visible(visible)
{
}

ErrorOr<void> FakeWindow::show()
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back("show");
    if (m_failing)
        return Error::from_message("window " + m_label + " cannot be shown");
    m_visible = true;
    return {};
}

ErrorOr<void> FakeWindow::set_focus()
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back("set_focus");
    if (m_failing)
        return Error::from_message("window " + m_label + " cannot take the focus");
    return {};
}

ErrorOr<bool> FakeWindow::is_visible()
{
    std::lock_guard lock(m_mutex);
    return m_visible;
}

std::vector<std::string> FakeWindow::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void FakeWindow::set_failing(bool failing)
{
    std::lock_guard lock(m_mutex);
    m_failing = failing;
}

FakeApp::FakeApp()
    : FakeApp(Options {})
{
}

FakeApp::FakeApp(Options options)
    : m_options(std::move(options))
    , m_runtime(m_options.worker_count)
{
}

FakeApp::~FakeApp()
{
    // Tasks hold this handle by reference: end them before any member goes.
    m_runtime.stop();
    release_states();
}

void FakeApp::request_exit(int code)
{
    std::lock_guard lock(m_mutex);
    m_exit_requests.push_back(code);
    if (m_looping)
        enqueue_locked([this, code] { deliver_run_event(RunEvent { RunEvent::Kind::ExitRequested, {}, code }); });
}

void FakeApp::request_close(std::string label)
{
    std::lock_guard lock(m_mutex);
    if (m_looping)
        enqueue_locked([this, label = std::move(label)] { deliver_run_event(RunEvent { RunEvent::Kind::CloseRequested, label }); });
}

void FakeApp::set_invoke_handler(InvokeHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_invoke_handler = std::move(handler);
}

InvokeHandler FakeApp::invoke_handler() const
{
    std::lock_guard lock(m_mutex);
    return m_invoke_handler;
}

std::vector<RunEvent> FakeApp::run_events() const
{
    std::lock_guard lock(m_mutex);
    return m_run_events;
}

int FakeApp::run(SetupHook setup, RunEventHandler on_run_event)
{
    {
        std::lock_guard lock(m_mutex);
        m_run_event_handler = std::move(on_run_event);
        m_passed_exit.reset();
        m_looping = true;
    }
    auto ready = setup(*this);
    if (!ready) {
        std::fprintf(stderr, "%s\n", ready.error().message.c_str());
        std::lock_guard lock(m_mutex);
        m_looping = false;
        return 101;
    }
    deliver_run_event(RunEvent { RunEvent::Kind::Ready });
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_main_queued.wait(lock, [&] { return m_passed_exit || !m_main_queue.empty(); });
            if (m_passed_exit) {
                m_looping = false;
                return *m_passed_exit;
            }
            job = std::move(m_main_queue.front());
            m_main_queue.pop_front();
        }
        job();
    }
}

void FakeApp::deliver_run_event(RunEvent event)
{
    m_run_event_handler(*this, event);
    bool const passes = event.kind == RunEvent::Kind::ExitRequested && !event.prevented;
    {
        std::lock_guard lock(m_mutex);
        m_run_events.push_back(event);
    }
    if (!passes)
        return;
    RunEvent ending { RunEvent::Kind::Exit, {}, event.exit_code };
    m_run_event_handler(*this, ending);
    std::lock_guard lock(m_mutex);
    m_run_events.push_back(ending);
    m_passed_exit = event.exit_code;
    m_main_queued.notify_all();
}

std::shared_ptr<Window> FakeApp::window(std::string_view label)
{
    std::lock_guard lock(m_mutex);
    for (auto const& window : m_windows) {
        if (window->label() == label)
            return window;
    }
    return nullptr;
}

std::shared_ptr<FakeWindow> FakeApp::add_window(std::string label, bool visible)
{
    auto window = std::make_shared<FakeWindow>(std::move(label), visible);
    std::lock_guard lock(m_mutex);
    m_windows.push_back(window);
    return window;
}

void FakeApp::run_on_main(std::function<void()> job)
{
    std::unique_lock lock(m_mutex);
    if (m_options.main_thread == MainThread::Inline && !m_looping) {
        lock.unlock();
        job();
        return;
    }
    enqueue_locked(std::move(job));
}

void FakeApp::enqueue_locked(std::function<void()> job)
{
    m_main_queue.push_back(std::move(job));
    m_main_queued.notify_all();
}

std::size_t FakeApp::drain_main()
{
    std::size_t ran = 0;
    while (true) {
        std::function<void()> job;
        {
            std::lock_guard lock(m_mutex);
            if (m_main_queue.empty())
                return ran;
            job = std::move(m_main_queue.front());
            m_main_queue.pop_front();
        }
        job();
        ++ran;
    }
}

std::size_t FakeApp::main_queue_size() const
{
    std::lock_guard lock(m_mutex);
    return m_main_queue.size();
}

static ErrorOr<std::filesystem::path> configured(std::optional<std::filesystem::path> const& directory, char const* what)
{
    if (!directory)
        return Error::from_message(std::string(what) + " is not configured");
    return *directory;
}

ErrorOr<std::filesystem::path> FakeApp::app_data_dir() const { return configured(m_options.app_data_dir, "application data directory"); }

ErrorOr<std::filesystem::path> FakeApp::app_log_dir() const { return configured(m_options.app_log_dir, "log directory"); }

ErrorOr<std::filesystem::path> FakeApp::resource_dir() const { return configured(m_options.resource_dir, "resource directory"); }

void FakeApp::emit_serialized(std::string_view event, std::string payload)
{
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back({ std::string(event), std::move(payload) });
    }
    m_emitted.notify_all();
}

std::vector<EmittedEvent> FakeApp::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<EmittedEvent> FakeApp::events_named(std::string_view name) const
{
    std::lock_guard lock(m_mutex);
    std::vector<EmittedEvent> matching;
    std::copy_if(m_events.begin(), m_events.end(), std::back_inserter(matching), [&](auto const& event) { return event.name == name; });
    return matching;
}

bool FakeApp::wait_for_events(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_emitted.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(), [&](auto const& event) { return event.name == name; })) >= count;
    });
}

std::vector<int> FakeApp::exit_requests() const
{
    std::lock_guard lock(m_mutex);
    return m_exit_requests;
}

}
