#pragma once
// Failing streams for children of the spawn helper, to show how a caller reports a read or write failure.

#include <filesystem>

namespace kestrin::shared::process::testing {

enum class StreamFault { StdinWrite, StdoutRead, StderrRead };

// While alive, every child started from `program` (the path argv[0] resolves to) has that stream fail: a write
// of its stdin fails with EPIPE, a read of its stdout or stderr with EIO.
class InjectedStreamFault {
public:
    InjectedStreamFault(std::filesystem::path program, StreamFault);
    ~InjectedStreamFault();
    InjectedStreamFault(InjectedStreamFault const&) = delete;
    InjectedStreamFault& operator=(InjectedStreamFault const&) = delete;

private:
    std::filesystem::path m_program;
    StreamFault m_fault;
};

}
