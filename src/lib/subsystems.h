#pragma once
// What start-up, the run-event handler and the graceful exit need of the subsystems that own the daemon, the
// local tool hub, the agent gateway chat, the publisher, the firmware lease and the native dialogs. Each
// subsystem fills its callbacks in default_subsystems() when it lands; run() registers the set as a managed
// state, and tests register fakes. An empty callback does nothing and, where it returns a result, succeeds.

#include "modules/daemon/daemon_state.h"
#include "shared/async.h"
#include "shared/error.h"
#include "shell/app_handle.h"

#include <chrono>
#include <functional>
#include <string>

namespace kestrin::lib {

struct Subsystems {
    struct Daemon {
        // Whether this process runs a verified daemon.
        std::function<bool(modules::daemon::DaemonState const&)> is_running;
        // Starts or takes over the shared daemon; blocking.
        std::function<ErrorOr<void>(shell::AppHandle&, modules::daemon::DaemonState)> start;
        // Marks the daemon's stop as requested (which also ends its monitor) and cancels an activation in
        // progress.
        std::function<ErrorOr<void>(modules::daemon::DaemonState const&)> request_cancel;
        // Stops the shared daemon and leaves a stranger on its control port alone; takes the lifecycle lock
        // itself; blocking.
        std::function<ErrorOr<void>(shell::AppHandle&, modules::daemon::DaemonState)> stop;
        // Takes back request_cancel when the program stays open after all: clears the stop request and resumes
        // monitoring.
        std::function<void(shell::AppHandle&, modules::daemon::DaemonState)> withdraw_cancel;
    };

    struct ToolHub {
        // The hub's listener service, run as a task for the life of the program.
        std::function<shared::async::Task<void>(shell::AppHandle&)> listener;
        // Stops every local tool server and kills the remaining child process groups; blocking.
        std::function<void(shell::AppHandle&)> stop_servers;
    };

    struct Gateway {
        std::function<shared::async::Task<void>(shell::AppHandle&)> disconnect;
        // The chat's debug line to the page.
        std::function<void(shell::AppHandle&, std::string const& level, std::string const& scope, std::string const& message)> emit_debug;
    };

    struct Publisher {
        // Cancels a running publish and waits for it at most `limit`; blocking.
        std::function<void(shell::AppHandle&, std::chrono::milliseconds limit)> cancel_and_wait;
    };

    struct Firmware {
        // True while the firmware lease is held by a flash.
        std::function<bool(shell::AppHandle&)> is_flashing;
    };

    struct Dialogs {
        // An information box with one OK button; returns once the user has dismissed it.
        std::function<void(shell::AppHandle&, std::string const& title, std::string const& text)> show_information;
    };

    Daemon daemon;
    ToolHub tool_hub;
    Gateway gateway;
    Publisher publisher;
    Firmware firmware;
    Dialogs dialogs;
};

// The callbacks of the subsystems that exist in this build.
Subsystems default_subsystems();

// The set registered with `app`, or an empty one when none is.
Subsystems const& subsystems_of(shell::AppHandle& app);

}
