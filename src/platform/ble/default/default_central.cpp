#include "platform/ble/default/default_central.h"

#include "platform/ble/bluez/bluez_central.h"
#include "platform/ble/simulator.h"
#include "shared/text.h"

namespace kestrin::platform::ble {

namespace {

class FixedManager final : public BleManager {
public:
    explicit FixedManager(std::optional<std::string> failure)
        : m_failure(std::move(failure))
    {
    }

    Task<ErrorOr<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override
    {
        if (m_failure)
            co_return Error::from_message(*m_failure);
        co_return std::vector<std::shared_ptr<BleAdapter>> {};
    }

private:
    std::optional<std::string> m_failure;
};

// A central without adapters: no platform back end in this build, or a simulator that could not be set up
// (then listing adapters reports why).
class FixedCentral final : public BleCentral {
public:
    explicit FixedCentral(std::optional<std::string> failure = std::nullopt)
        : m_failure(std::move(failure))
    {
    }

    ErrorOr<void> privacy_context() const override { return {}; }
    Task<std::shared_ptr<BleManager>> create_manager() override { co_return std::make_shared<FixedManager>(m_failure); }

private:
    std::optional<std::string> m_failure;
};

ErrorOr<std::shared_ptr<SimCentral>> simulator_for(std::string_view setting)
{
    if (shared::env::is_switch_on(setting))
        return SimCentral::builtin("robot");
    if (auto builtin = SimCentral::builtin(setting))
        return builtin;
    return SimCentral::from_file(std::filesystem::path(setting));
}

}

std::shared_ptr<BleCentral> make_default_central(shared::env::Environment const& environment)
{
    auto setting = environment.get(simulator_variable);
    auto trimmed = setting ? shared::text::trim(*setting) : std::string_view {};
    auto lowered = shared::text::ascii_lower(trimmed);
    if (trimmed.empty() || lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off")
        return bluez::make_central();
    auto simulator = simulator_for(trimmed);
    if (!simulator)
        return std::make_shared<FixedCentral>(simulator.error().message);
    return *simulator;
}

}
