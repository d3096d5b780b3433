#include "modules/local_mcp/store/state.h"

#include "shared/ids.h"
#include "shell/app_handle.h"

namespace kestrin::modules::local_mcp::store {

namespace {
bool is_version_text(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}
}

void CloudReceipt::observe(std::optional<std::string_view> version, Clock::time_point now)
{
    last_seen = now;
    if (version && is_version_text(*version))
        confirmed_version = std::string(*version);
    else
        confirmed_version.reset();
}

std::string_view CloudReceipt::status(Clock::time_point now, std::string_view current_version) const
{
    if (!last_seen)
        return "waiting";
    if (now > *last_seen && now - *last_seen >= std::chrono::seconds(40))
        return "waiting";
    if (confirmed_version && *confirmed_version == current_version)
        return "synced";
    return "pending";
}

LocalMcpState::LocalMcpState(shared::async::asio::any_io_executor executor, LocalMcpContext context)
    : connections_lock(executor)
    , pending_message(executor)
    , music_lock(executor)
    , cloud(executor)
    , codex(executor)
    , supervisor(stdio::Supervisor::with_config(executor, context.supervisor_config))
    , m_context(std::move(context))
{
    if (!m_context.keychain)
        m_context.keychain = platform::keychain::installed();
}

std::shared_ptr<LocalMcpState> LocalMcpState::make_default(shared::async::asio::any_io_executor executor)
{
    return std::make_shared<LocalMcpState>(std::move(executor), LocalMcpContext { .providers = Providers::builtin() });
}

shared::async::Task<void> bump_catalog_revision(LocalMcpState& state)
{
    auto revision = shared::ids::uuid_v4();
    {
        auto guard = co_await state.cloud.mutex.lock();
        state.cloud.value.revision = std::move(revision);
    }
    state.changes.send();
}

shared::async::Task<void> discard_pending_message(LocalMcpState& state, std::string connection_id)
{
    auto guard = co_await state.pending_message.mutex.lock();
    auto& pending = state.pending_message.value;
    if (pending && pending->connection_id == connection_id)
        pending.reset();
}

std::optional<std::filesystem::path> audit_log_path(shell::AppHandle const& app)
{
    auto directory = app.app_data_dir();
    if (!directory)
        return std::nullopt;
    return *directory / "runtime" / "logs" / "local-mcp.jsonl";
}

ErrorOr<std::filesystem::path> codex_root(shell::AppHandle const& app)
{
    auto directory = app.app_data_dir();
    if (!directory)
        return Error::from_message("Cannot locate Codex data directory");
    return *directory / "codex";
}

}
