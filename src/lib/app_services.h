#pragma once
// The outside services behind the application commands: the browser opener, the native dialogs and the program
// updater with its feed settings. Start-up installs them once, before the event loop; the command bodies read
// them, since most of those commands take no application handle.

#include "app/updates/updates.h"
#include "platform/dialogs/dialogs.h"
#include "platform/url_opener/url_opener.h"
#include "shell/app_handle.h"

#include <memory>

namespace kestrin::lib {

struct AppServices {
    std::shared_ptr<platform::url_opener::UrlOpener> opener;
    std::shared_ptr<platform::dialogs::Dialogs> dialogs;
    app::updates::UpdateContext updates;
};

// The services of the real program: xdg-open, GTK dialogs run on `app`'s main thread, no updater (Linux has
// none) and this build's feed settings.
std::shared_ptr<AppServices const> make_app_services(shell::AppHandle& app);

// Replaces the installed services (start-up, and tests with fakes).
void install_app_services(std::shared_ptr<AppServices const>);
// The installed services; fails when start-up installed none.
ErrorOr<std::shared_ptr<AppServices const>> app_services();

}
