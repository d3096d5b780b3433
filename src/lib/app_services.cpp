#include "lib/app_services.h"

#include "lib/build_channel.h"
#include "modules/daemon/service.h"
#include "modules/daemon/version.h"
#include "platform/dialogs/gtk_dialogs.h"
#include "platform/url_opener/xdg_open.h"

#include <atomic>

namespace kestrin::lib {

namespace {

class DaemonUpdateHooks final : public app::updates::UpdateDaemonHooks {
public:
    explicit DaemonUpdateHooks(shell::AppHandle& app)
        : m_app(app)
    {
    }
    bool source_runtime_enabled() override { return modules::daemon::service::dev_source_runtime_enabled(); }
    ErrorOr<void> verify_update_runtime() override
    {
        auto state = TRY(m_app.state<modules::daemon::DaemonState>());
        return modules::daemon::service::verify_update_runtime(m_app, *state);
    }

private:
    shell::AppHandle& m_app;
};

std::atomic<std::shared_ptr<AppServices const>> g_services;

}

std::shared_ptr<AppServices const> make_app_services(shell::AppHandle& app)
{
    auto services = std::make_shared<AppServices>();
    services->opener = std::make_shared<platform::url_opener::XdgOpenUrlOpener>();
    services->dialogs = std::make_shared<platform::dialogs::GtkDialogs>([&app](std::function<void()> job) { app.run_on_main(std::move(job)); });
    services->updates.settings = app::updates::UpdateSettings::for_this_build();
    services->updates.settings.test_build = commands::is_test_build();
    services->updates.daemon = std::make_shared<DaemonUpdateHooks>(app);
    return services;
}

void install_app_services(std::shared_ptr<AppServices const> services) { g_services.store(std::move(services)); }

ErrorOr<std::shared_ptr<AppServices const>> app_services()
{
    if (auto services = g_services.load())
        return services;
    return Error::from_message("application services are not installed");
}

}
