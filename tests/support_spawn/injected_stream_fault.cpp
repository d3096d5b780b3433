#include "support_spawn/injected_stream_fault.h"

#include "shared/spawn_fault_seam.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kestrin::shared::process::testing {

namespace {

struct Entry {
    std::filesystem::path program;
    StreamFault fault;
};

std::mutex g_mutex;
std::vector<Entry> g_entries;

unsigned bit_of(StreamFault fault)
{
    switch (fault) {
    case StreamFault::StdinWrite:
        return fault_seam::kStdinWrite;
    case StreamFault::StdoutRead:
        return fault_seam::kStdoutRead;
    case StreamFault::StderrRead:
        return fault_seam::kStderrRead;
    }
    return 0;
}

}

InjectedStreamFault::InjectedStreamFault(std::filesystem::path program, StreamFault fault)
    : m_program(std::move(program))
    , m_fault(fault)
{
    std::lock_guard lock(g_mutex);
    g_entries.push_back({ m_program, m_fault });
}

InjectedStreamFault::~InjectedStreamFault()
{
    std::lock_guard lock(g_mutex);
    auto found = std::ranges::find_if(g_entries, [&](Entry const& entry) { return entry.fault == m_fault && entry.program == m_program; });
    if (found != g_entries.end())
        g_entries.erase(found);
}

}

extern "C" unsigned kestrin_spawn_injected_faults(char const* program)
{
    using namespace kestrin::shared::process::testing;
    std::lock_guard lock(g_mutex);
    unsigned faults = 0;
    for (auto const& entry : g_entries) {
        if (entry.program == program)
            faults |= bit_of(entry.fault);
    }
    return faults;
}
