#include "lib/commands/commands.h"

#include "app/app_package_download.h"
#include "app/external_links.h"
#include "app/files/files.h"
#include "app/updates/updates.h"
#include "lib/app_services.h"
#include "modules/installer/installer.h"

namespace kestrin::lib::commands {

namespace {

using shared::async::Task;
using shared::json::OrderedJson;

Task<ErrorOr<std::shared_ptr<AppServices const>>> services_for_task() { co_return app_services(); }

}

void register_application_commands(shell::CommandTable& table)
{
    table.add(shell::in_place("get_app_update_support", shell::inputs::app(),
        [](shell::AppHandle&) -> ErrorOr<app::updates::AppUpdateSupport> {
            auto services = TRY(app_services());
            return app::updates::get_app_update_support(services->updates);
        }));
    table.add(shell::task("check_for_app_updates", shell::inputs::app(),
        [](shell::AppHandle&) -> Task<ErrorOr<app::updates::AppUpdateCheckResult>> {
            CO_TRY_ASSIGN(auto services, co_await services_for_task());
            co_return co_await app::updates::check_for_app_updates(services->updates);
        }));
    table.add(shell::task("install_app_update", shell::inputs::app(), shell::args::optional_text("expectedVersion"),
        [](shell::AppHandle&, std::optional<std::string> expected_version) -> Task<ErrorOr<app::updates::AppUpdateCheckResult>> {
            CO_TRY_ASSIGN(auto services, co_await services_for_task());
            co_return co_await app::updates::install_app_update(services->updates, std::move(expected_version));
        }));

    table.add(shell::task("download_app_package", shell::args::text("url"),
        [](std::string url) -> Task<ErrorOr<OrderedJson>> {
            CO_TRY_ASSIGN(auto result, co_await app::commands::download_app_package(std::move(url)));
            co_return result.to_json();
        }));

    table.add(shell::task("save_text_file", shell::args::text("defaultFileName"), shell::args::text("contents"),
        [](std::string default_file_name, std::string contents) -> Task<ErrorOr<bool>> {
            CO_TRY_ASSIGN(auto services, co_await services_for_task());
            co_return co_await app::files::save_text_file(services->dialogs, std::move(default_file_name), std::move(contents));
        }));
    table.add(shell::task("save_work_package", shell::args::text("sourcePath"), shell::args::text("defaultFileName"),
        [](std::string source_path, std::string default_file_name) -> Task<ErrorOr<bool>> {
            CO_TRY_ASSIGN(auto services, co_await services_for_task());
            auto cache_dir = app::files::work_package_cache_dir(shared::env::process_environment());
            co_return co_await app::files::save_work_package(services->dialogs, std::move(cache_dir), std::move(source_path),
                std::move(default_file_name));
        }));
    table.add(shell::task("pick_maintenance_package", shell::args::text("kind"),
        [](std::string kind) -> Task<ErrorOr<std::optional<std::string>>> {
            CO_TRY_ASSIGN(auto services, co_await services_for_task());
            co_return co_await app::files::pick_maintenance_package(services->dialogs, std::move(kind));
        }));

    // The probes wait for their programs (each up to its time limit), so they run off the window's thread.
    table.add(shell::task("check_environment", []() -> Task<modules::installer::EnvironmentStatus> {
        auto probe = [] { return modules::installer::check_environment(); };
        co_return co_await shared::async::spawn_blocking(std::move(probe));
    }));

    table.add(shell::in_place("open_external_url", shell::args::text("url"), [](std::string const& url) -> ErrorOr<void> {
        auto services = TRY(app_services());
        return app::commands::open_external_url(*services->opener, url);
    }));
    table.add(shell::in_place("debug_log", shell::args::text("level"), shell::args::text("text"),
        [](std::string const& level, std::string const& text) { app::commands::debug_log(level, text); }));
}

}
