#include "lib/commands/commands.h"

#include "app/expression_resources/install.h"
#include "app/expression_resources/installed.h"
#include "app/expression_resources/release.h"

namespace kestrin::lib::commands {

namespace {

namespace expression_resources = app::expression_resources;
using shared::async::Task;

}

void register_expression_resources_commands(shell::CommandTable& table)
{
    // Reading, hashing and encoding up to 64 MiB of pack is blocking work: it runs on the blocking pool.
    table.add(shell::task("get_desktop_expression_resources", shell::inputs::app(),
        [](shell::AppHandle& app) -> Task<ErrorOr<expression_resources::DesktopExpressionResources>> {
            CO_TRY_ASSIGN(auto root, expression_resources::resource_root(app.app_data_dir()));
            auto load = [root = std::move(root)] { return expression_resources::load_installed(root); };
            co_return co_await shared::async::spawn_blocking(std::move(load));
        }));
    table.add(shell::task("get_latest_desktop_expression_resource_release",
        []() -> Task<ErrorOr<expression_resources::DesktopExpressionResourceRelease>> {
            auto look_up = [] { return expression_resources::latest_release(expression_resources::release_settings()); };
            co_return co_await shared::async::spawn_blocking(std::move(look_up));
        }));
    table.add(shell::task("install_desktop_expression_resources", shell::inputs::app(), shell::args::text("downloadUrl"),
        shell::args::optional_text("fallbackDownloadUrl"), shell::args::text("expectedVersion"),
        [](shell::AppHandle& app, std::string download_url, std::optional<std::string> fallback_download_url,
            std::string expected_version) -> Task<ErrorOr<expression_resources::DesktopExpressionResources>> {
            auto root = expression_resources::resource_root(app.app_data_dir());
            expression_resources::InstallRequest request { std::move(download_url), std::move(fallback_download_url),
                std::move(expected_version) };
            auto install = [root = std::move(root), request = std::move(request)] {
                return expression_resources::install_release(expression_resources::release_settings(), root, request);
            };
            co_return co_await shared::async::spawn_blocking(std::move(install));
        }));
}

}
