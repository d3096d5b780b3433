#pragma once
// The child a test starts to help it (a fixture server, a tool, the program under test): supervised, its output
// kept from the start, up to 16 MiB of standard output and 1 MiB of standard error (the line readers cut each
// line there).

#include "shared/spawn.h"

#include <string>
#include <vector>

namespace kestrin::testing {

inline shared::process::Command test_command(std::vector<std::string> argv)
{
    return shared::process::Command(std::move(argv), shared::process::ProcessGroup::Supervised,
        shared::process::StreamPolicy::keep_head(16 * 1024 * 1024), shared::process::StreamPolicy::keep_head(1024 * 1024));
}

}
