#pragma once
// The application on GTK 3 and WebKitGTK 4.1, for the executable: `lib::run(lib::gtk_application_factory())`.

#include "lib/startup.h"

namespace kestrin::lib {

// Builds the GTK application from the context's configuration, web assets, permission set of window "main"
// and window icon. Fails without a display or an application data directory.
ApplicationFactory gtk_application_factory();

}
