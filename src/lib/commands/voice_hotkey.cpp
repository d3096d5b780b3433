#include "lib/commands/commands.h"

#include "app/hotkey_overlay/hotkey_overlay.h"

namespace kestrin::lib::commands {

namespace hotkey = kestrin::app::hotkey_overlay;
using StatusReply = ErrorOr<shared::json::OrderedJson>;

static StatusReply as_reply(ErrorOr<hotkey::VoiceHotkeyStatus> status)
{
    if (!status)
        return status.error();
    return hotkey::to_json(*status);
}

void register_voice_hotkey_commands(shell::CommandTable& table)
{
    // The shortcut service, key listener and emitter that start-up registered with the state.
    table.add(shell::in_place("register_voice_hotkey", shell::inputs::app(), shell::inputs::state<hotkey::VoiceHotkeyState>("VoiceHotkeyState"),
        shell::args::boolean("enabled"), shell::args::text("hotkey"),
        [](shell::AppHandle& app, std::shared_ptr<hotkey::VoiceHotkeyState> state, bool enabled, std::string text) -> StatusReply {
            auto services = TRY(app.state<hotkey::HotkeyApp>());
            return as_reply(hotkey::register_voice_hotkey(*services, state, enabled, text));
        }));
    table.add(shell::in_place("unregister_voice_hotkey", shell::inputs::app(), shell::inputs::state<hotkey::VoiceHotkeyState>("VoiceHotkeyState"),
        [](shell::AppHandle& app, std::shared_ptr<hotkey::VoiceHotkeyState> state) -> StatusReply {
            auto services = TRY(app.state<hotkey::HotkeyApp>());
            return as_reply(hotkey::unregister_voice_hotkey(*services, *state));
        }));
    table.add(shell::in_place("get_voice_hotkey_status", shell::inputs::state<hotkey::VoiceHotkeyState>("VoiceHotkeyState"),
        [](std::shared_ptr<hotkey::VoiceHotkeyState> state) -> StatusReply {
            return as_reply(hotkey::get_voice_hotkey_status(*state));
        }));
}

}
