#include "platform/ble/central.h"

#include "shared/text.h"

namespace kestrin::platform::ble {

ErrorOr<void> application_bundle_privacy_rule(std::optional<std::filesystem::path> const& executable)
{
    if (executable) {
        for (auto path = *executable; !path.empty(); path = path.parent_path()) {
            if (path.filename().extension() == ".app")
                return {};
            if (path == path.parent_path())
                break;
        }
    }
    return Error::from_message(
        "Bluetooth scanning must run from a macOS .app bundle so the system can read NSBluetoothAlwaysUsageDescription. "
        "Start it through the development command that runs it as an application bundle, or use a packaged application, "
        "instead of a plain development run.");
}

}
