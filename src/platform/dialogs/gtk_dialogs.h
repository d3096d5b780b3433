#pragma once
// Dialogs on GTK 3: GtkFileChooserNative and GtkMessageDialog, built and shown on the main thread without a
// nested loop; the calling thread waits for the response signal.

#include "platform/dialogs/dialogs.h"

#include <functional>
#include <string>

namespace kestrin::platform::dialogs {

// Runs a job on the GTK main thread; a job that is dropped without running counts as an unanswered dialog.
using RunOnMain = std::function<void(std::function<void()>)>;

class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(RunOnMain run_on_main);

    Choice save_file(FileDialog const&) override;
    Choice open_file(FileDialog const&) override;
    Choice choose_folder(FileDialog const&) override;
    ErrorOr<void> show_message(MessageBox const&) override;

private:
    RunOnMain m_run_on_main;
};

// A glob that matches names ending in "." and `extension` in any letter case ("zip" → "*.[zZ][iI][pP]").
std::string case_insensitive_glob(std::string_view extension);

}
