// The device maintenance commands: the robot's serial ports, maintenance jobs and the worker's queries.

#include "lib/commands/commands.h"

#include "modules/maintenance/commands.h"
#include "modules/maintenance/ports.h"
#include "modules/maintenance/runner.h"
#include "shared/blocking.h"

namespace kestrin::lib::commands {

namespace {

namespace maintenance = modules::maintenance::commands;
using maintenance::DesktopMaintenanceState;
using shared::async::Task;
using shell::Json;

struct StartRequestReader {
    using Value = maintenance::DesktopMaintenanceStartRequest;
    ErrorOr<Value> read(Json const& value) const { return maintenance::read_start_request(value); }
    std::string describe() const { return "DesktopMaintenanceStartRequest"; }
};

}

void register_maintenance_commands(shell::CommandTable& table)
{
    auto const state = shell::inputs::state<DesktopMaintenanceState>("DesktopMaintenanceState");
    auto const request = shell::args::named("request", StartRequestReader {});

    table.add(shell::task("desktop_maintenance_list_ports", shell::inputs::app(), [](shell::AppHandle&) -> Task<ErrorOr<Json>> {
        auto list = [] { return modules::maintenance::ports::list_robot_ports(); };
        co_return co_await shared::async::spawn_blocking_or_message(std::move(list), "等待桌面维护端口查询失败：");
    }));
    table.add(shell::task("desktop_maintenance_query", shell::inputs::app(), shell::args::text("operation"), shell::args::json("payload"),
        [](shell::AppHandle& app, std::string operation, Json payload) -> Task<ErrorOr<Json>> {
            CO_TRY_ASSIGN(auto prepared, maintenance::query_payload(operation, std::move(payload)));
            auto ask = [resource_dir = app.resource_dir(), operation = std::move(operation), prepared = std::move(prepared)] {
                return maintenance::worker_query(resource_dir, operation, prepared);
            };
            co_return co_await shared::async::spawn_blocking_or_message(std::move(ask), "等待桌面维护查询失败：");
        }));
    table.add(shell::in_place("desktop_maintenance_start", shell::inputs::app(), state, request,
        [](shell::AppHandle& app, std::shared_ptr<DesktopMaintenanceState> state, maintenance::DesktopMaintenanceStartRequest request) {
            return maintenance::start(app, std::move(state), std::move(request));
        }));
    table.add(shell::in_place("desktop_maintenance_start_work", shell::inputs::app(), state, request,
        [](shell::AppHandle& app, std::shared_ptr<DesktopMaintenanceState> state, maintenance::DesktopMaintenanceStartRequest request) {
            return maintenance::start_work(app, std::move(state), std::move(request));
        }));
    table.add(shell::in_place("desktop_maintenance_get_job", state, shell::args::text("id"),
        [](std::shared_ptr<DesktopMaintenanceState> state, std::string id) { return maintenance::get_job(*state, id); }));
    table.add(shell::in_place("desktop_maintenance_get_active_job", state,
        [](std::shared_ptr<DesktopMaintenanceState> state) { return maintenance::get_active_job(*state); }));
    table.add(shell::in_place("desktop_maintenance_get_active_jobs", state,
        [](std::shared_ptr<DesktopMaintenanceState> state) { return maintenance::get_active_jobs(*state); }));
}

}
