#include "shell/gtk/main_window.h"

#include "shell/gtk/bridge.h"
#include "shell/gtk/main_thread.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <string_view>

namespace kestrin::shell::gtk {

namespace {

using namespace std::chrono_literals;

constexpr auto kMainThreadPatience = 10s;

std::atomic<PageId> g_next_page { 1 };

PageId new_page() { return g_next_page++; }

Error closed_error(std::string const& label) { return Error::from_message("The window " + label + " is closed"); }

// A frame of its own, so that ThreadSanitizer's stack shows MainWindow::start_dragging as the caller of the GTK
// call, which scripts/tsan-suppressions.txt names.
[[gnu::noinline]] void begin_move_drag(GtkWindow* window, gint button, gint x_root, gint y_root, guint32 time)
{
    gtk_window_begin_move_drag(window, button, x_root, y_root, time);
}

void set_icon(GtkWindow* window, std::span<std::uint8_t const> rgba)
{
    constexpr int side = config::kWindowIconSide;
    if (rgba.size() != side * side * 4)
        return;
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
}

void apply_size_limits(GtkWindow* window, config::WindowSettings const& settings)
{
    GdkGeometry geometry {};
    int hints = 0;
    if (settings.min_width || settings.min_height) {
        geometry.min_width = static_cast<int>(settings.min_width.value_or(0));
        geometry.min_height = static_cast<int>(settings.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings.max_width || settings.max_height) {
        geometry.max_width = settings.max_width ? static_cast<int>(*settings.max_width) : G_MAXINT;
        geometry.max_height = settings.max_height ? static_cast<int>(*settings.max_height) : G_MAXINT;
        hints |= GDK_HINT_MAX_SIZE;
    }
    // Without hints this clears those set before.
    gtk_window_set_geometry_hints(window, nullptr, hints ? &geometry : nullptr, static_cast<GdkWindowHints>(hints));
}

WebKitUserContentManager* make_content_manager(std::string const& bridge_script)
{
    auto* content = webkit_user_content_manager_new();
    auto own_pages = std::string(bridge::kOrigin) + "/*";
    char const* allowed[] = { own_pages.c_str(), nullptr };
    auto* script = webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::kHandlerName.data(), nullptr);
    return content;
}

}

MainWindow::MainWindow(config::WindowSettings const& settings, WebKitWebContext* context, std::string const& bridge_script,
    std::span<std::uint8_t const> icon_rgba, WindowEvents& events)
    : m_label(settings.label)
    , m_settings(settings)
    , m_start_uri(fmt::format("{}/{}", bridge::kOrigin, std::string_view(settings.url).substr(settings.url.starts_with('/') ? 1 : 0)))
    , m_events(events)
    , m_page(new_page())
{
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(settings.width), static_cast<int>(settings.height));
    apply_size_limits(window, settings);
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_deletable(window, settings.closable);
    gtk_window_set_keep_above(window, settings.always_on_top);
    gtk_window_set_keep_below(window, settings.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
    gtk_window_set_accept_focus(window, settings.focusable);
    gtk_window_set_focus_on_map(window, settings.focus_on_create);
    set_icon(window, icon_rgba);
    if (settings.transparent) {
        // Without a compositor there is no RGBA visual; the window is then opaque.
        if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(m_window)))
            gtk_widget_set_visual(m_window, visual);
        gtk_widget_set_app_paintable(m_window, TRUE);
    }

    m_content = make_content_manager(bridge_script);
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", m_content, nullptr));
    auto const& color = settings.background_color;
    GdkRGBA background { color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0 };
    webkit_web_view_set_background_color(m_view, &background);
    auto* web_settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_javascript(web_settings, !settings.scripts_disabled);
    if (settings.developer_tools)
        webkit_settings_set_enable_developer_extras(web_settings, *settings.developer_tools);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show(GTK_WIDGET(m_view));

    connect(m_window, "delete-event", G_CALLBACK(on_delete));
    connect(m_window, "destroy", G_CALLBACK(on_destroy));
    auto message_signal = "script-message-with-reply-received::" + std::string(bridge::kHandlerName);
    connect(m_content, message_signal.c_str(), G_CALLBACK(on_script_message));
    connect(m_view, "load-changed", G_CALLBACK(on_load_changed));
    connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy));
    connect(m_view, "button-press-event", G_CALLBACK(on_button_press));
    connect(m_view, "button-release-event", G_CALLBACK(on_button_release));

    if (settings.visible)
        show_now();
}

MainWindow::~MainWindow()
{
    disconnect_all();
    if (m_window)
        gtk_widget_destroy(std::exchange(m_window, nullptr));
    if (m_content)
        g_object_unref(std::exchange(m_content, nullptr));
}

void MainWindow::connect(gpointer instance, char const* signal, GCallback callback)
{
    m_handlers.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
}

