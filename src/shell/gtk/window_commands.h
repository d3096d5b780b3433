#pragma once
// The window and webview plugins: a frameless page moves, minimizes, maximizes and closes its window and reads
// its state. Each command acts on the window whose page calls it. Sizes and positions are in physical pixels.

#include "shell/gtk/builtin_commands.h"
#include "shell/gtk/main_window.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shell::gtk {

struct WindowDirectory {
    // The window labelled `label`, or null.
    std::function<std::shared_ptr<MainWindow>(std::string_view label)> find;
    // The labels of the windows that exist.
    std::function<std::vector<std::string>()> labels;
};

// Adds the window commands the main window may call; "plugin:window|close" raises a close request, which the
// run-event handler may refuse, instead of destroying the window.
void add_window_commands(BuiltinCommands&, WindowDirectory);

// Adds "plugin:webview|set_webview_zoom".
void add_webview_commands(BuiltinCommands&, WindowDirectory);

}
