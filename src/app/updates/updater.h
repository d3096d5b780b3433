#pragma once
// The update framework the update commands drive: whether an update session runs, whether a check would be
// accepted, the feed it reads, and the two checks. An implementation runs each call on the main thread while
// the caller waits. This build has none on Linux: the commands then see no updater at all.

#include <string>

namespace kestrin::app::updates {

enum class Proceed { Yes, No };

class Updater {
public:
    virtual ~Updater() = default;

    virtual bool session_in_progress() = 0;
    virtual bool can_check_for_updates() = 0;
    // The feed the framework reads from now on, in place of its built-in one.
    virtual void set_feed_url_override(std::string url) = 0;
    // What the framework is told when it asks whether to go on with an update.
    virtual void set_proceed_answer(Proceed) = 0;
    // A background probe for an update, without windows.
    virtual void check_for_update_information() = 0;
    // The user-facing check: the framework offers, downloads, verifies, installs and relaunches by itself.
    virtual void check_for_updates() = 0;
};

}
