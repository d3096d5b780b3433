#pragma once
// An in-memory Keychain for tests, with failure injection: a rule decides which calls fail, and the whole store
// can be made unreachable. Every call is recorded.

#include "platform/keychain/keychain.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::platform::keychain {

class FakeKeychain final : public Keychain {
public:
    enum class Operation { Open, Get, Set, Remove };
    struct Call {
        Operation operation;
        std::string service;
        std::string account;
    };
    // True: the call fails with kFailed and changes nothing.
    using FailureRule = std::function<bool(Call const&)>;

    ErrorOr<void> open() override;
    ErrorOr<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
    ErrorOr<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
    ErrorOr<void> remove(std::string_view service, std::string_view account) override;

    // Replaces the failure rule (an empty one lets every call pass).
    void fail_when(FailureRule);
    // While set, every call fails with kUnavailable.
    void set_unavailable(bool);

    // The items of one service, by account; bypasses the failure rule and the call log.
    std::map<std::string, std::string> items(std::string_view service) const;
    void put(std::string_view service, std::string_view account, std::string secret);
    std::vector<Call> calls() const;

private:
    ErrorOr<void> check(Operation, std::string_view service, std::string_view account);

    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_items;
    std::vector<Call> m_calls;
    FailureRule m_rule;
    bool m_unavailable { false };
};

}
