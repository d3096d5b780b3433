#include "platform/dialogs/gtk_dialogs.h"

#include "shared/tsan_annotations.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <gtk/gtk.h>
#include <thread>
#include <unistd.h>

namespace kestrin::platform::dialogs {
namespace {

using testing::ErrorMessage;
using testing::IsOk;
using testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Optional;

// Jobs wait in the default main context for the main thread. (g_main_context_invoke would run them on the
// calling thread whenever the main thread is between two iterations.)
void run_on_default_context(std::function<void()> job)
{
    auto* held = new std::function<void()>(std::move(job));
    shared::tsan_release_before_handover(held);
    g_idle_add(
        [](gpointer data) -> gboolean {
            shared::tsan_acquire_after_handover(data);
            auto* job = static_cast<std::function<void()>*>(data);
            (*job)();
            delete job;
            return G_SOURCE_REMOVE;
        },
        held);
}

// Iterates the main loop until `done` holds; the deadline is this test's watchdog.
template<typename Condition>
bool pump_until(Condition done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

template<typename Type>
Type* visible_toplevel(GType type)
{
    Type* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = static_cast<Type*>(item->data);
    }
    g_list_free(toplevels);
    return found;
}

std::vector<std::string> filter_names(GtkFileChooser* chooser)
{
    std::vector<std::string> names;
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    for (GSList* item = filters; item; item = item->next)
        names.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(item->data)));
    g_slist_free(filters);
    return names;
}

bool filter_accepts(GtkFileChooser* chooser, char const* name)
{
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    GtkFileFilterInfo info {};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    bool accepted = filters && gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &info);
    g_slist_free(filters);
    return accepted;
}

class GtkDialogsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Watchdog: a dialog that never answers leaves its worker waiting; end the whole run instead.
        ::alarm(90);
        ::setenv("GTK_USE_PORTAL", "0", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        s_display = gtk_init_check(nullptr, nullptr);
    }

    void SetUp() override
    {
        if (!s_display)
            GTEST_SKIP() << "no display (run under xvfb-run)";
    }

    // Calls `ask` on a worker thread, as the blocking pool would, and lets the main loop run meanwhile.
    template<typename Result>
    std::future<Result> ask_from_worker(std::function<Result()> ask)
    {
        return std::async(std::launch::async, std::move(ask));
    }

    GtkDialogs m_dialogs { run_on_default_context };
    static inline bool s_display = false;
};

TEST_F(GtkDialogsTest, save_dialog_shows_name_and_filters_and_answers_the_chosen_path)
{
    testing::TempDir directory;
    auto answer = ask_from_worker<Choice>([&] {
        return m_dialogs.save_file({ .title = "Export", .suggested_name = "pack.zip", .filters = { { "Work ZIP", { "zip" } } } });
    });

    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = visible_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG)); }));
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Export");
    char* current_name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(current_name, "pack.zip");
    g_free(current_name);
    EXPECT_THAT(filter_names(chooser), ElementsAre("Work ZIP"));
    EXPECT_TRUE(filter_accepts(chooser, "PACK.ZIP"));
    EXPECT_TRUE(filter_accepts(chooser, "pack.zip"));
    EXPECT_FALSE(filter_accepts(chooser, "pack.zip.txt"));

    gtk_file_chooser_set_current_folder(chooser, directory.path().c_str());
    gtk_file_chooser_set_current_name(chooser, "chosen.zip");
    // The chooser changes folder in the background and ignores the accept button until it has.
    ASSERT_TRUE(pump_until([&] {
        char* folder = gtk_file_chooser_get_current_folder(chooser);
        bool changed = folder && directory.path() == folder;
        g_free(folder);
        return changed;
    }));
    // The accept button, as a user would press it: the chooser checks the name before it answers.
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));

    ASSERT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_THAT(answer.get(), IsOkAndHolds(Optional(directory / "chosen.zip")));
}

TEST_F(GtkDialogsTest, cancelling_an_open_dialog_answers_nothing)
{
    auto answer = ask_from_worker<Choice>([&] { return m_dialogs.open_file({ .title = "Pick" }); });

    GtkFileChooserDialog* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = visible_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG)); }));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);

    ASSERT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_THAT(answer.get(), IsOkAndHolds(std::optional<std::filesystem::path>()));
}

TEST_F(GtkDialogsTest, message_box_returns_once_dismissed)
{
    auto answer = ask_from_worker<ErrorOr<void>>([&] {
        return m_dialogs.show_message({ .title = "Kestrin", .text = "无法退出", .kind = MessageKind::Error });
    });

    GtkMessageDialog* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = visible_toplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG)); }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Kestrin");
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "无法退出");
    g_free(text);
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    ASSERT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_THAT(answer.get(), IsOk());
}

// Waiting on the main thread would stop the very loop that has to show the dialog.
TEST_F(GtkDialogsTest, a_call_on_the_main_thread_fails_at_once)
{
    std::optional<Choice> answer;
    auto call = [&] { answer = m_dialogs.save_file({}); };
    g_idle_add(
        [](gpointer data) -> gboolean {
            (*static_cast<decltype(call)*>(data))();
            return G_SOURCE_REMOVE;
        },
        &call);

    ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
    EXPECT_THAT(*answer, ErrorMessage("a dialog cannot be awaited on the main thread"));
}

TEST(GtkDialogsWithoutLoop, a_dropped_main_thread_job_ends_the_wait)
{
    GtkDialogs dialogs([](std::function<void()>) {});
    EXPECT_THAT(dialogs.open_file({}), ErrorMessage("the dialog closed without an answer"));
    EXPECT_THAT(dialogs.show_message({}), ErrorMessage("the dialog closed without an answer"));
}

TEST(CaseInsensitiveGlob, covers_every_letter_and_keeps_dots)
{
    EXPECT_EQ(case_insensitive_glob("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(case_insensitive_glob("mp4"), "*.[mM][pP]4");
}

}
}
