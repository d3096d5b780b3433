#include "platform/music/linux_music_app.h"

namespace kestrin::platform::music {

ErrorOr<void> LinuxMusicApp::open_in_background(std::string_view, std::chrono::milliseconds)
{
    return Error::from_message("The music desktop application is not available on Linux");
}

std::shared_ptr<MusicDesktopApp> installed_app()
{
    return std::make_shared<LinuxMusicApp>();
}

}
