// The application store and marketplace commands.

#include "lib/commands/commands.h"

#include "modules/application_marketplace/marketplace.h"
#include "modules/application_store/state.h"

namespace kestrin::lib::commands {

namespace marketplace = modules::application_marketplace;
namespace store = modules::application_store;

void register_application_store_commands(shell::CommandTable& table)
{
    table.add(shell::task("application_marketplace_refresh", shell::inputs::app(),
        [](shell::AppHandle& app) -> shared::async::Task<marketplace::MarketplaceResult<marketplace::ApplicationMarketplaceView>> {
            co_return co_await marketplace::application_marketplace_refresh(app);
        }));
    table.add(shell::in_place("application_store_cancel_install", shell::inputs::state<store::ApplicationStoreState>("ApplicationStoreState"),
        [](std::shared_ptr<store::ApplicationStoreState> state) { return store::application_store_cancel_install(*state); }));
}

}
