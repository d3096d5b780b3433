#include "modules/distribution/line_channel.h"

#include <utility>

namespace kestrin::modules::distribution {

void LineChannel::feed(std::string_view chunk)
{
    std::unique_lock lock(m_mutex);
    while (!m_stopped && !chunk.empty()) {
        auto end = chunk.find('\n');
        auto taken = end == std::string_view::npos ? chunk.size() : end + 1;
        m_partial.append(chunk.substr(0, taken));
        chunk.remove_prefix(taken);
        if (m_partial.size() > m_line_limit) {
            stop_with_error();
            return;
        }
        if (end == std::string_view::npos)
            return;
        m_partial.pop_back();
        if (m_partial.ends_with('\r'))
            m_partial.pop_back();
        if (m_partial.empty()) {
            m_stopped = true;
            return;
        }
        queue(lock, std::exchange(m_partial, {}));
    }
}

void LineChannel::queue(std::unique_lock<std::mutex>& lock, std::string line)
{
    m_waiting = true;
    m_room.wait(lock, [&] { return m_released || m_items.empty() || m_queued_bytes + line.size() <= m_queue_limit; });
    m_waiting = false;
    m_queued_bytes += line.size();
    m_items.push_back(std::move(line));
}

void LineChannel::finish(shared::process::StreamEnd end)
{
    std::lock_guard lock(m_mutex);
    if (m_stopped)
        return;
    if (end == shared::process::StreamEnd::ReadError || !m_partial.empty())
        stop_with_error();
    m_stopped = true;
}

std::deque<LineChannel::Item> LineChannel::take()
{
    std::deque<Item> items;
    {
        std::lock_guard lock(m_mutex);
        items = std::exchange(m_items, {});
        m_queued_bytes = 0;
    }
    m_room.notify_all();
    return items;
}

void LineChannel::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_room.notify_all();
}

std::size_t LineChannel::queued_bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_queued_bytes;
}

bool LineChannel::reader_waiting() const
{
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

void LineChannel::stop_with_error()
{
    m_items.push_back(std::nullopt);
    m_partial.clear();
    m_stopped = true;
}

}
