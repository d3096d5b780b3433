#pragma once
// The app plugin's identity commands and the dialog plugin, served through the native dialogs layer.

#include "platform/dialogs/dialogs.h"
#include "shell/gtk/builtin_commands.h"

#include <memory>
#include <string>

namespace kestrin::shell::gtk {

struct AppIdentity {
    std::string name;
    std::string version;
    std::string identifier;
};

// Adds "plugin:app|name", "plugin:app|version", "plugin:app|identifier", "plugin:app|shell_version" (the shell
// is built with the program and carries its version) and "plugin:app|bundle_type" (null: the program does not
// run from a package that tells its format).
void add_app_commands(BuiltinCommands&, AppIdentity);

// Adds "plugin:dialog|message", "plugin:dialog|open" and "plugin:dialog|save". They run as tasks and wait on
// the blocking pool while the dialog is open; a message box without a title carries `default_title`.
void add_dialog_commands(BuiltinCommands&, std::shared_ptr<platform::dialogs::Dialogs>, std::string default_title);

}
