#include "platform/x11/fake_key_listener.h"

namespace kestrin::platform::x11 {

Error FakeKeyListener::listen(std::function<void()> on_ready, std::function<void(KeyEvent const&)> on_event)
{
    std::unique_lock lock(m_mutex);
    ++m_listen_calls;
    if (m_start_failure)
        return *m_start_failure;
    m_listening = true;
    lock.unlock();
    on_ready();
    lock.lock();
    while (true) {
        m_changed.wait(lock, [&] { return !m_queue.empty(); });
        auto item = std::move(m_queue.front());
        m_queue.pop_front();
        if (auto* error = std::get_if<Error>(&item)) {
            m_listening = false;
            ++m_handled;
            m_changed.notify_all();
            return *error;
        }
        lock.unlock();
        on_event(std::get<KeyEvent>(item));
        lock.lock();
        ++m_handled;
        m_changed.notify_all();
    }
}

void FakeKeyListener::fail_to_start(Error error)
{
    std::lock_guard lock(m_mutex);
    m_start_failure = std::move(error);
}

bool FakeKeyListener::die(Error error, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_listening)
        return false;
    m_queue.emplace_back(std::move(error));
    auto target = ++m_queued;
    m_changed.notify_all();
    return m_changed.wait_for(lock, timeout, [&] { return m_handled >= target; });
}

bool FakeKeyListener::deliver(KeyEvent event, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_listening)
        return false;
    m_queue.emplace_back(event);
    auto target = ++m_queued;
    m_changed.notify_all();
    return m_changed.wait_for(lock, timeout, [&] { return m_handled >= target; });
}

int FakeKeyListener::listen_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_listen_calls;
}

bool FakeKeyListener::listening() const
{
    std::lock_guard lock(m_mutex);
    return m_listening;
}

}
