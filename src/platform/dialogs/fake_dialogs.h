#pragma once
// Dialogs for tests: answers are scripted in call order and every call is recorded.

#include "platform/dialogs/dialogs.h"

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace kestrin::platform::dialogs {

class FakeDialogs final : public Dialogs {
public:
    enum class Kind { Save, Open, Folder, Message };
    struct Call {
        Kind kind;
        FileDialog dialog; // empty for a message box
        MessageBox message; // empty for a file dialog
    };

    // The next file dialog answers with `choice`.
    void answer(Choice choice);
    // The next file dialog answers with what `respond` returns when it is shown.
    void answer_with(std::function<Choice()> respond);
    // The next message box answers with `result` (by default every message box is simply dismissed).
    void answer_message(ErrorOr<void> result);

    std::vector<Call> calls() const;

    Choice save_file(FileDialog const&) override;
    Choice open_file(FileDialog const&) override;
    Choice choose_folder(FileDialog const&) override;
    ErrorOr<void> show_message(MessageBox const&) override;

private:
    Choice next_file_answer(Kind, FileDialog const&);

    mutable std::mutex m_mutex;
    std::deque<std::function<Choice()>> m_file_answers;
    std::deque<ErrorOr<void>> m_message_answers;
    std::vector<Call> m_calls;
};

}
