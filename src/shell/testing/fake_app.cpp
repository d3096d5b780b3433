#include "shell/testing/fake_app.h"

#include <algorithm>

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
}

void FakeApp::request_exit(int code)
{
    std::lock_guard lock(m_mutex);
    m_exit_requests.push_back(code);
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
    if (m_options.main_thread == MainThread::Inline) {
        job();
        return;
    }
    std::lock_guard lock(m_mutex);
    m_main_queue.push_back(std::move(job));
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
