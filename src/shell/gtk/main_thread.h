#pragma once
// The thread that runs GTK, and handing work to it from any thread.

#include <functional>
#include <string_view>

namespace kestrin::shell::gtk {

// Makes the calling thread the GTK thread and holds the default main context for it, so that work handed over
// from other threads always waits for this thread's loop instead of running on the caller.
void adopt_main_thread();
// Gives the default main context back; the counterpart of adopt_main_thread.
void release_main_thread();
bool on_main_thread();
// Ends the program with a line that names `what` when called off the GTK thread. For the objects that only that
// thread may touch, where a touch from another thread fails nothing at once and tests would pass over it. The
// check compares two thread ids, cheap enough to stay in the program.
void expect_main_thread(std::string_view what);

// Runs `job` on the GTK thread: at once when called there, otherwise queued on its main context. An exception
// that escapes `job` is written to standard error.
void post_to_main(std::function<void()> job);
// Queues `job` for the GTK thread's loop, also when called on that thread.
void queue_on_main(std::function<void()> job);

}
