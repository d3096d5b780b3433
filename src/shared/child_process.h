#pragma once
// A started child of ours, from its start to its reap: the one rule for signals and waits. A child and its group
// are signalled only while we hold its unreaped exit status (observed with WNOWAIT, under the lock the reap takes),
// because only then can neither id have been reused; for the same reason the status is taken only once no other
// wait on the pid is under way. Waiting for an exit never changes the child's descriptors, and any wait of a
// reaped child ends at once. A wait that fails with ECHILD (someone else took the status: SIGCHLD ignored, another
// reaper) is an error result, never an exit, and from then on nothing is signalled. Children are started by the
// spawn helper (shared/spawn.h).

#include "shared/async.h"
#include "shared/error.h"

#include <memory>
#include <sys/types.h>

namespace kestrin::shared::process {

// The child's process group, and what becomes of it.
enum class ProcessGroup {
    // The child stays in ours; only the child itself is ever killed.
    Inherit,
    // The child leads a group of its own, killed whole on cancel, time-out or kill() and again after the child
    // exits on its own, so nothing it started outlives it: every supervised child.
    Supervised,
    // The child leads a group of its own, killed whole on cancel, time-out or kill(), but left alone after a
    // normal exit: a command whose job is to leave something running (a daemon that stays in its group).
    LeftAfterExit,
};

// WaitFailed: the exit status could not be taken (Output::wait_failure says why); nothing is known of the exit.
enum class Ending { Exited, Signaled, TimedOut, Cancelled, WaitFailed };

// How a reaped child ended: Exited with its code, or Signaled with the signal (0 when it was stopped otherwise).
struct ExitStatus {
    Ending ending { Ending::Exited };
    int exit_code { -1 };
    int signal { 0 };
};

// A started child's pid, pidfd and exit status; every query, signal and reap of it goes through here, under one
// lock, by the rule above. The pidfd names the child where the kernel gives one (waited on where the kernel can,
// else the pid is asked, which only we reap). Shared by whoever may signal or reap the child. Dropped unreaped, the
// child is killed (group and itself) and reaped on the blocking pool.
class ChildProcess {
public:
    // Adopts a child of ours and its pidfd (-1 for none).
    ChildProcess(pid_t, int pidfd, ProcessGroup);
    ~ChildProcess();
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    pid_t pid() const;
    // Whether the child has exited, without blocking and without reaping it; an error (code "wait_failed") when
    // its status is lost.
    ErrorOr<bool> has_exited();
    // `signal` to the child's group (it has none with ProcessGroup::Inherit) while its exit is ours; whether it
    // was sent.
    bool signal_group(int signal);
    // SIGKILL to the group, then to the child itself (which may have left it), while its exit is ours.
    void kill();
    // A descriptor that turns readable once the child has exited, at once when its status is taken or lost, for
    // poll; neither read nor close it, nor change its flags.
    int exit_descriptor();
    // Suspends until the child has exited or the awaiting coroutine is cancelled; the child is not reaped. Ends at
    // once when the status is taken or lost (or no descriptor is left to watch the child with). It watches a
    // descriptor of its own, so the child's stay as they are.
    async::Task<void> exited();
    // Blocks until the child has exited, kills a ProcessGroup::Supervised group, and takes the exit status; the
    // same status again on a later call; an error (code "wait_failed") when the status is lost.
    ErrorOr<ExitStatus> reap();
    // Reaps at once when the child has exited, else on the blocking pool once it has.
    static void reap_when_exited(std::shared_ptr<ChildProcess>);

private:
    // Shared with the blocking-pool jobs that wait for the exit or reap the child.
    struct State;

    int exit_event_locked();
    int own_exit_descriptor();

    std::shared_ptr<State> m_state;
};

// A new pidfd of the child (close-on-exec), or -1 where the kernel has none. Names the child only while its exit
// is unreaped.
int open_pidfd(pid_t);

}
