#include "app/hotkey_overlay/hotkey_overlay.h"

#include "shared/text.h"
#include "shared/thread.h"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <thread>
#include <variant>

namespace kestrin::app::hotkey_overlay {

using platform::x11::KeyAction;
using platform::x11::KeyEvent;
using platform::x11::Shortcut;
using platform::x11::ShortcutState;

namespace {

constexpr std::string_view kShortcutLock = "Failed to lock voice hotkey state";
constexpr std::string_view kChordLock = "Failed to lock voice hotkey chord state";
constexpr std::string_view kPressedKeysLock = "Failed to lock voice hotkey pressed keys";
constexpr std::string_view kTriggeredLock = "Failed to lock voice hotkey trigger state";

void log_line(std::string_view text)
{
    auto line = fmt::format("[kestrin_desktop_lib::app::hotkey_overlay] {}\n", text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

template<typename T>
ErrorOr<typename shared::Guarded<T>::Locked> lock(shared::Guarded<T>& part, std::string_view poisoned)
{
    auto locked = part.lock();
    if (!locked)
        return Error::from_message(std::string(poisoned));
    return std::move(*locked);
}

std::optional<std::string> executable_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return shared::text::decode_lossy_utf8(path.native());
}

std::string listener_unavailable(std::string_view reason)
{
    return fmt::format("Voice input keyboard listener is unavailable: {}", reason);
}

std::string registration_failed(std::string_view reason)
{
    return fmt::format("Voice input shortcut registration failed. The shortcut may already be used by the system or another app: {}", reason);
}

// Removes every white-space character (the Unicode White_Space property, as trimming sees it).
std::string without_white_space(std::string_view text)
{
    std::string result;
    while (true) {
        auto rest = shared::text::trim(text);
        if (rest.empty())
            return result;
        text.remove_prefix(static_cast<std::size_t>(rest.data() - text.data()));
        std::size_t length = 1;
        while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            ++length;
        result.append(text.substr(0, length));
        text.remove_prefix(length);
    }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

using HotkeyRequest = std::variant<Shortcut, KeyboardChord>;

// A chord when the text names two or more ordinary keys, else a shortcut; the error is the message to answer.
ErrorOr<HotkeyRequest> classify(std::string_view hotkey)
{
    auto tokens = hotkey_tokens(hotkey);
    auto ordinary = std::ranges::count_if(tokens, [](std::string const& token) { return !is_modifier_token(token); });
    if (ordinary >= 2)
        return HotkeyRequest { TRY(parse_chord(hotkey)) };
    auto accelerator = replace_all(without_white_space(hotkey), "CommandOrControl", kCommandOrControlAccelerator);
    auto shortcut = platform::x11::parse_accelerator(accelerator);
    if (!shortcut)
        return Error::from_message(fmt::format("Invalid voice input hotkey: {}", shortcut.error().message));
    return HotkeyRequest { *shortcut };
}

// Clears the chord, the held keys and the trigger, one lock at a time.
ErrorOr<void> clear_chord_state(VoiceHotkeyState& state)
{
    *TRY(lock(state.chord, kChordLock)) = std::nullopt;
    TRY(lock(state.pressed_keys, kPressedKeysLock))->clear();
    *TRY(lock(state.triggered, kTriggeredLock)) = false;
    return {};
}

ErrorOr<void> store_chord(VoiceHotkeyState& state, KeyboardChord chord)
{
    *TRY(lock(state.chord, kChordLock)) = std::move(chord);
    return {};
}

void emit_triggered(EventEmitter const& emit)
{
    if (!emit)
        return;
    try {
        emit(kTriggeredEvent, nullptr);
    } catch (...) {
        // A failure to reach the page loses this one press; the hotkey keeps working.
    }
}

}

shared::json::OrderedJson to_json(VoiceHotkeyStatus const& status)
{
    auto text = [](std::optional<std::string> const& value) -> shared::json::OrderedJson {
        if (!value)
            return nullptr;
        return *value;
    };
    shared::json::OrderedJson json = shared::json::OrderedJson::object();
    json["enabled"] = status.enabled;
    json["listenerStarted"] = status.listener_started;
    json["registeredHotkey"] = text(status.registered_hotkey);
    json["conflict"] = status.conflict;
    json["message"] = text(status.message);
    json["executablePath"] = text(status.executable_path);
    return json;
}

void ListenerHealth::mark_starting()
{
    std::lock_guard lock(m_mutex);
    m_phase = Phase::Starting;
}

void ListenerHealth::mark_listening()
{
    {
        std::lock_guard lock(m_mutex);
        m_phase = Phase::Listening;
    }
    m_changed.notify_all();
}

void ListenerHealth::mark_failed(std::string reason)
{
    {
        std::lock_guard lock(m_mutex);
        m_phase = Phase::Failed;
        m_failure = std::move(reason);
    }
    m_changed.notify_all();
}

void ListenerHealth::wait_while_starting(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] { return m_phase != Phase::Starting; });
}

std::optional<std::string> ListenerHealth::failure() const
{
    std::lock_guard lock(m_mutex);
    if (m_phase != Phase::Failed)
        return std::nullopt;
    return m_failure;
}

VoiceHotkeyStatus build_status(std::optional<Shortcut> const& shortcut, std::optional<std::string> chord_text, bool conflict, std::optional<std::string> message)
{
    VoiceHotkeyStatus status;
    status.registered_hotkey = shortcut ? std::optional(shortcut->text()) : std::move(chord_text);
    status.enabled = status.registered_hotkey.has_value();
    status.listener_started = status.enabled;
    status.conflict = conflict;
    status.message = std::move(message);
    status.executable_path = executable_path();
    return status;
}

ErrorOr<VoiceHotkeyStatus> register_voice_hotkey(HotkeyApp const& app, std::shared_ptr<VoiceHotkeyState> const& state_pointer, bool enabled, std::string_view hotkey)
{
    auto& state = *state_pointer;
    std::optional<HotkeyRequest> request;
    if (enabled) {
        auto classified = classify(hotkey);
        if (!classified)
            return build_status(std::nullopt, std::nullopt, true, classified.error().message);
        request = std::move(*classified);
    }

    std::lock_guard serialized(state.commands);
    auto shortcut = TRY(lock(state.shortcut, kShortcutLock));
    auto previous = *shortcut;
    if (auto unregistered = app.shortcuts->unregister_all(); !unregistered)
        log_line(fmt::format("Voice hotkey unregister_all failed before registration: {}", unregistered.error().message));
    *shortcut = std::nullopt;
    TRY(clear_chord_state(state));
    if (!request)
        return build_status(std::nullopt, std::nullopt, false, std::nullopt);
    // What is refused leaves the shortcut that worked before in place.
    auto restore_previous = [&] {
        if (previous && app.shortcuts->register_shortcut(*previous))
            *shortcut = previous;
    };

    if (auto* chord = std::get_if<KeyboardChord>(&*request)) {
        start_chord_listener(app, state_pointer);
        if (auto failure = state.listener.failure()) {
            restore_previous();
            return build_status(std::nullopt, std::nullopt, true, listener_unavailable(*failure));
        }
        auto display_text = chord->display_text;
        TRY(store_chord(state, std::move(*chord)));
        return build_status(std::nullopt, display_text, false, std::nullopt);
    }

    auto const& wanted = std::get<Shortcut>(*request);
    auto registered = app.shortcuts->register_shortcut(wanted);
    if (registered) {
        *shortcut = wanted;
        return build_status(wanted, std::nullopt, false, std::nullopt);
    }
    auto const& refusal = registered.error().message;
    auto chord = parse_chord(hotkey);
    if (!chord) {
        restore_previous();
        return build_status(std::nullopt, std::nullopt, true, registration_failed(refusal));
    }
    start_chord_listener(app, state_pointer);
    if (auto failure = state.listener.failure()) {
        // A chord that can never fire is no fallback: keep what worked before and say why.
        restore_previous();
        return build_status(std::nullopt, std::nullopt, true, fmt::format("{}. {}", registration_failed(refusal), listener_unavailable(*failure)));
    }
    auto display_text = chord->display_text;
    TRY(store_chord(state, std::move(*chord)));
    return build_status(std::nullopt, display_text, true,
        fmt::format("Voice input shortcut registration fell back to keyboard listener because the system shortcut is unavailable: {}", refusal));
}

ErrorOr<VoiceHotkeyStatus> unregister_voice_hotkey(HotkeyApp const& app, VoiceHotkeyState& state)
{
    std::lock_guard serialized(state.commands);
    if (auto unregistered = app.shortcuts->unregister_all(); !unregistered)
        log_line(fmt::format("Voice hotkey unregister_all failed: {}", unregistered.error().message));
    auto shortcut = TRY(lock(state.shortcut, kShortcutLock));
    *shortcut = std::nullopt;
    TRY(clear_chord_state(state));
    return build_status(std::nullopt, std::nullopt, false, std::nullopt);
}

ErrorOr<VoiceHotkeyStatus> get_voice_hotkey_status(VoiceHotkeyState& state)
{
    auto shortcut = TRY(lock(state.shortcut, kShortcutLock));
    auto chord = TRY(lock(state.chord, kChordLock));
    if (*shortcut || !*chord)
        return build_status(*shortcut, std::nullopt, false, std::nullopt);
    if (auto failure = state.listener.failure())
        return build_status(std::nullopt, std::nullopt, true, listener_unavailable(*failure));
    return build_status(std::nullopt, (*chord)->display_text, false, std::nullopt);
}

void on_global_shortcut(EventEmitter const& emit, VoiceHotkeyState& state, Shortcut const& fired, ShortcutState fired_state)
{
    if (fired_state == ShortcutState::Released)
        return;
    std::optional<Shortcut> registered;
    {
        auto shortcut = state.shortcut.lock();
        if (!shortcut)
            return;
        registered = **shortcut;
    }
    if (registered == fired)
        emit_triggered(emit);
}

void on_listener_key(EventEmitter const& emit, VoiceHotkeyState& state, KeyEvent const& event)
{
    if (event.action == KeyAction::Release) {
        {
            auto pressed = state.pressed_keys.lock();
            if (!pressed)
                return;
            (*pressed)->erase(event.key);
        }
        if (auto triggered = state.triggered.lock())
            **triggered = false;
        return;
    }

    std::set<ChordKey> chord_keys;
    {
        auto chord = state.chord.lock();
        if (!chord || !**chord)
            return;
        chord_keys = (**chord)->keys;
    }
    bool complete = false;
    {
        auto pressed = state.pressed_keys.lock();
        if (!pressed)
            return;
        (*pressed)->insert(event.key);
        complete = chord_is_held(chord_keys, **pressed);
    }
    bool fire = false;
    {
        auto triggered = state.triggered.lock();
        if (!triggered)
            return;
        fire = complete && !**triggered;
        **triggered = complete;
    }
    if (fire)
        emit_triggered(emit);
}

void start_chord_listener(HotkeyApp const& app, std::shared_ptr<VoiceHotkeyState> const& state)
{
    if (!state->listener_started.exchange(true)) {
        state->listener.mark_starting();
        auto started = shared::thread::start_detached("hotkey", "the voice hotkey chord listener", [app, state] {
            if (!shared::thread::run_guarded("hotkey", "the voice hotkey chord listener", [&] { chord_listener_thread(app, state); }))
                state->listener.mark_failed("the chord listener failed");
        });
        if (!started)
            state->listener.mark_failed(started.error().message);
    }
    state->listener.wait_while_starting(kListenerStartWait);
}

void chord_listener_thread(HotkeyApp app, std::shared_ptr<VoiceHotkeyState> state)
{
    auto error = app.key_listener->listen([&] { state->listener.mark_listening(); },
        [&](KeyEvent const& event) { on_listener_key(app.emit, *state, event); });
    auto reason = error.code.empty() ? error.message : fmt::format("{}: {}", error.code, error.message);
    log_line(fmt::format("Voice hotkey chord listener stopped: {}", reason));
    state->listener.mark_failed(error.message);
}

}
