#pragma once
// A display name of the test's own in front of an X server: one client connecting to it is relayed byte for byte,
// and its requests can be held at a chosen one while the test acts on the server, so that what the test does lands
// exactly between two requests of that client.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kestrin::platform::x11 {

class RelayedDisplay {
public:
    // Relays to `server_name` (such as ":5") through its abstract socket; `name()` is empty when no display number
    // was free.
    explicit RelayedDisplay(std::string const& server_name);
    ~RelayedDisplay();
    RelayedDisplay(RelayedDisplay const&) = delete;
    RelayedDisplay& operator=(RelayedDisplay const&) = delete;

    // The display name a client connects to, such as ":1000".
    std::string const& name() const { return m_name; }

    // The next request with this core major opcode the client sends is held until `action` has run on the relay's
    // thread; later requests wait behind it.
    void before_next(std::uint8_t major_opcode, std::function<void()> action);
    // How many held requests had their action run and went on.
    int actions_run() const;

private:
    void relay(int listener);
    bool forward_requests(int server);

    std::string m_server_name;
    std::string m_name;
    int m_listener { -1 };
    int m_stop[2] { -1, -1 };
    std::thread m_thread;

    mutable std::mutex m_mutex;
    std::uint8_t m_opcode { 0 };
    std::function<void()> m_action;
    int m_actions_run { 0 };

    // Touched only on the relay's thread: the client's bytes not yet passed on.
    std::string m_pending;
    bool m_setup_passed { false };
    bool m_big_endian { false };
};

}
