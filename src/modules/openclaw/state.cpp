#include "modules/openclaw/connection.h"

namespace kestrin::modules::openclaw {

OutgoingChannel::OutgoingChannel(asio::any_io_executor executor)
    : m_wake(std::move(executor), 1)
{
}

bool OutgoingChannel::push(OutgoingMessage message)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_receiver_closed)
            return false;
        m_queue.push_back(std::move(message));
    }
    m_wake.try_send(boost::system::error_code {});
    return true;
}

void OutgoingChannel::close_senders()
{
    {
        std::lock_guard lock(m_mutex);
        m_senders_closed = true;
    }
    m_wake.try_send(boost::system::error_code {});
}

void OutgoingChannel::close_receiver()
{
    std::lock_guard lock(m_mutex);
    m_receiver_closed = true;
    m_queue.clear();
}

shared::async::Task<std::optional<OutgoingMessage>> OutgoingChannel::receive()
{
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_queue.empty()) {
                auto message = std::move(m_queue.front());
                m_queue.pop_front();
                co_return message;
            }
            if (m_senders_closed)
                co_return std::nullopt;
        }
        // A wake-up sent between the check and this wait is kept by the channel's one buffered slot.
        auto [error] = co_await m_wake.async_receive(shared::async::use_tuple);
        if (error)
            co_return std::nullopt;
    }
}

bool PendingMap::insert(std::string id, std::shared_ptr<ReplySlot> slot)
{
    PendingReply end;
    {
        std::lock_guard lock(m_mutex);
        if (!m_end) {
            m_entries[std::move(id)] = std::move(slot);
            return true;
        }
        end = *m_end;
    }
    slot->try_send(boost::system::error_code {}, std::move(end));
    return false;
}

std::shared_ptr<ReplySlot> PendingMap::take(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(id);
    if (found == m_entries.end())
        return nullptr;
    auto slot = std::move(found->second);
    m_entries.erase(found);
    return slot;
}

void PendingMap::close(PendingReply const& end)
{
    std::map<std::string, std::shared_ptr<ReplySlot>> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_end = end;
        waiting = std::exchange(m_entries, {});
    }
    for (auto& [id, slot] : waiting)
        slot->try_send(boost::system::error_code {}, end);
}

std::size_t PendingMap::size()
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void RunMap::insert(std::string run_id, std::string session_key)
{
    std::lock_guard lock(mutex);
    entries[std::move(run_id)] = std::move(session_key);
}

std::optional<std::string> RunMap::find(std::string const& run_id)
{
    std::lock_guard lock(mutex);
    auto found = entries.find(run_id);
    if (found == entries.end())
        return std::nullopt;
    return found->second;
}

void RunMap::remove(std::string const& run_id)
{
    std::lock_guard lock(mutex);
    entries.erase(run_id);
}

void RunMap::clear()
{
    std::lock_guard lock(mutex);
    entries.clear();
}

GatewayStatus StatusSlot::get() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void StatusSlot::set(GatewayStatus status)
{
    std::lock_guard lock(m_mutex);
    m_status = status;
}

bool StatusSlot::exchange_if(GatewayStatus from, GatewayStatus to)
{
    std::lock_guard lock(m_mutex);
    if (m_status != from)
        return false;
    m_status = to;
    return true;
}

struct GatewayConnection::Sender {
    explicit Sender(std::shared_ptr<OutgoingChannel> outgoing)
        : channel(std::move(outgoing))
    {
    }
    Sender(Sender const&) = delete;
    Sender& operator=(Sender const&) = delete;
    ~Sender() { channel->close_senders(); }

    std::shared_ptr<OutgoingChannel> channel;
};

GatewayConnection::GatewayConnection(std::shared_ptr<OutgoingChannel> outgoing, std::shared_ptr<PendingMap> pending,
    std::shared_ptr<RunMap> runs, std::shared_ptr<StatusSlot> status)
    : m_sender(std::make_shared<Sender>(std::move(outgoing)))
    , m_pending(std::move(pending))
    , m_runs(std::move(runs))
    , m_status(std::move(status))
{
}

void GatewayConnection::close() const { m_sender->channel->push({ OutgoingMessage::Kind::Close, {} }); }

bool GatewayConnection::send_text(std::string text) const
{
    return m_sender->channel->push({ OutgoingMessage::Kind::Text, std::move(text) });
}

OpenClawChatState::OpenClawChatState(asio::any_io_executor executor, GatewayHost host)
    : m_executor(executor)
    , m_mutex(executor)
    , m_host(std::move(host))
{
}

}
