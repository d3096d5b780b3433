#include "platform/url_opener/fake_url_opener.h"

namespace kestrin::platform::url_opener {

ErrorOr<void> FakeUrlOpener::open(std::string_view url)
{
    std::lock_guard lock(m_mutex);
    if (m_failure)
        return Error::from_message(*m_failure);
    m_opened.emplace_back(url);
    return {};
}

void FakeUrlOpener::fail_with(std::optional<std::string> message)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(message);
}

std::vector<std::string> FakeUrlOpener::opened() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

}
