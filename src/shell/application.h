#pragma once
// The application that owns the event loop and its windows. A back end (GTK, or a fake in tests) implements it;
// start-up registers states and handlers on it and then runs it once.

#include "shell/app_handle.h"
#include "shell/call.h"

#include <functional>
#include <string>

namespace kestrin::shell {

// One event of the event loop. Close and exit requests can be refused with prevent(); other kinds cannot.
struct RunEvent {
    enum class Kind {
        Ready,          // the loop runs; setup has finished
        CloseRequested, // the user asked to close `window_label`
        ExitRequested,  // request_exit(`exit_code`) was called
        Exit,           // the loop is about to end with `exit_code`
    };

    Kind kind;
    std::string window_label;
    int exit_code { 0 };
    bool prevented { false };

    void prevent() { prevented = true; }
};

// Called once on the main thread when the loop is ready, before the Ready event; an error ends the program.
using SetupHook = std::function<ErrorOr<void>(AppHandle&)>;
// Receives the page's calls of commands that are not the shell's own; returns false for an unknown name
// (the shell then rejects the call with "Command {name} not found").
using InvokeHandler = std::function<bool(Call&&)>;
// Receives every run event on the main thread.
using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;

class Application : public AppHandle {
public:
    virtual void set_invoke_handler(InvokeHandler) = 0;
    // Runs the event loop until an exit request passes, and returns its exit code. A setup error is written to
    // standard error and ends the run with exit code 101 before any window is shown.
    virtual int run(SetupHook setup, RunEventHandler on_run_event) = 0;
};

}
