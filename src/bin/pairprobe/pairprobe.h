#pragma once
// pairprobe: scans for the robot and provisions its Wi-Fi from a terminal with the provisioning operations of the
// desktop program, printing JSON. One invocation runs one command; the JSON result alone goes to standard
// output, the progress lines and failures to standard error (exit status 1 on failure).

#include "bin/pairprobe/options.h"
#include "shared/async.h"
#include "shared/env.h"

#include <string>
#include <vector>

namespace kestrin::pairprobe {

// The scan and provision commands with the arguments after the command word. Help requests print the usage
// text and succeed; failures are the one message to report.
shared::async::Task<ErrorOr<void>> scan(ArgumentQueue arguments, shared::env::Environment const&);
shared::async::Task<ErrorOr<void>> provision(ArgumentQueue arguments, shared::env::Environment const&);

// Dispatches the arguments (program name excluded) and reports a failure; the exit status.
shared::async::Task<int> run(std::vector<std::string> arguments, shared::env::Environment const&);

// Runs `run` on a runtime of its own; 101 when the runtime cannot be built.
int main(std::vector<std::string> arguments);

}
