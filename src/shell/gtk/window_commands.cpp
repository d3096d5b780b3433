#include "shell/gtk/window_commands.h"

#include "shell/serialize.h"

#include <cmath>
#include <fmt/format.h>
#include <gtk/gtk.h>

namespace kestrin::shell::gtk {

namespace {

// Builds the row that answers one call on `window`.
using WindowRow = std::function<Command(std::string const& key, std::shared_ptr<MainWindow> window)>;

void add_on_window(BuiltinCommands& commands, WindowDirectory const& windows, std::string key, WindowRow row)
{
    commands.add(std::move(key), [find = windows.find, row = std::move(row)](Call&& call, Caller const& caller) {
        auto window = find(caller.window_label);
        if (!window || window->closed()) {
            call.answer.send(rejected_text(fmt::format("The window {} is closed", caller.window_label)));
            return;
        }
        answer_in_place(row(call.name, std::move(window)), call);
    });
}

// A command without arguments: `body(window)` is its result.
template<typename Body>
void add_window_action(BuiltinCommands& commands, WindowDirectory const& windows, std::string key, Body body)
{
    add_on_window(commands, windows, std::move(key), [body](std::string const& name, std::shared_ptr<MainWindow> window) {
        return in_place(name, [body, window = std::move(window)] { return body(*window); });
    });
}

GtkWindow* toplevel(MainWindow& window) { return window.gtk_window(); }

int scale(MainWindow& window) { return gtk_widget_get_scale_factor(GTK_WIDGET(toplevel(window))); }

GdkWindowState window_state(MainWindow& window)
{
    auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(toplevel(window)));
    return gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState {};
}

Json physical_size(MainWindow& window, int width, int height)
{
    return { { "width", width * scale(window) }, { "height", height * scale(window) } };
}

Json physical_position(MainWindow& window, int x, int y) { return { { "x", x * scale(window) }, { "y", y * scale(window) } }; }

// Frame extents include what the window manager draws around the window; before it is shown, the window itself.
GdkRectangle outer_frame(MainWindow& window)
{
    GdkRectangle frame {};
    if (auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(toplevel(window)))) {
        gdk_window_get_frame_extents(gdk_window, &frame);
        return frame;
    }
    gtk_window_get_position(toplevel(window), &frame.x, &frame.y);
    gtk_window_get_size(toplevel(window), &frame.width, &frame.height);
    return frame;
}

void toggle_maximize(MainWindow& window)
{
    if (gtk_window_is_maximized(toplevel(window)))
        gtk_window_unmaximize(toplevel(window));
    else
        gtk_window_maximize(toplevel(window));
}

// A zoom factor: a finite number above zero.
struct ZoomFactor {
    using Value = double;
    ErrorOr<Value> read(Json const& value) const
    {
        if (!value.is_number())
            return Error::from_message("expected a number, found " + readers::detail::found(value));
        auto factor = value.get<double>();
        if (!std::isfinite(factor) || factor <= 0)
            return Error::from_message(fmt::format("expected a number above 0, found {}", value.dump()));
        return factor;
    }
    std::string describe() const { return "number"; }
};

}

void add_window_commands(BuiltinCommands& commands, WindowDirectory windows)
{
    add_window_action(commands, windows, "plugin:window|close", [](MainWindow& window) { window.request_close(); });
    add_window_action(commands, windows, "plugin:window|minimize", [](MainWindow& window) { gtk_window_iconify(toplevel(window)); });
    add_window_action(commands, windows, "plugin:window|maximize", [](MainWindow& window) { gtk_window_maximize(toplevel(window)); });
    add_window_action(commands, windows, "plugin:window|toggle_maximize", [](MainWindow& window) { toggle_maximize(window); });
    // What a double click on the page's title bar does: a window of fixed size stays as it is.
    add_window_action(commands, windows, "plugin:window|internal_toggle_maximize", [](MainWindow& window) {
        if (gtk_window_get_resizable(toplevel(window)))
            toggle_maximize(window);
    });
    add_window_action(commands, windows, "plugin:window|start_dragging", [](MainWindow& window) { window.start_dragging(); });

    add_window_action(commands, windows, "plugin:window|title", [](MainWindow& window) {
        char const* title = gtk_window_get_title(toplevel(window));
        return std::string(title ? title : "");
    });
    add_window_action(commands, windows, "plugin:window|scale_factor", [](MainWindow& window) { return static_cast<double>(scale(window)); });
    add_window_action(commands, windows, "plugin:window|inner_size", [](MainWindow& window) {
        int width = 0;
        int height = 0;
        gtk_window_get_size(toplevel(window), &width, &height);
        return physical_size(window, width, height);
    });
    add_window_action(commands, windows, "plugin:window|outer_size", [](MainWindow& window) {
        auto frame = outer_frame(window);
        return physical_size(window, frame.width, frame.height);
    });
    add_window_action(commands, windows, "plugin:window|inner_position", [](MainWindow& window) {
        int x = 0;
        int y = 0;
        if (auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(toplevel(window))))
            gdk_window_get_origin(gdk_window, &x, &y);
        else
            gtk_window_get_position(toplevel(window), &x, &y);
        return physical_position(window, x, y);
    });
    add_window_action(commands, windows, "plugin:window|outer_position", [](MainWindow& window) {
        auto frame = outer_frame(window);
        return physical_position(window, frame.x, frame.y);
    });
    add_window_action(commands, windows, "plugin:window|is_maximized", [](MainWindow& window) { return bool(gtk_window_is_maximized(toplevel(window))); });
    add_window_action(commands, windows, "plugin:window|is_minimized", [](MainWindow& window) { return bool(window_state(window) & GDK_WINDOW_STATE_ICONIFIED); });
    add_window_action(commands, windows, "plugin:window|is_fullscreen", [](MainWindow& window) { return bool(window_state(window) & GDK_WINDOW_STATE_FULLSCREEN); });
    add_window_action(commands, windows, "plugin:window|is_visible", [](MainWindow& window) { return bool(gtk_widget_get_visible(GTK_WIDGET(toplevel(window)))); });
    add_window_action(commands, windows, "plugin:window|is_focused", [](MainWindow& window) { return bool(gtk_window_is_active(toplevel(window))); });
    add_window_action(commands, windows, "plugin:window|is_decorated", [](MainWindow& window) { return bool(gtk_window_get_decorated(toplevel(window))); });
    add_window_action(commands, windows, "plugin:window|is_resizable", [](MainWindow& window) { return bool(gtk_window_get_resizable(toplevel(window))); });
    add_window_action(commands, windows, "plugin:window|is_closable", [](MainWindow& window) { return bool(gtk_window_get_deletable(toplevel(window))); });

    commands.add(in_place("plugin:window|get_all_windows", [labels = windows.labels] { return labels(); }));
}

void add_webview_commands(BuiltinCommands& commands, WindowDirectory windows)
{
    add_on_window(commands, windows, "plugin:webview|set_webview_zoom", [](std::string const& name, std::shared_ptr<MainWindow> window) {
        return in_place(name, args::named("value", ZoomFactor {}), [window = std::move(window)](double factor) {
            webkit_web_view_set_zoom_level(window->web_view(), factor);
        });
    });
}

}
