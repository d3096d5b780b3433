#pragma once
// A shortcut service for tests: keeps registrations in memory, refuses the shortcuts it is told are taken,
// and delivers presses of registered shortcuts to the handler on the caller's thread.

#include "platform/x11/shortcut_service.h"

#include <mutex>
#include <optional>
#include <vector>

namespace kestrin::platform::x11 {

class FakeShortcutService final : public ShortcutService {
public:
    explicit FakeShortcutService(ShortcutHandler handler = {});

    ErrorOr<void> register_shortcut(Shortcut const&) override;
    ErrorOr<void> unregister_all() override;

    // From now on, registering `shortcut` fails with "shortcut_taken".
    void take(Shortcut const& shortcut);
    // From now on, unregister_all fails with `message` (and releases nothing); nullopt lets it work again.
    void fail_unregister_all(std::optional<std::string> message);

    std::vector<Shortcut> registered() const;
    int unregister_all_calls() const;

    // Calls the handler as the real service does: only for a registered shortcut. False when it is not one.
    bool deliver(Shortcut const&, ShortcutState);

private:
    ShortcutHandler m_handler;
    mutable std::mutex m_mutex;
    std::vector<Shortcut> m_registered;
    std::vector<Shortcut> m_taken;
    std::optional<std::string> m_unregister_failure;
    int m_unregister_all_calls { 0 };
};

}
