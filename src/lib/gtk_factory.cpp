#include "lib/gtk_factory.h"

#include "shell/gtk/gtk_application.h"

namespace kestrin::lib {

ApplicationFactory gtk_application_factory()
{
    return [](ApplicationContext context) -> ErrorOr<std::unique_ptr<shell::Application>> {
        auto app = TRY(shell::gtk::GtkApplication::create({
            .config = std::move(context.config),
            .assets = context.assets,
            .permissions = std::move(context.main_window_permissions),
            .window_icon = context.default_window_icon,
        }));
        return std::unique_ptr<shell::Application>(std::move(app));
    };
}

}
