// The firmware commands: one firmware action under the firmware lease, and the two firmware pickers.

#include "lib/commands/commands.h"

#include "lib/app_services.h"
#include "modules/maintenance/firmware_commands.h"

namespace kestrin::lib::commands {

namespace firmware = modules::maintenance::firmware_commands;

namespace {

std::shared_ptr<platform::dialogs::Dialogs> installed_dialogs()
{
    auto services = app_services();
    return services ? (*services)->dialogs : nullptr;
}

}

void register_firmware_commands(shell::CommandTable& table)
{
    table.add(shell::task("firmware_execute", shell::inputs::app(), shell::inputs::state<firmware::FirmwareState>("FirmwareState"),
        shell::args::text("action"), shell::args::json("request"), shell::args::text("operationId"),
        [](shell::AppHandle& app, std::shared_ptr<firmware::FirmwareState> state, std::string action, nlohmann::json request,
            std::string operation_id) -> shared::async::Task<ErrorOr<nlohmann::json>> {
            co_return co_await firmware::firmware_execute(app, std::move(state), std::move(action), std::move(request), std::move(operation_id));
        }));
    table.add(shell::task("firmware_pick_package", []() -> shared::async::Task<ErrorOr<std::optional<std::string>>> {
        co_return co_await firmware::firmware_pick_package(installed_dialogs());
    }));
    table.add(shell::task("firmware_pick_build_directory", []() -> shared::async::Task<ErrorOr<std::optional<std::string>>> {
        co_return co_await firmware::firmware_pick_build_directory(installed_dialogs());
    }));
}

}
