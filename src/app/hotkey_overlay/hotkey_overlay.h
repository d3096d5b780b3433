#pragma once
// The voice-input hotkey: one system-wide hotkey that makes the page start voice input, served either as a
// global shortcut or, for texts naming several ordinary keys and when the system refuses the shortcut, as a
// key chord watched by a listener thread. Each press emits "voice-hotkey-triggered" (no payload) to the page.

#include "app/hotkey_overlay/chord.h"
#include "platform/x11/key_listener.h"
#include "platform/x11/shortcut_service.h"
#include "shared/error.h"
#include "shared/guarded.h"
#include "shared/json.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kestrin::app::hotkey_overlay {

inline constexpr std::string_view kTriggeredEvent = "voice-hotkey-triggered";

// Sends an event to every window of the page. Failures are the emitter's own business.
using EventEmitter = std::function<void(std::string_view event, shared::json::Json const& payload)>;

// What the hotkey needs of the application: the two platform services and the page's event emitter.
struct HotkeyApp {
    std::shared_ptr<platform::x11::ShortcutService> shortcuts;
    std::shared_ptr<platform::x11::KeyListener> key_listener;
    EventEmitter emit;
};

// The answer of all three commands.
struct VoiceHotkeyStatus {
    bool enabled { false };
    bool listener_started { false };
    std::optional<std::string> registered_hotkey;
    bool conflict { false };
    std::optional<std::string> message;
    std::optional<std::string> executable_path;
    bool operator==(VoiceHotkeyStatus const&) const = default;
};

// {"enabled", "listenerStarted", "registeredHotkey", "conflict", "message", "executablePath"} in this order.
shared::json::OrderedJson to_json(VoiceHotkeyStatus const&);

// What became of the key-listener thread: starting, listening, or stopped with a reason.
class ListenerHealth {
public:
    void mark_starting();
    void mark_listening();
    void mark_failed(std::string reason);
    // Waits until the thread is no longer starting (at most `timeout`).
    void wait_while_starting(std::chrono::milliseconds timeout);
    // Why the listener stopped; nullopt while it listens or has not started.
    std::optional<std::string> failure() const;

private:
    enum class Phase { NotStarted, Starting, Listening, Failed };
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Phase m_phase { Phase::NotStarted };
    std::string m_failure;
};

// One per process. Each part is locked on its own; at most one of `shortcut` and `chord` is set.
struct VoiceHotkeyState {
    shared::Guarded<std::optional<platform::x11::Shortcut>> shortcut;
    shared::Guarded<std::optional<KeyboardChord>> chord;
    shared::Guarded<std::unordered_set<platform::x11::KeyIdentity>> pressed_keys;
    shared::Guarded<bool> triggered;
    // Set once, when the listener thread is started; never cleared, so there is never a second thread.
    std::atomic<bool> listener_started { false };
    // Held by a registration or unregistration for its whole run, so two of them never interleave their calls
    // to the shortcut service with each other, whichever threads they run on.
    std::mutex commands;
    ListenerHealth listener;
};

// How long a registration waits for a freshly started listener to begin or fail, so that its answer is true.
inline constexpr std::chrono::milliseconds kListenerStartWait { 2000 };

// Registers `hotkey` (not looked at when `enabled` is false) in place of the current registration. Texts that
// do not parse, a refused shortcut and an unusable key listener are answered with "conflict" true; errors are
// the texts of poisoned locks only.
ErrorOr<VoiceHotkeyStatus> register_voice_hotkey(HotkeyApp const&, std::shared_ptr<VoiceHotkeyState> const&, bool enabled, std::string_view hotkey);
ErrorOr<VoiceHotkeyStatus> unregister_voice_hotkey(HotkeyApp const&, VoiceHotkeyState&);
ErrorOr<VoiceHotkeyStatus> get_voice_hotkey_status(VoiceHotkeyState&);

VoiceHotkeyStatus build_status(std::optional<platform::x11::Shortcut> const& shortcut, std::optional<std::string> chord_text, bool conflict, std::optional<std::string> message);

// The application-wide handler of the shortcut service.
void on_global_shortcut(EventEmitter const&, VoiceHotkeyState&, platform::x11::Shortcut const&, platform::x11::ShortcutState);
// The key listener's callback: keeps the held keys and fires the chord once per completion.
void on_listener_key(EventEmitter const&, VoiceHotkeyState&, platform::x11::KeyEvent const&);

// Starts the listener thread unless one was started before; waits (at most kListenerStartWait) until it listens
// or has failed.
void start_chord_listener(HotkeyApp const&, std::shared_ptr<VoiceHotkeyState> const&);
// The listener thread's body: listens until listening fails, then records and logs why.
void chord_listener_thread(HotkeyApp, std::shared_ptr<VoiceHotkeyState>);

}
