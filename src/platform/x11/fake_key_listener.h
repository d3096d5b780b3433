#pragma once
// A key listener for tests: the test hands it key events, which it delivers on the listening thread; it can
// refuse to begin or die later with a given error, as a missing or lost display does.

#include "platform/x11/key_listener.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace kestrin::platform::x11 {

class FakeKeyListener final : public KeyListener {
public:
    Error listen(std::function<void()> on_ready, std::function<void(KeyEvent const&)> on_event) override;

    // The next calls of listen fail at once with `error`.
    void fail_to_start(Error error);
    // Ends the running listen call with `error`; returns once it has ended (false when nothing listens).
    bool die(Error error, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Delivers the event on the listening thread and returns once it was handled (false when nothing listens
    // or the event was not handled within `timeout`).
    bool deliver(KeyEvent event, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool press(KeyIdentity key) { return deliver({ KeyAction::Press, key }); }
    bool release(KeyIdentity key) { return deliver({ KeyAction::Release, key }); }

    int listen_calls() const;
    bool listening() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Error> m_start_failure;
    std::deque<std::variant<KeyEvent, Error>> m_queue;
    std::uint64_t m_queued { 0 };
    std::uint64_t m_handled { 0 };
    int m_listen_calls { 0 };
    bool m_listening { false };
};

}
