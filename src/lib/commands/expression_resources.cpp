#include "lib/commands/commands.h"

#include "app/expression_resources/installed.h"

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
}

}
