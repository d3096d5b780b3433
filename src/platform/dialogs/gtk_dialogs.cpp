#include "platform/dialogs/gtk_dialogs.h"

#include <atomic>
#include <future>
#include <gtk/gtk.h>
#include <memory>

namespace kestrin::platform::dialogs {

namespace {

// The one answer of a dialog, given exactly once. When the last holder lets go without answering (the main
// loop dropped the job, or the dialog went away without a response) the waiter gets an error, not a hang.
template<typename T>
class Answer {
public:
    ~Answer() { give(Error::from_message("the dialog closed without an answer")); }

    std::future<ErrorOr<T>> future() { return m_promise.get_future(); }

    void give(ErrorOr<T> value)
    {
        if (!m_given.test_and_set())
            m_promise.set_value(std::move(value));
    }

private:
    std::promise<ErrorOr<T>> m_promise;
    std::atomic_flag m_given;
};

using PathAnswer = Answer<std::optional<std::filesystem::path>>;
using DismissAnswer = Answer<void>;

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

Error main_thread_error() { return Error::from_message("a dialog cannot be awaited on the main thread"); }

// Signal data owns one reference to the answer; GTK frees it when the handler goes with its object.
template<typename T>
gpointer hold(std::shared_ptr<T> answer)
{
    return new std::shared_ptr<T>(std::move(answer));
}

template<typename T>
void release(gpointer data, GClosure*)
{
    delete static_cast<std::shared_ptr<T>*>(data);
}

template<typename T>
T& held(gpointer data)
{
    return **static_cast<std::shared_ptr<T>*>(data);
}

void on_file_response(GtkNativeDialog* native, gint response, gpointer data)
{
    auto& answer = held<PathAnswer>(data);
    if (response != GTK_RESPONSE_ACCEPT) {
        answer.give(std::nullopt);
    } else if (char* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
        answer.give(std::filesystem::path(filename));
        g_free(filename);
    } else {
        answer.give(Error::from_message("the chosen file is not on a local file system"));
    }
    // The emission holds its own reference, so the dialog outlives this handler.
    g_object_unref(native);
}

void present_file_chooser(GtkFileChooserAction action, FileDialog const& description, std::shared_ptr<PathAnswer> answer)
{
    auto* native = gtk_file_chooser_native_new(
        description.title ? description.title->c_str() : nullptr, nullptr, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (description.suggested_name)
            gtk_file_chooser_set_current_name(chooser, description.suggested_name->c_str());
    }
    for (auto const& filter : description.filters) {
        auto* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (auto const& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, case_insensitive_glob(extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    g_signal_connect_data(native, "response", G_CALLBACK(on_file_response), hold(std::move(answer)),
        release<PathAnswer>, GConnectFlags {});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void on_message_response(GtkDialog* dialog, gint, gpointer data)
{
    held<DismissAnswer>(data).give({});
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

GtkMessageType message_type(MessageKind kind)
{
    switch (kind) {
    case MessageKind::Info:
        return GTK_MESSAGE_INFO;
    case MessageKind::Warning:
        return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
        return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_OTHER;
}

void present_message(MessageBox const& description, std::shared_ptr<DismissAnswer> answer)
{
    auto* dialog = gtk_message_dialog_new(
        nullptr, GtkDialogFlags {}, message_type(description.kind), GTK_BUTTONS_OK, "%s", description.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), description.title.c_str());
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), hold(std::move(answer)),
        release<DismissAnswer>, GConnectFlags {});
    gtk_widget_show(dialog);
}

Choice run_file_chooser(RunOnMain const& run_on_main, GtkFileChooserAction action, FileDialog const& description)
{
    if (on_main_thread())
        return main_thread_error();
    auto answer = std::make_shared<PathAnswer>();
    auto future = answer->future();
    // Only the main-thread job holds the answer from here on, so dropping the job ends the wait.
    run_on_main([action, description, answer = std::move(answer)] { present_file_chooser(action, description, answer); });
    return future.get();
}

}

GtkDialogs::GtkDialogs(RunOnMain run_on_main)
    : m_run_on_main(std::move(run_on_main))
{
}

Choice GtkDialogs::save_file(FileDialog const& description)
{
    return run_file_chooser(m_run_on_main, GTK_FILE_CHOOSER_ACTION_SAVE, description);
}

Choice GtkDialogs::open_file(FileDialog const& description)
{
    return run_file_chooser(m_run_on_main, GTK_FILE_CHOOSER_ACTION_OPEN, description);
}

Choice GtkDialogs::choose_folder(FileDialog const& description)
{
    return run_file_chooser(m_run_on_main, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, description);
}

ErrorOr<void> GtkDialogs::show_message(MessageBox const& description)
{
    if (on_main_thread())
        return main_thread_error();
    auto answer = std::make_shared<DismissAnswer>();
    auto future = answer->future();
    m_run_on_main([description, answer = std::move(answer)] { present_message(description, answer); });
    return future.get();
}

std::string case_insensitive_glob(std::string_view extension)
{
    std::string glob = "*.";
    for (char c : extension) {
        char lower = static_cast<char>(g_ascii_tolower(c));
        char upper = static_cast<char>(g_ascii_toupper(c));
        if (lower != upper) {
            glob += { '[', lower, upper, ']' };
        } else if (c == '*' || c == '?' || c == '[') {
            glob += { '[', c, ']' };
        } else {
            glob += c;
        }
    }
    return glob;
}

}
