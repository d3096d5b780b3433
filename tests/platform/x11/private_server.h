#pragma once
// An X server (Xvfb) of a test's own: it can go away in the middle of the test, and what a test does on it
// (grabs, key presses, keymaps) reaches no other test running beside it, in this network namespace or another. Its
// display number is claimed on the whole machine by X's lock file, and it listens on its abstract socket alone, which
// Xlib tries first for its display name.

#include <string>
#include <sys/types.h>

namespace kestrin::platform::x11 {

class PrivateServer {
public:
    // Starts Xvfb and waits until it takes connections; `name()` is empty when it did not start.
    PrivateServer();
    ~PrivateServer();
    PrivateServer(PrivateServer const&) = delete;
    PrivateServer& operator=(PrivateServer const&) = delete;

    // The display name, such as ":5".
    std::string const& name() const { return m_name; }
    // Ends the server and waits for it.
    void stop();

private:
    enum class Start { Started, Failed, NoProgram };
    Start start(int number);

    pid_t m_pid { -1 };
    int m_number { -1 };
    std::string m_name;
};

}
