#pragma once
// The Linux back end of `MusicDesktopApp`: the application does not exist on this system.

#include "platform/music/music_app.h"

namespace kestrin::platform::music {

class LinuxMusicApp final : public MusicDesktopApp {
public:
    bool installed() override { return false; }
    std::optional<pid_t> running_pid() override { return std::nullopt; }
    bool control_allowed() override { return false; }
    std::unique_ptr<ApplicationElement> open_application(pid_t, std::chrono::milliseconds) override { return nullptr; }
    ErrorOr<void> open_in_background(std::string_view, std::chrono::milliseconds) override;
};

}
