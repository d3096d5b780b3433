#pragma once
// How a test makes a child's stream fail: a pipe gives no read or write error on its own. The program never
// defines the function below, so the spawn helper asks nothing and injects nothing; the tests' fault library
// (tests/support_spawn) defines it.

namespace kestrin::shared::process::fault_seam {

// The bits of the answer.
inline constexpr unsigned kStdinWrite = 1;  // a write of stdin fails with EPIPE
inline constexpr unsigned kStdoutRead = 2;  // a read of stdout fails with EIO
inline constexpr unsigned kStderrRead = 4;  // a read of stderr fails with EIO

}

// The faults every child started from `program` (the path argv[0] resolves to) gets; undefined (null) outside tests.
extern "C" unsigned kestrin_spawn_injected_faults(char const* program) __attribute__((weak));
