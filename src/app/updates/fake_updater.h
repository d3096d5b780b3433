#pragma once
// An updater for tests: answers as told and records every call, in order, as a line of text
// ("session_in_progress", "set_feed_url_override <url>", "set_proceed_answer yes", "check_for_updates", ...).

#include "app/updates/updater.h"

#include <mutex>
#include <vector>

namespace kestrin::app::updates {

class FakeUpdater final : public Updater {
public:
    bool session_running { false };
    bool accepts_checks { true };

    // Adds a line of the caller's own, so other fakes' calls can be ordered among the updater's.
    void record(std::string line);
    std::vector<std::string> calls() const;

    bool session_in_progress() override;
    bool can_check_for_updates() override;
    void set_feed_url_override(std::string url) override;
    void set_proceed_answer(Proceed) override;
    void check_for_update_information() override;
    void check_for_updates() override;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

}
