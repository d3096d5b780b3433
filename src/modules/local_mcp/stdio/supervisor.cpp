#include "modules/local_mcp/stdio/supervisor.h"

#include <algorithm>
#include <csignal>
#include <limits>

namespace kestrin::modules::local_mcp::stdio {

namespace asio = shared::async::asio;

namespace {

constexpr auto kShortestReaperInterval = 15ms;
constexpr auto kLongestReaperInterval = 15s;

std::chrono::milliseconds backoff_delay(SupervisorConfig const& config, std::uint32_t failures_before)
{
    auto const doublings = std::min<std::uint32_t>(failures_before, 5);
    auto const factor = std::int64_t(1) << doublings;
    auto const base = config.backoff_base.count();
    // An overflowing delay counts as unlimited, which the cap then bounds.
    if (base > std::numeric_limits<std::int64_t>::max() / factor)
        return config.backoff_cap;
    return std::min(std::chrono::milliseconds(base * factor), config.backoff_cap);
}

}

std::uint64_t SupervisorInner::Meta::generation_of(std::string const& id) const
{
    auto found = generations.find(id);
    return found == generations.end() ? 0 : found->second;
}

SupervisorInner::SupervisorInner(asio::any_io_executor executor, SupervisorConfig config, std::function<Clock::time_point()> clock)
    : m_executor(std::move(executor))
    , m_config(config)
    , m_clock(std::move(clock))
{
}

SharedSessionSlot SupervisorInner::session_slot(std::string const& connection_id)
{
    std::lock_guard lock(m_sessions_mutex);
    auto& slot = m_sessions[connection_id];
    if (!slot)
        slot = std::make_shared<SessionSlot>(m_executor);
    return slot;
}

SharedStderrRing SupervisorInner::stderr_ring(std::string const& connection_id)
{
    std::lock_guard lock(m_meta_mutex);
    return m_meta.connections[connection_id].stderr_ring;
}

SharedStderrRing SupervisorInner::known_stderr_ring(std::string const& connection_id)
{
    std::lock_guard lock(m_meta_mutex);
    auto found = m_meta.connections.find(connection_id);
    return found == m_meta.connections.end() ? nullptr : found->second.stderr_ring;
}

std::optional<std::string> SupervisorInner::latest_stderr(std::string const& connection_id)
{
    auto ring = known_stderr_ring(connection_id);
    return ring ? latest_stderr_line(*ring) : std::nullopt;
}

std::uint64_t SupervisorInner::current_generation(std::string const& connection_id)
{
    std::lock_guard lock(m_meta_mutex);
    return m_meta.generation_of(connection_id);
}

std::optional<CrashBackoff> SupervisorInner::check_backoff(std::string const& connection_id)
{
    SharedStderrRing ring;
    {
        std::lock_guard lock(m_meta_mutex);
        auto found = m_meta.connections.find(connection_id);
        if (found == m_meta.connections.end() || !found->second.backoff_until || *found->second.backoff_until <= now())
            return std::nullopt;
        ring = found->second.stderr_ring;
    }
    return CrashBackoff { latest_stderr_line(*ring) };
}

std::optional<std::string> SupervisorInner::record_handshake_failure(std::string const& connection_id, std::uint64_t generation)
{
    SharedStderrRing ring;
    {
        std::lock_guard lock(m_meta_mutex);
        if (m_meta.generation_of(connection_id) != generation)
            return std::nullopt;
        auto& meta = m_meta.connections[connection_id];
        auto failures_before = meta.consecutive_failures;
        if (meta.consecutive_failures != std::numeric_limits<std::uint32_t>::max())
            ++meta.consecutive_failures;
        meta.backoff_until = now() + backoff_delay(m_config, failures_before);
        meta.active_killer.reset();
        ring = meta.stderr_ring;
    }
    return latest_stderr_line(*ring);
}

bool SupervisorInner::record_handshake_success_if_gen(std::string const& connection_id, std::uint64_t generation, std::uint64_t registration,
    std::shared_ptr<process::ProcessKiller> killer)
{
    std::lock_guard lock(m_meta_mutex);
    if (m_meta.generation_of(connection_id) != generation)
        return false;
    auto& meta = m_meta.connections[connection_id];
    meta.consecutive_failures = 0;
    meta.backoff_until.reset();
    meta.active_killer = ActiveKiller { registration, std::move(killer) };
    return true;
}

bool SupervisorInner::try_register_active_killer(std::string const& connection_id, std::uint64_t generation, std::uint64_t registration,
    std::shared_ptr<process::ProcessKiller> killer)
{
    {
        std::lock_guard lock(m_meta_mutex);
        if (m_meta.generation_of(connection_id) == generation) {
            m_meta.connections[connection_id].active_killer = ActiveKiller { registration, std::move(killer) };
            return true;
        }
    }
    // The connection was stopped while this server was starting.
    process::kill_group(*killer);
    return false;
}

void SupervisorInner::clear_active_killer_if_matching(std::string const& connection_id, std::uint64_t registration)
{
    std::lock_guard lock(m_meta_mutex);
    auto found = m_meta.connections.find(connection_id);
    if (found != m_meta.connections.end() && found->second.active_killer && found->second.active_killer->registration == registration)
        found->second.active_killer.reset();
}

void SupervisorInner::reset_backoff(std::string const& connection_id)
{
    std::lock_guard lock(m_meta_mutex);
    auto found = m_meta.connections.find(connection_id);
    if (found == m_meta.connections.end())
        return;
    found->second.consecutive_failures = 0;
    found->second.backoff_until.reset();
}

std::vector<std::pair<std::string, SharedSessionSlot>> SupervisorInner::slots()
{
    std::lock_guard lock(m_sessions_mutex);
    return { m_sessions.begin(), m_sessions.end() };
}

std::optional<ActiveKiller> SupervisorInner::begin_stop(std::string const& connection_id)
{
    std::lock_guard lock(m_meta_mutex);
    m_meta.generations[connection_id] = ++m_meta.generation_counter;
    auto found = m_meta.connections.find(connection_id);
    if (found == m_meta.connections.end())
        return std::nullopt;
    return std::exchange(found->second.active_killer, std::nullopt);
}

SharedSessionSlot SupervisorInner::find_slot(std::string const& connection_id)
{
    std::lock_guard lock(m_sessions_mutex);
    auto found = m_sessions.find(connection_id);
    return found == m_sessions.end() ? nullptr : found->second;
}

void SupervisorInner::forget(std::string const& connection_id)
{
    {
        std::lock_guard lock(m_sessions_mutex);
        m_sessions.erase(connection_id);
    }
    std::lock_guard lock(m_meta_mutex);
    m_meta.connections.erase(connection_id);
}

std::vector<ActiveKiller> SupervisorInner::begin_shutdown()
{
    std::vector<ActiveKiller> killers;
    std::lock_guard lock(m_meta_mutex);
    auto generation = ++m_meta.generation_counter;
    for (auto& [id, meta] : m_meta.connections) {
        m_meta.generations[id] = generation;
        if (meta.active_killer)
            killers.push_back(*std::exchange(meta.active_killer, std::nullopt));
    }
    return killers;
}

Supervisor Supervisor::with_config(asio::any_io_executor executor, SupervisorConfig config, std::function<SupervisorInner::Clock::time_point()> clock)
{
    return Supervisor(std::make_shared<SupervisorInner>(std::move(executor), config, std::move(clock)));
}

void Supervisor::ensure_reaper()
{
    if (m_inner->reaper_started.exchange(true))
        return;
    auto interval = reaper_interval(m_inner->config().idle_timeout);
    shared::async::spawn_detached(m_inner->executor(), reap_idle_sessions(m_inner, interval), "stdio session reaper");
}

std::vector<std::string> Supervisor::recent_stderr(std::string const& connection_id) const
{
    auto ring = m_inner->known_stderr_ring(connection_id);
    return ring ? ring->lines() : std::vector<std::string> {};
}

shared::async::Task<void> Supervisor::stop_connection(std::string connection_id) const
{
    auto inner = m_inner;
    if (auto active = inner->begin_stop(connection_id)) {
        if (active->killer->signal(SIGTERM, process::ProcessKiller::Then::StayArmed)) {
            shared::async::Timer grace(inner->executor(), inner->config().stop_grace);
            co_await grace.async_wait();
            // Not sent when the leader was reaped during the grace: its reaper killed the group first.
            process::kill_group(*active->killer);
        }
    }
    auto slot = inner->find_slot(connection_id);
    if (!slot)
        co_return;
    auto guard = co_await slot->lock.lock();
    auto session = std::move(slot->session);
    if (session)
        co_await session->shutdown();
}

shared::async::Task<void> SupervisorInner::retire_session(std::string const& connection_id, SessionSlot& slot)
{
    auto session = std::move(slot.session);
    if (!session)
        co_return;
    clear_active_killer_if_matching(connection_id, session->child().registration());
    co_await session->shutdown();
}

shared::async::Task<void> Supervisor::stop_and_forget(std::string connection_id) const
{
    co_await stop_connection(connection_id);
    m_inner->forget(connection_id);
}

void Supervisor::shutdown_all_sync() const
{
    for (auto& active : m_inner->begin_shutdown())
        process::kill_group(*active.killer);
}

std::chrono::milliseconds reaper_interval(std::chrono::milliseconds idle_timeout)
{
    return std::clamp<std::chrono::milliseconds>(idle_timeout / 4, kShortestReaperInterval, kLongestReaperInterval);
}

shared::async::Task<void> reap_idle_sessions(std::weak_ptr<SupervisorInner> weak, std::chrono::milliseconds interval)
{
    auto executor = co_await asio::this_coro::executor;
    if (auto inner = weak.lock())
        ++inner->reaper_tasks;
    for (;;) {
        shared::async::Timer timer(executor, interval);
        co_await timer.async_wait();
        auto inner = weak.lock();
        if (!inner)
            co_return;
        for (auto& [connection_id, slot] : inner->slots()) {
            auto guard = slot->lock.try_lock();
            if (!guard || !slot->session)
                continue;
            auto& session = *slot->session;
            bool idle = inner->now() - session.last_used >= inner->config().idle_timeout;
            if (!idle && !session.child().try_has_exited())
                continue;
            co_await inner->retire_session(connection_id, *slot);
        }
    }
}

std::optional<std::chrono::steady_clock::duration> remaining_budget(std::chrono::steady_clock::time_point deadline)
{
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return std::nullopt;
    return left;
}

}
