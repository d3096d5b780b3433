/* The floor of any program of kestrin-desktop's shape: a GTK 3 window with a WebKitGTK 4.1 view of a one-line
 * page, shown once the page has loaded, with nothing else. The idle-cost benchmark measures against it. */

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window)
{
    (void)view;
    if (event == WEBKIT_LOAD_FINISHED)
        gtk_widget_show_all(GTK_WIDGET(window));
}

static gboolean on_termination(gpointer data)
{
    (void)data;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_unix_signal_add(SIGTERM, on_termination, NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>ready</p>", "about:blank");
    gtk_main();
    return 0;
}
