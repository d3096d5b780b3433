#pragma once
// SIGCHLD ignored for the life of the object, as a launching parent may leave it: the kernel then takes every
// child's exit status, so each wait for a child fails (ECHILD). Process-wide: only for tests that run alone.

#include <csignal>

namespace kestrin::testing {

class IgnoredChildSignals {
public:
    IgnoredChildSignals()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGCHLD, &ignore, &m_previous);
    }
    ~IgnoredChildSignals() { ::sigaction(SIGCHLD, &m_previous, nullptr); }
    IgnoredChildSignals(IgnoredChildSignals const&) = delete;
    IgnoredChildSignals& operator=(IgnoredChildSignals const&) = delete;

private:
    struct sigaction m_previous {};
};

}
