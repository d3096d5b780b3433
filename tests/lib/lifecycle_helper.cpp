// A desktop program for the multi-process tests: the real start-up, setup hook, run-event handler and exit
// sequence, on a fake application whose subsystems write what is asked of them to standard output, one line
// each ("step ..."). Commands arrive on standard input, one a line, and run on the fake's event loop in order
// (close and exit are queued there as run events):
//   ping                 answers "pong" (the loop runs: setup has finished)
//   close <label>        a close request of that window
//   exit <code>          an exit request
//   page <event>         the page sends the event
//   flash on|off         a firmware flash runs or not
//   stop-fails <n>       the next n daemon stops fail with "stop refused by the test"
//   hold-stop            the next daemon stop waits for release-stop
//   release-stop
//   run-events           the run events so far, "run-event <kind> <label or code> prevented|passed", then "end"
//   events               the events emitted so far, "event <name> <payload>", then "end"
//   flags                "exiting=<0|1> exit_ready=<0|1>"
//   windows              "window main <calls>"
// Other use: "lifecycle_helper hold-lease <instance root>" takes a lease, prints "leased" and keeps it until
// standard input ends.

#include "lib/desktop_clients.h"
#include "lib/graceful_exit.h"
#include "lib/startup.h"
#include "shell/testing/fake_app.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

using namespace kestrin;

namespace {

std::mutex output_mutex;

void say(std::string const& line)
{
    std::lock_guard lock(output_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

struct Script {
    std::atomic<bool> flashing { false };
    std::atomic<int> failing_stops { 0 };
    std::mutex mutex;
    std::condition_variable released;
    bool holding_stop { false };
};

Script script;

lib::Subsystems scripted_subsystems()
{
    lib::Subsystems subsystems;
    subsystems.daemon.is_running = [](auto const&) {
        say("step daemon.is_running");
        return false;
    };
    subsystems.daemon.start = [](shell::AppHandle&, auto) -> ErrorOr<void> {
        say("step daemon.start");
        return {};
    };
    subsystems.daemon.request_cancel = [](auto const&) -> ErrorOr<void> {
        say("step daemon.request_cancel");
        return {};
    };
    subsystems.daemon.stop = [](shell::AppHandle&, auto) -> ErrorOr<void> {
        say("step daemon.stop");
        std::unique_lock lock(script.mutex);
        script.released.wait(lock, [] { return !script.holding_stop; });
        if (script.failing_stops > 0) {
            --script.failing_stops;
            return Error::from_message("stop refused by the test");
        }
        return {};
    };
    subsystems.daemon.withdraw_cancel = [](shell::AppHandle&, auto) {
        say(std::string("step daemon.withdraw_cancel exiting=") + (lib::EXITING.load() ? "1" : "0"));
    };
    // Said when setup hands the task over, so the program may end before the task first runs.
    subsystems.tool_hub.listener = [](shell::AppHandle&) {
        say("step tool_hub.listener");
        return []() -> shared::async::Task<void> { co_return; }();
    };
    subsystems.tool_hub.stop_servers = [](shell::AppHandle&) { say("step tool_hub.stop_servers"); };
    subsystems.gateway.disconnect = [](shell::AppHandle&) -> shared::async::Task<void> {
        say("step gateway.disconnect");
        co_return;
    };
    subsystems.publisher.cancel_and_wait = [](shell::AppHandle&, std::chrono::milliseconds limit) {
        say("step publisher.cancel_and_wait " + std::to_string(limit.count()));
    };
    subsystems.firmware.is_flashing = [](shell::AppHandle&) { return script.flashing.load(); };
    subsystems.dialogs.show_information = [](shell::AppHandle&, std::string const& title, std::string const& text) {
        say("step dialogs.show_information " + title + "|" + text);
    };
    return subsystems;
}

char const* kind_name(shell::RunEvent::Kind kind)
{
    switch (kind) {
    case shell::RunEvent::Kind::Ready:
        return "ready";
    case shell::RunEvent::Kind::CloseRequested:
        return "close";
    case shell::RunEvent::Kind::ExitRequested:
        return "exit";
    case shell::RunEvent::Kind::Exit:
        return "ending";
    }
    return "?";
}

void serve(shell::testing::FakeApp& app, std::string const& line)
{
    std::istringstream words(line);
    std::string command;
    std::string argument;
    words >> command >> argument;
    if (command == "ping") {
        say("pong");
    } else if (command == "page") {
        app.deliver_page_event(argument, "null");
    } else if (command == "flash") {
        script.flashing = argument == "on";
    } else if (command == "stop-fails") {
        script.failing_stops = std::stoi(argument);
    } else if (command == "hold-stop" || command == "release-stop") {
        std::lock_guard lock(script.mutex);
        script.holding_stop = command == "hold-stop";
        script.released.notify_all();
    } else if (command == "run-events") {
        for (auto const& event : app.run_events()) {
            auto subject = event.kind == shell::RunEvent::Kind::CloseRequested ? event.window_label : std::to_string(event.exit_code);
            say(std::string("run-event ") + kind_name(event.kind) + " " + subject + (event.prevented ? " prevented" : " passed"));
        }
        say("end");
    } else if (command == "events") {
        for (auto const& event : app.events())
            say("event " + event.name + " " + event.payload);
        say("end");
    } else if (command == "flags") {
        say(std::string("exiting=") + (lib::EXITING.load() ? "1" : "0") + " exit_ready=" + (lib::EXIT_READY.load() ? "1" : "0"));
    } else if (command == "windows") {
        std::string calls;
        for (auto const& call : std::static_pointer_cast<shell::testing::FakeWindow>(app.window("main"))->calls())
            calls += " " + call;
        say("window main" + calls);
    } else {
        say("unknown command " + line);
    }
}

int hold_lease(char const* root)
{
    lib::DesktopClients clients(root);
    if (auto acquired = clients.acquire_lease(); !acquired) {
        say("failed " + acquired.error().message);
        return 1;
    }
    say("leased");
    std::string line;
    while (std::getline(std::cin, line)) { }
    return 0;
}

}

int main(int argc, char** argv)
{
    std::string const mode = argc > 1 ? argv[1] : "";
    if (mode == "hold-lease" && argc > 2)
        return hold_lease(argv[2]);
    if (mode != "program" && mode != "unbuildable")
        return 2;
    // No global shortcut of the test machine's display.
    ::unsetenv("DISPLAY");
    lib::run(
        [mode](lib::ApplicationContext) -> ErrorOr<std::unique_ptr<shell::Application>> {
            if (mode == "unbuildable")
                return Error::from_message("no display for the test");
            auto app = std::make_unique<shell::testing::FakeApp>(shell::testing::FakeApp::Options { .main_thread = shell::testing::FakeApp::MainThread::Queued });
            app->add_window("main");
            // Commands wait in the loop's queue until setup has run and the loop serves them.
            std::thread([app = app.get()] {
                std::string line;
                while (std::getline(std::cin, line)) {
                    if (line.starts_with("close "))
                        app->request_close(line.substr(6));
                    else if (line.starts_with("exit "))
                        app->request_exit(std::stoi(line.substr(5)));
                    else
                        app->run_on_main([app, line] { serve(*app, line); });
                }
            }).detach();
            return std::unique_ptr<shell::Application>(std::move(app));
        },
        scripted_subsystems());
}
