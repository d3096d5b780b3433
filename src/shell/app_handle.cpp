#include "shell/app_handle.h"

#include "shared/json.h"

#include <algorithm>
#include <boost/core/demangle.hpp>

namespace kestrin::shell {

void AppHandle::emit(std::string_view event, nlohmann::json const& payload)
{
    emit_serialized(event, shared::json::dump_compact(payload));
}

void AppHandle::emit(std::string_view event, nlohmann::ordered_json const& payload)
{
    emit_serialized(event, shared::json::dump_compact(payload));
}

void AppHandle::emit(std::string_view event) { emit_serialized(event, "null"); }

ListenerId AppHandle::listen(std::string event, std::function<void(PageEvent const&)> handler)
{
    std::lock_guard lock(m_listeners_mutex);
    auto id = m_next_listener++;
    m_listeners.push_back({ id, std::move(event), std::make_shared<std::function<void(PageEvent const&)>>(std::move(handler)) });
    return id;
}

void AppHandle::unlisten(ListenerId id)
{
    std::lock_guard lock(m_listeners_mutex);
    std::erase_if(m_listeners, [id](Listener const& listener) { return listener.id == id; });
}

void AppHandle::deliver_page_event(std::string_view event, std::string const& payload)
{
    // Handlers run outside the lock: they may listen or unlisten themselves.
    std::vector<std::pair<ListenerId, std::shared_ptr<std::function<void(PageEvent const&)>>>> matching;
    {
        std::lock_guard lock(m_listeners_mutex);
        for (auto const& listener : m_listeners) {
            if (listener.event == event)
                matching.emplace_back(listener.id, listener.handler);
        }
    }
    for (auto const& [id, handler] : matching)
        (*handler)(PageEvent { std::string(event), payload, id });
}

void AppHandle::release_states()
{
    std::map<std::type_index, std::shared_ptr<void>> released;
    {
        std::unique_lock lock(m_states_mutex);
        released.swap(m_states);
    }
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state)
{
    std::unique_lock lock(m_states_mutex);
    return m_states.try_emplace(type, std::move(state)).second;
}

std::shared_ptr<void> AppHandle::find_erased(std::type_index type) const
{
    std::shared_lock lock(m_states_mutex);
    auto found = m_states.find(type);
    if (found == m_states.end())
        return nullptr;
    return found->second;
}

Error AppHandle::state_not_managed(std::type_index type)
{
    return Error::with_code("state_not_managed", "State " + boost::core::demangle(type.name()) + " is not managed");
}

}
