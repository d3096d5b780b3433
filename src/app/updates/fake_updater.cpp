#include "app/updates/fake_updater.h"

namespace kestrin::app::updates {

void FakeUpdater::record(std::string line)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(line));
}

std::vector<std::string> FakeUpdater::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

bool FakeUpdater::session_in_progress()
{
    record("session_in_progress");
    return session_running;
}

bool FakeUpdater::can_check_for_updates()
{
    record("can_check_for_updates");
    return accepts_checks;
}

void FakeUpdater::set_feed_url_override(std::string url) { record("set_feed_url_override " + url); }

void FakeUpdater::set_proceed_answer(Proceed proceed) { record(proceed == Proceed::Yes ? "set_proceed_answer yes" : "set_proceed_answer no"); }

void FakeUpdater::check_for_update_information() { record("check_for_update_information"); }

void FakeUpdater::check_for_updates() { record("check_for_updates"); }

}
