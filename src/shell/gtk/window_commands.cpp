#include "shell/gtk/window_commands.h"

#include "shell/serialize.h"

#include <algorithm>
#include <cctype>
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

// A size in logical pixels: {width, height}, or the same wrapped as {"Logical": {...}}; {"Physical": {...}}
// is divided by the window's scale factor.
struct SizeArgument {
    using Value = std::pair<double, double>;
    int scale { 1 };

    ErrorOr<Value> read(Json const& value) const
    {
        if (!value.is_object())
            return Error::from_message("expected a size object, found " + readers::detail::found(value));
        double divisor = 1;
        Json const* size = &value;
        if (value.size() == 1 && value.contains("Logical")) {
            size = &value["Logical"];
        } else if (value.size() == 1 && value.contains("Physical")) {
            size = &value["Physical"];
            divisor = scale;
        }
        auto width = TRY(dimension(*size, "width"));
        auto height = TRY(dimension(*size, "height"));
        return Value { width / divisor, height / divisor };
    }
    std::string describe() const { return "size"; }

private:
    static ErrorOr<double> dimension(Json const& size, char const* key)
    {
        if (!size.is_object() || !size.contains(key))
            return Error::from_message(readers::detail::missing_field(key));
        auto const& number = size[key];
        if (!number.is_number() || !std::isfinite(number.get<double>()) || number.get<double>() < 0)
            return Error::from_message(readers::detail::field_failure(key, "expected a number of 0 or more, found " + number.dump()));
        return number.get<double>();
    }
};

// A screen coordinate in physical pixels.
struct Coordinate {
    using Value = double;
    ErrorOr<Value> read(Json const& value) const
    {
        if (!value.is_number() || !std::isfinite(value.get<double>()))
            return Error::from_message("expected a number, found " + readers::detail::found(value));
        return value.get<double>();
    }
    std::string describe() const { return "number"; }
};

Json rectangle(GdkRectangle const& area, int scale)
{
    return {
        { "position", { { "x", area.x * scale }, { "y", area.y * scale } } },
        { "size", { { "width", area.width * scale }, { "height", area.height * scale } } },
    };
}

// {name, position, size, scaleFactor, workArea: {position, size}}, in physical pixels.
Json monitor_json(GdkMonitor* monitor)
{
    if (!monitor)
        return nullptr;
    int const scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry {};
    gdk_monitor_get_geometry(monitor, &geometry);
    GdkRectangle work_area {};
    gdk_monitor_get_workarea(monitor, &work_area);
    char const* model = gdk_monitor_get_model(monitor);
    Json json = rectangle(geometry, scale);
    json["name"] = model ? Json(model) : Json(nullptr);
    json["scaleFactor"] = static_cast<double>(scale);
    json["workArea"] = rectangle(work_area, scale);
    return json;
}

GdkDisplay* display_of(MainWindow& window) { return gtk_widget_get_display(GTK_WIDGET(toplevel(window))); }

// The monitor showing the larger part of the window; before the window is shown, the one at its position.
GdkMonitor* current_monitor(MainWindow& window)
{
    if (auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(toplevel(window))))
        return gdk_display_get_monitor_at_window(display_of(window), gdk_window);
    int x = 0;
    int y = 0;
    gtk_window_get_position(toplevel(window), &x, &y);
    return gdk_display_get_monitor_at_point(display_of(window), x, y);
}

Json all_monitors(MainWindow& window)
{
    auto* display = display_of(window);
    Json monitors = Json::array();
    for (int index = 0; index < gdk_display_get_n_monitors(display); ++index)
        monitors.push_back(monitor_json(gdk_display_get_monitor(display, index)));
    return monitors;
}

// The monitor whose area holds the point, or null.
Json monitor_at(MainWindow& window, double x, double y)
{
    auto* display = display_of(window);
    for (int index = 0; index < gdk_display_get_n_monitors(display); ++index) {
        auto* monitor = gdk_display_get_monitor(display, index);
        int const scale = gdk_monitor_get_scale_factor(monitor);
        GdkRectangle area {};
        gdk_monitor_get_geometry(monitor, &area);
        double const left = area.x * scale;
        double const top = area.y * scale;
        if (x >= left && x < left + area.width * scale && y >= top && y < top + area.height * scale)
            return monitor_json(monitor);
    }
    return nullptr;
}

Json cursor_position(MainWindow& window)
{
    auto* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display_of(window)));
    int x = 0;
    int y = 0;
    if (pointer)
        gdk_device_get_position(pointer, nullptr, &x, &y);
    return physical_position(window, x, y);
}

// "dark" when the user's GTK settings ask for a dark theme, else "light".
std::string theme()
{
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string theme_name = name ? name : "";
    g_free(name);
    std::ranges::transform(theme_name, theme_name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return prefer_dark || theme_name.ends_with("dark") ? "dark" : "light";
}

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

    add_window_action(commands, windows, "plugin:window|is_enabled", [](MainWindow& window) { return bool(gtk_widget_get_sensitive(GTK_WIDGET(toplevel(window)))); });
    add_window_action(commands, windows, "plugin:window|is_always_on_top", [](MainWindow& window) { return window.settings().always_on_top; });
    add_window_action(commands, windows, "plugin:window|is_maximizable", [](MainWindow& window) { return window.settings().maximizable; });
    add_window_action(commands, windows, "plugin:window|is_minimizable", [](MainWindow& window) { return window.settings().minimizable; });
    add_window_action(commands, windows, "plugin:window|theme", [](MainWindow&) { return theme(); });
    add_window_action(commands, windows, "plugin:window|cursor_position", [](MainWindow& window) { return cursor_position(window); });
    add_window_action(commands, windows, "plugin:window|current_monitor", [](MainWindow& window) { return monitor_json(current_monitor(window)); });
    add_window_action(commands, windows, "plugin:window|primary_monitor", [](MainWindow& window) {
        return monitor_json(gdk_display_get_primary_monitor(display_of(window)));
    });
    add_window_action(commands, windows, "plugin:window|available_monitors", [](MainWindow& window) { return all_monitors(window); });
    add_on_window(commands, windows, "plugin:window|monitor_from_point", [](std::string const& name, std::shared_ptr<MainWindow> window) {
        return in_place(name, args::named("x", Coordinate {}), args::named("y", Coordinate {}),
            [window = std::move(window)](double x, double y) { return monitor_at(*window, x, y); });
    });

    // Sizes the page gives are logical; the window's minimum size still bounds them.
    add_on_window(commands, windows, "plugin:window|set_size", [](std::string const& name, std::shared_ptr<MainWindow> window) {
        SizeArgument size { scale(*window) };
        return in_place(name, args::named("value", size), [window = std::move(window)](std::pair<double, double> size) {
            gtk_window_resize(toplevel(*window), std::max(1, static_cast<int>(std::lround(size.first))), std::max(1, static_cast<int>(std::lround(size.second))));
        });
    });
    // Null (or no value) takes the minimum away.
    add_on_window(commands, windows, "plugin:window|set_min_size", [](std::string const& name, std::shared_ptr<MainWindow> window) {
        SizeArgument size { scale(*window) };
        return in_place(name, args::named("value", readers::optional(size)),
            [window = std::move(window)](std::optional<std::pair<double, double>> size) { window->set_min_size(size); });
    });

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
