#pragma once
// Native dialogs: a message box, an open-file dialog with filters, a folder chooser and a save-file dialog.
// Every call waits until the user answers, so it belongs on a blocking-pool thread, never on the main thread.

#include "shared/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::platform::dialogs {

struct FileFilter {
    std::string name;
    // Without the leading dot, e.g. "zip" or "tar.gz".
    std::vector<std::string> extensions;

    bool operator==(FileFilter const&) const = default;
};

// What a file dialog shows; unset fields stay at the toolkit's defaults.
struct FileDialog {
    std::optional<std::string> title;
    // The name offered in a save dialog.
    std::optional<std::string> suggested_name;
    std::vector<FileFilter> filters;

    bool operator==(FileDialog const&) const = default;
};

enum class MessageKind { Info, Warning, Error };

struct MessageBox {
    std::string title;
    std::string text;
    MessageKind kind { MessageKind::Info };

    bool operator==(MessageBox const&) const = default;
};

// A chosen path, or nothing when the user cancelled. An error means the dialog could not be shown or answered.
using Choice = ErrorOr<std::optional<std::filesystem::path>>;

class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual Choice save_file(FileDialog const&) = 0;
    // One existing file.
    virtual Choice open_file(FileDialog const&) = 0;
    virtual Choice choose_folder(FileDialog const&) = 0;
    // Returns once the user has dismissed the box.
    virtual ErrorOr<void> show_message(MessageBox const&) = 0;
};

}
