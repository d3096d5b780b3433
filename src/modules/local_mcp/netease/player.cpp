#include "modules/local_mcp/netease/player.h"

#include "modules/local_mcp/netease/error.h"
#include "shared/text.h"

namespace kestrin::modules::local_mcp::netease::player {

namespace {

enum class PlaybackItem { None, Play, Pause };

struct FoundItem {
    PlaybackItem kind { PlaybackItem::None };
    platform::music::MenuItem item;
};

std::string_view trimmed_title(platform::music::MenuItem const& item)
{
    return item.title ? shared::text::trim(*item.title) : std::string_view {};
}

// The playback item of the "Control" menu: "Play" while paused, "Pause" while playing.
FoundItem find_control_menu_item(platform::music::ApplicationElement& element)
{
    auto bar = element.menu_bar();
    if (!bar)
        return {};
    for (auto const& bar_item : *bar) {
        auto title = trimmed_title(bar_item);
        if (title != "Control" && title != "控制")
            continue;
        for (auto const& menu : bar_item.children) {
            for (auto const& menu_item : menu.children) {
                auto item_title = trimmed_title(menu_item);
                if (item_title == "Play" || item_title == "播放")
                    return { PlaybackItem::Play, menu_item };
                if (item_title == "Pause" || item_title == "暂停")
                    return { PlaybackItem::Pause, menu_item };
            }
        }
    }
    return {};
}

}

ErrorOr<bool> pause(Context const& context)
{
    auto& app = *context.app;
    if (!app.installed())
        return code_error(codes::kDesktopMissing);
    auto pid = app.running_pid();
    if (!pid || *pid <= 0)
        return false;
    if (!app.control_allowed())
        return code_error(codes::kPlaybackControlUnavailable);
    auto element = app.open_application(*pid, context.timing.messaging_timeout);
    if (!element)
        return code_error(codes::kPlaybackControlUnavailable);
    auto found = find_control_menu_item(*element);
    if (found.kind == PlaybackItem::None)
        return code_error(codes::kPlaybackControlUnavailable);
    if (found.kind == PlaybackItem::Play)
        return false;
    if (!element->press(found.item))
        return code_error(codes::kPlaybackControlUnavailable);
    auto deadline = context.now() + context.timing.pause_confirmation;
    while (true) {
        if (find_control_menu_item(*element).kind == PlaybackItem::Play)
            return true;
        if (context.now() > deadline)
            return code_error(codes::kPauseUnconfirmed);
        context.sleep(context.timing.pause_poll);
    }
}

}
