#include "platform/x11/fake_shortcut_service.h"

#include <algorithm>
#include <fmt/format.h>

namespace kestrin::platform::x11 {

FakeShortcutService::FakeShortcutService(ShortcutHandler handler)
    : m_handler(std::move(handler))
{
}

ErrorOr<void> FakeShortcutService::register_shortcut(Shortcut const& shortcut)
{
    std::lock_guard lock(m_mutex);
    if (std::ranges::find(m_taken, shortcut) != m_taken.end())
        return Error::with_code("shortcut_taken", fmt::format("{} is already grabbed by another X client", shortcut.text()));
    if (std::ranges::find(m_registered, shortcut) == m_registered.end())
        m_registered.push_back(shortcut);
    return {};
}

ErrorOr<void> FakeShortcutService::unregister_all()
{
    std::lock_guard lock(m_mutex);
    ++m_unregister_all_calls;
    if (m_unregister_failure)
        return Error::from_message(*m_unregister_failure);
    m_registered.clear();
    return {};
}

void FakeShortcutService::take(Shortcut const& shortcut)
{
    std::lock_guard lock(m_mutex);
    m_taken.push_back(shortcut);
}

void FakeShortcutService::fail_unregister_all(std::optional<std::string> message)
{
    std::lock_guard lock(m_mutex);
    m_unregister_failure = std::move(message);
}

std::vector<Shortcut> FakeShortcutService::registered() const
{
    std::lock_guard lock(m_mutex);
    return m_registered;
}

int FakeShortcutService::unregister_all_calls() const
{
    std::lock_guard lock(m_mutex);
    return m_unregister_all_calls;
}

bool FakeShortcutService::deliver(Shortcut const& shortcut, ShortcutState state)
{
    {
        std::lock_guard lock(m_mutex);
        if (std::ranges::find(m_registered, shortcut) == m_registered.end())
            return false;
    }
    if (m_handler)
        m_handler(shortcut, state);
    return true;
}

}
