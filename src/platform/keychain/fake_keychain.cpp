#include "platform/keychain/fake_keychain.h"

namespace kestrin::platform::keychain {

ErrorOr<void> FakeKeychain::check(Operation operation, std::string_view service, std::string_view account)
{
    Call call { operation, std::string(service), std::string(account) };
    m_calls.push_back(call);
    if (m_unavailable)
        return Error::with_code(std::string(kUnavailable), "Secret Service unavailable");
    if (m_rule && m_rule(call))
        return Error::with_code(std::string(kFailed), "injected keychain failure");
    return {};
}

ErrorOr<void> FakeKeychain::open()
{
    std::lock_guard lock(m_mutex);
    return check(Operation::Open, {}, {});
}

ErrorOr<std::optional<std::string>> FakeKeychain::get(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    TRY(check(Operation::Get, service, account));
    auto found = m_items.find({ std::string(service), std::string(account) });
    if (found == m_items.end())
        return std::optional<std::string> {};
    return std::optional<std::string> { found->second };
}

ErrorOr<void> FakeKeychain::set(std::string_view service, std::string_view account, std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    TRY(check(Operation::Set, service, account));
    m_items[{ std::string(service), std::string(account) }] = std::string(secret);
    return {};
}

ErrorOr<void> FakeKeychain::remove(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    TRY(check(Operation::Remove, service, account));
    m_items.erase({ std::string(service), std::string(account) });
    return {};
}

void FakeKeychain::fail_when(FailureRule rule)
{
    std::lock_guard lock(m_mutex);
    m_rule = std::move(rule);
}

void FakeKeychain::set_unavailable(bool unavailable)
{
    std::lock_guard lock(m_mutex);
    m_unavailable = unavailable;
}

std::map<std::string, std::string> FakeKeychain::items(std::string_view service) const
{
    std::lock_guard lock(m_mutex);
    std::map<std::string, std::string> result;
    for (auto const& [key, secret] : m_items) {
        if (key.first == service)
            result.emplace(key.second, secret);
    }
    return result;
}

void FakeKeychain::put(std::string_view service, std::string_view account, std::string secret)
{
    std::lock_guard lock(m_mutex);
    m_items[{ std::string(service), std::string(account) }] = std::move(secret);
}

std::vector<FakeKeychain::Call> FakeKeychain::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

}
