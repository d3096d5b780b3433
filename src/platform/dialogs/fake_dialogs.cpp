#include "platform/dialogs/fake_dialogs.h"

namespace kestrin::platform::dialogs {

void FakeDialogs::answer(Choice choice)
{
    answer_with([choice = std::move(choice)] { return choice; });
}

void FakeDialogs::answer_with(std::function<Choice()> respond)
{
    std::lock_guard lock(m_mutex);
    m_file_answers.push_back(std::move(respond));
}

void FakeDialogs::answer_message(ErrorOr<void> result)
{
    std::lock_guard lock(m_mutex);
    m_message_answers.push_back(std::move(result));
}

std::vector<FakeDialogs::Call> FakeDialogs::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

Choice FakeDialogs::next_file_answer(Kind kind, FileDialog const& dialog)
{
    std::function<Choice()> respond;
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({ kind, dialog, {} });
        if (m_file_answers.empty())
            return Error::from_message("no answer scripted for this dialog");
        respond = std::move(m_file_answers.front());
        m_file_answers.pop_front();
    }
    // Outside the lock: a scripted answer may look at the recorded calls.
    return respond();
}

Choice FakeDialogs::save_file(FileDialog const& dialog) { return next_file_answer(Kind::Save, dialog); }
Choice FakeDialogs::open_file(FileDialog const& dialog) { return next_file_answer(Kind::Open, dialog); }
Choice FakeDialogs::choose_folder(FileDialog const& dialog) { return next_file_answer(Kind::Folder, dialog); }

ErrorOr<void> FakeDialogs::show_message(MessageBox const& message)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({ Kind::Message, {}, message });
    if (m_message_answers.empty())
        return {};
    auto result = std::move(m_message_answers.front());
    m_message_answers.pop_front();
    return result;
}

}
