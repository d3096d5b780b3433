// The application store, marketplace and publisher commands.

#include "lib/commands/commands.h"

#include "lib/app_services.h"
#include "modules/application_marketplace/marketplace.h"
#include "modules/application_publisher/publisher.h"
#include "modules/application_store/commands/commands.h"
#include "modules/application_store/state.h"

namespace kestrin::lib::commands {

namespace marketplace = modules::application_marketplace;
namespace publisher = modules::application_publisher;
namespace store = modules::application_store;
namespace readers = shell::readers;
namespace store_commands = modules::application_store::commands;

namespace {

auto publish_run_request()
{
    using Request = publisher::ApplicationPublishRunRequest;
    using Action = publisher::ApplicationPublishAction;
    return readers::request<Request>("ApplicationPublishRunRequest", shell::UnknownKeys::Refuse,
        readers::field("action", &Request::action,
            readers::enumeration<Action>("ApplicationPublishAction",
                { { "check", Action::Check }, { "loginStatus", Action::LoginStatus }, { "login", Action::Login }, { "publish", Action::Publish },
                    { "submit", Action::Submit } })),
        readers::field("applicationDir", &Request::application_dir, readers::optional(readers::text())),
        readers::field("commit", &Request::commit, readers::optional(readers::text())),
        readers::field("token", &Request::token, readers::optional(readers::text())));
}

// Both texts are required and nothing else is accepted; the page may also send the two as an array.
auto install_request()
{
    using Request = store_commands::ApplicationStoreInstallRequest;
    return readers::object_or_array(readers::request<Request>("ApplicationStoreInstallRequest", shell::UnknownKeys::Refuse,
        readers::field("spaceId", &Request::space_id, readers::text()), readers::field("commit", &Request::commit, readers::text())));
}

}

void register_application_store_commands(shell::CommandTable& table)
{
    table.add(shell::task("application_marketplace_refresh", shell::inputs::app(),
        [](shell::AppHandle& app) -> shared::async::Task<marketplace::MarketplaceResult<marketplace::ApplicationMarketplaceView>> {
            co_return co_await marketplace::application_marketplace_refresh(app);
        }));
    auto const store_state = shell::inputs::state<store::ApplicationStoreState>("ApplicationStoreState");
    table.add(shell::task("application_store_install", shell::inputs::app(), store_state, shell::args::named("request", install_request()),
        &store_commands::application_store_install));
    table.add(shell::task("application_store_select", shell::inputs::app(), store_state, shell::args::text("applicationId"),
        &store_commands::application_store_select));
    table.add(shell::task("application_store_list_local", shell::inputs::app(), &store_commands::application_store_list_local));
    table.add(shell::task("application_store_uninstall", shell::inputs::app(), store_state, shell::args::text("applicationId"),
        &store_commands::application_store_uninstall));
    table.add(shell::in_place("application_store_cancel_install", store_state,
        [](std::shared_ptr<store::ApplicationStoreState> state) { return store::application_store_cancel_install(*state); }));

    table.add(shell::task("application_publish_pick_directory", []() -> shared::async::Task<ErrorOr<std::optional<std::string>>> {
        auto services = app_services();
        if (!services)
            co_return std::unexpected(std::move(services).error());
        co_return co_await publisher::application_publish_pick_directory((*services)->dialogs);
    }));
    table.add(shell::task("application_publish_run", shell::inputs::app(),
        shell::inputs::state<publisher::ApplicationPublisherState>("ApplicationPublisherState"), shell::args::named("request", publish_run_request()),
        [](shell::AppHandle& app, std::shared_ptr<publisher::ApplicationPublisherState> state,
            publisher::ApplicationPublishRunRequest request) -> shared::async::Task<publisher::PublishResult<publisher::ApplicationPublishRunResult>> {
            co_return co_await publisher::application_publish_run(app, std::move(state), std::move(request));
        }));
    table.add(shell::in_place("application_publish_cancel", shell::inputs::state<publisher::ApplicationPublisherState>("ApplicationPublisherState"),
        [](std::shared_ptr<publisher::ApplicationPublisherState> state) { return state->cancel(); }));
}

}
