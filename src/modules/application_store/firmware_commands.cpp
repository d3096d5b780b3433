#include "modules/application_store/firmware_commands.h"

#include <algorithm>
#include <array>

namespace kestrin::modules::application_store::firmware_commands {

namespace {

constexpr std::array<std::string_view, 5> kWithoutLease { "marketplace", "requirements", "history", "status", "local_packages" };

}

bool runs_without_lease(std::string_view action) { return std::ranges::find(kWithoutLease, action) != kWithoutLease.end(); }

Lease::~Lease()
{
    if (!m_slot)
        return;
    if (auto slot = m_slot->lock("Firmware state"))
        (**slot).reset();
}

FirmwareState::FirmwareState()
    : m_slot(std::make_shared<FirmwareSlot>())
{
}

ErrorOr<std::optional<Lease>> FirmwareState::begin(std::string_view name)
{
    if (runs_without_lease(name))
        return std::optional<Lease>();
    auto slot = m_slot->lock("Firmware state");
    if (!slot)
        return Error::from_message("Firmware state unavailable");
    if (**slot)
        return Error::from_message("Another firmware operation is running");
    **slot = std::string(name);
    return std::optional<Lease>(Lease(m_slot));
}

bool FirmwareState::is_flashing() const
{
    auto slot = m_slot->lock("Firmware state");
    if (!slot)
        return true;
    return **slot == "flash";
}

std::optional<std::string> FirmwareState::holder() const
{
    auto slot = m_slot->lock("Firmware state");
    if (!slot)
        return std::nullopt;
    return **slot;
}

}
