#include "lib/commands/commands.h"

#include "app/hotkey_overlay/hotkey_overlay.h"
#include "shared/async.h"

namespace kestrin::lib::commands {

namespace hotkey = kestrin::app::hotkey_overlay;
using StatusReply = ErrorOr<shared::json::OrderedJson>;
using shared::async::Task;

static StatusReply as_reply(ErrorOr<hotkey::VoiceHotkeyStatus> status)
{
    if (!status)
        return status.error();
    return hotkey::to_json(*status);
}

// The hotkey's bodies wait: for the shortcut service, for the state's locks and, on the first chord, for the
// key listener to start. They run on the blocking pool so the window's thread never waits with them.
template<typename Body>
static Task<StatusReply> off_main_thread(Body body)
{
    auto job = [body = std::move(body)] { return as_reply(body()); };
    co_return co_await shared::async::spawn_blocking(std::move(job));
}

void register_voice_hotkey_commands(shell::CommandTable& table)
{
    // The shortcut service, key listener and emitter that start-up registered with the state.
    table.add(shell::task("register_voice_hotkey", shell::inputs::app(), shell::inputs::state<hotkey::VoiceHotkeyState>("VoiceHotkeyState"),
        shell::args::boolean("enabled"), shell::args::text("hotkey"),
        [](shell::AppHandle& app, std::shared_ptr<hotkey::VoiceHotkeyState> state, bool enabled, std::string text) -> Task<StatusReply> {
            auto services = app.state<hotkey::HotkeyApp>();
            if (!services)
                co_return services.error();
            auto body = [services = *services, state, enabled, text] { return hotkey::register_voice_hotkey(*services, state, enabled, text); };
            co_return co_await off_main_thread(std::move(body));
        }));
    table.add(shell::task("unregister_voice_hotkey", shell::inputs::app(), shell::inputs::state<hotkey::VoiceHotkeyState>("VoiceHotkeyState"),
        [](shell::AppHandle& app, std::shared_ptr<hotkey::VoiceHotkeyState> state) -> Task<StatusReply> {
            auto services = app.state<hotkey::HotkeyApp>();
            if (!services)
                co_return services.error();
            auto body = [services = *services, state] { return hotkey::unregister_voice_hotkey(*services, *state); };
            co_return co_await off_main_thread(std::move(body));
        }));
    table.add(shell::task("get_voice_hotkey_status", shell::inputs::state<hotkey::VoiceHotkeyState>("VoiceHotkeyState"),
        [](std::shared_ptr<hotkey::VoiceHotkeyState> state) -> Task<StatusReply> {
            auto body = [state] { return hotkey::get_voice_hotkey_status(*state); };
            co_return co_await off_main_thread(std::move(body));
        }));
}

}