void MainWindow::disconnect_all()
{
    for (auto [instance, handler] : m_handlers)
        g_signal_handler_disconnect(instance, handler);
    m_handlers.clear();
}

void MainWindow::show_now()
{
    if (!m_window)
        return;
    gtk_widget_show(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
}

void MainWindow::focus_now()
{
    if (m_window)
        gtk_window_present(GTK_WINDOW(m_window));
}

ErrorOr<void> MainWindow::act(void (MainWindow::*action)())
{
    if (!on_main_thread()) {
        post_to_main([self = weak_from_this(), action] {
            if (auto window = self.lock())
                (window.get()->*action)();
        });
        return {};
    }
    if (!m_window)
        return closed_error(m_label);
    (this->*action)();
    return {};
}

ErrorOr<void> MainWindow::show() { return act(&MainWindow::show_now); }

ErrorOr<void> MainWindow::set_focus() { return act(&MainWindow::focus_now); }

ErrorOr<bool> MainWindow::is_visible()
{
    if (on_main_thread()) {
        if (!m_window)
            return closed_error(m_label);
        return static_cast<bool>(gtk_widget_get_visible(m_window));
    }
    auto answer = std::make_shared<std::promise<ErrorOr<bool>>>();
    auto future = answer->get_future();
    post_to_main([self = weak_from_this(), answer] {
        auto window = self.lock();
        if (!window)
            answer->set_value(Error::from_message("The window is gone"));
        else
            answer->set_value(window->is_visible());
    });
    // The loop may have ended, and then no answer comes.
    if (future.wait_for(kMainThreadPatience) != std::future_status::ready)
        return Error::from_message("The main thread did not answer");
    return future.get();
}

void MainWindow::set_min_size(std::optional<std::pair<double, double>> size)
{
    if (!m_window)
        return;
    m_settings.min_width = size ? std::optional(size->first) : std::nullopt;
    m_settings.min_height = size ? std::optional(size->second) : std::nullopt;
    apply_size_limits(GTK_WINDOW(m_window), m_settings);
}

void MainWindow::load_start_page()
{
    if (m_view)
        webkit_web_view_load_uri(m_view, m_start_uri.c_str());
}

void MainWindow::evaluate(std::string const& script)
{
    if (m_view)
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void MainWindow::request_close()
{
    // Queued: the request may end in the window's destruction, which must not happen below a signal of its own.
    queue_on_main([self = weak_from_this()] {
        auto window = self.lock();
        if (!window || !window->m_window)
            return;
        if (!window->m_events.on_close_requested(*window))
            gtk_widget_destroy(window->m_window);
    });
}

void MainWindow::start_dragging()
{
    if (!m_window || !gtk_widget_get_visible(m_window))
        return;
    auto press = std::exchange(m_held_press, std::nullopt);
    if (!press) {
        // The press may have gone to another widget; the pointer itself still knows its buttons.
        auto* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(m_window)));
        GdkModifierType buttons {};
        gdk_window_get_device_position(gdk_get_default_root_window(), pointer, nullptr, nullptr, &buttons);
        if (!(buttons & GDK_BUTTON1_MASK))
            return;
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        press = Press { 1, x, y, GDK_CURRENT_TIME };
    }
    begin_move_drag(GTK_WINDOW(m_window), static_cast<gint>(press->button), press->x_root, press->y_root, press->time);
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self)
{
    if (event->type == GDK_BUTTON_PRESS)
        static_cast<MainWindow*>(self)->m_held_press = Press { event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time };
    return FALSE;
}

gboolean MainWindow::on_button_release(GtkWidget*, GdkEventButton*, gpointer self)
{
    static_cast<MainWindow*>(self)->m_held_press.reset();
    return FALSE;
}

bool MainWindow::shows_app_origin() const { return m_window && bridge::is_app_origin(m_committed_uri); }

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self)
{
    auto* window = static_cast<MainWindow*>(self);
    return window->m_events.on_close_requested(*window) ? TRUE : FALSE;
}

void MainWindow::on_destroy(GtkWidget*, gpointer self)
{
    auto* window = static_cast<MainWindow*>(self);
    // The view and the content manager die with the toplevel; nothing of theirs may be touched any more.
    window->disconnect_all();
    window->m_window = nullptr;
    window->m_view = nullptr;
    window->m_events.on_destroyed(*window);
}

gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self)
{
    auto* window = static_cast<MainWindow*>(self);
    window->m_events.on_message(*window, message, reply);
    return TRUE;
}

void MainWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self)
{
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    auto* window = static_cast<MainWindow*>(self);
    char const* uri = webkit_web_view_get_uri(view);
    window->m_committed_uri = uri ? uri : "";
    auto gone = std::exchange(window->m_page, new_page());
    window->m_events.on_page_committed(*window, gone);
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // Navigation decisions do not say which frame navigates; a response does. Frames may show other
        // origins, the top frame only the application's own pages.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE;
        char const* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        if (uri && bridge::is_app_origin(uri))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

}
