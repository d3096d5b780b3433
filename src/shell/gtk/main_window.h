#pragma once
// One application window: a GTK toplevel holding a WebKit web view with the bridge, built from its
// WindowSettings. The window starts hidden unless its settings say otherwise and loads nothing until asked.

#include "config/application_config.h"
#include "shell/app_handle.h"
#include "shell/gtk/builtin_commands.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace kestrin::shell::gtk {

class MainWindow;

// What a window reports to the application, on the main thread.
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    // A message posted to the bridge's handler. The reply may be answered later, from the main thread.
    virtual void on_message(MainWindow&, JSCValue* message, WebKitScriptMessageReply*) = 0;
    // The user asked to close the window; true keeps it open.
    virtual bool on_close_requested(MainWindow&) = 0;
    // The toplevel is gone; the window object only remains for those that still hold it.
    virtual void on_destroyed(MainWindow&) = 0;
    // The top frame committed a new page; `gone` is the page it replaced.
    virtual void on_page_committed(MainWindow&, PageId gone) = 0;
};

class MainWindow final : public Window, public std::enable_shared_from_this<MainWindow> {
public:
    // Main thread only. `bridge_script` is injected into the top frame of pages on the application's origin.
    MainWindow(config::WindowSettings const&, WebKitWebContext*, std::string const& bridge_script,
        std::span<std::uint8_t const> icon_rgba, WindowEvents&);
    ~MainWindow() override;
    MainWindow(MainWindow const&) = delete;
    MainWindow& operator=(MainWindow const&) = delete;

    std::string const& label() const override { return m_label; }
    // From another thread, show and set_focus are queued and succeed at once; is_visible waits for the answer.
    ErrorOr<void> show() override;
    ErrorOr<void> set_focus() override;
    ErrorOr<bool> is_visible() override;

    // The rest runs on the main thread.
    // Loads the page the window's settings name, below the application's origin.
    void load_start_page();
    // Runs `script` in the top frame's page; errors of the script are ignored.
    void evaluate(std::string const& script);
    // Whether the page the top frame shows now lies on the application's origin.
    bool shows_app_origin() const;
    PageId page() const { return m_page; }
    bool closed() const { return m_window == nullptr; }
    // Asks to close the window as its close button does: the close request is delivered from the loop, and the
    // window goes only when nobody refuses it.
    void request_close();
    // Hands the window to the window manager to move with the pointer, while the button pressed in the page
    // (or the pointer's first button) is still held; otherwise, or while the window is hidden, nothing happens.
    void start_dragging();
    // The window's settings as created, with the minimum size the page set since.
    config::WindowSettings const& settings() const { return m_settings; }
    // Replaces the minimum size (logical pixels); without one the window may shrink to any size.
    void set_min_size(std::optional<std::pair<double, double>> size);
    GtkWindow* gtk_window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
    WebKitWebView* web_view() const { return m_view; }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
    static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);

    void connect(gpointer instance, char const* signal, GCallback);
    void disconnect_all();
    // Runs `action` on the main thread: at once there, queued from elsewhere.
    ErrorOr<void> act(void (MainWindow::*action)());
    void show_now();
    void focus_now();

    std::string m_label;
    config::WindowSettings m_settings;
    std::string m_start_uri;
    WindowEvents& m_events;
    GtkWidget* m_window { nullptr };
    WebKitWebView* m_view { nullptr };
    WebKitUserContentManager* m_content { nullptr };
    std::vector<std::pair<gpointer, gulong>> m_handlers;
    std::string m_committed_uri;
    PageId m_page;
    // The button press in the page that is still held.
    struct Press {
        guint button;
        int x_root;
        int y_root;
        guint32 time;
    };
    std::optional<Press> m_held_press;
};

}
