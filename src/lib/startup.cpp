#include "lib/startup.h"

#include "app/hotkey_overlay/hotkey_overlay.h"
#include "config/application_config.h"
#include "lib/app_services.h"
#include "lib/desktop_clients.h"
#include "lib/graceful_exit.h"
#include "lib/invoke_handler.h"
#include "modules/application_publisher/state.h"
#include "modules/application_store/state.h"
#include "modules/bluetooth/state.h"
#include "modules/daemon/service.h"
#include "modules/local_mcp/store/state.h"
#include "modules/maintenance/commands.h"
#include "modules/maintenance/firmware_commands.h"
#include "modules/openclaw/connection.h"
#include "platform/x11/x11_key_listener.h"
#include "platform/x11/x11_shortcut_service.h"
#include "shared/paths.h"
#include "shared/thread.h"
#include "web_assets/embedded.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <iostream>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <thread>

namespace kestrin::lib {

namespace hotkey = kestrin::app::hotkey_overlay;
using modules::daemon::DaemonState;

[[noreturn]] static void end_process(int code)
{
    // Destructors are skipped on purpose: background tasks may still be running, as the exit allows.
    // Only the output streams: flushing every stream would wait for a thread blocked reading standard input.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

namespace {
struct ContextBuild {
    std::optional<ApplicationContext> context;
    std::string failure;
};
}

static void* build_context(void* argument)
{
    pthread_setname_np(pthread_self(), "gen-app-context");
    auto& build = *static_cast<ContextBuild*>(argument);
    try {
        build.context.emplace(generated_context(web_assets::embedded_web_asset_table()));
    } catch (std::exception const& error) {
        build.failure = error.what();
    } catch (...) {
        build.failure = "unknown exception";
    }
    return nullptr;
}

// Not inlined, so that sanitizer reports about this thread can name where it came from.
[[gnu::noinline]] static ApplicationContext build_context_on_large_stack()
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextThreadStackSize);
    ContextBuild build;
    pthread_t thread;
    int const created = pthread_create(&thread, &attributes, build_context, &build);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", os_error_text(created));
        end_process(101);
    }
    pthread_join(thread, nullptr);
    if (!build.context) {
        fmt::print(stderr, "the generated application context failed during creation: {}\n", build.failure);
        end_process(101);
    }
    return std::move(*build.context);
}

// The voice-hotkey state and the global shortcut service, whose handler serves the hotkey.
static void add_voice_hotkey(shell::AppHandle& app)
{
    auto state = std::make_shared<hotkey::VoiceHotkeyState>();
    app.manage(state);
    hotkey::EventEmitter emit = [&app](std::string_view event, shared::json::Json const& payload) { app.emit(event, payload); };
    auto shortcuts = std::make_shared<platform::x11::X11ShortcutService>(
        [emit, state](platform::x11::Shortcut const& shortcut, platform::x11::ShortcutState key_state) {
            hotkey::on_global_shortcut(emit, *state, shortcut, key_state);
        });
    app.manage(std::make_shared<hotkey::HotkeyApp>(hotkey::HotkeyApp { shortcuts, std::make_shared<platform::x11::X11KeyListener>(), emit }));
}

static void manage_states(shell::AppHandle& app)
{
    // The managed states in their fixed order.
    app.manage(std::make_shared<modules::openclaw::OpenClawChatState>(app.runtime().executor()));
    app.manage<DaemonState>();
    app.manage<modules::application_publisher::ApplicationPublisherState>();
    app.manage<modules::application_store::ApplicationStoreState>();
    app.manage<modules::maintenance::firmware_commands::FirmwareState>();
    app.manage<modules::maintenance::commands::DesktopMaintenanceState>();
    app.manage(modules::bluetooth::make_bluetooth_state(app.runtime().executor(), shared::env::process_environment()));
    app.manage(modules::local_mcp::store::LocalMcpState::make_default(app.runtime().executor()));
    add_voice_hotkey(app);
    install_app_services(make_app_services(app));
}

// Until the application exists nothing is held (setup takes the lease later), so a termination signal ends the
// program at once with status 0. The window-system back end takes both signals over when it is built; from
// then on they ask for the exit like any other exit request.
// _Exit, as `end_process`, and not _exit, which a thread sanitizer wraps: its _exit lets the other threads run on
// for a second, long enough for setup to take the lease that nothing then releases.
static void end_before_the_application(int) { std::_Exit(0); }

void take_termination_signals()
{
    struct sigaction action {};
    action.sa_handler = end_before_the_application;
    sigemptyset(&action.sa_mask);
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : { SIGTERM, SIGINT }) {
        ::sigaction(signal, &action, nullptr);
        sigaddset(&signals, signal);
    }
    // An inherited mask may hold them back; one that arrived meanwhile is delivered now.
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

void run(ApplicationFactory factory, Subsystems subsystems)
{
    take_termination_signals();
    // glibc gives threads that allocate their own arenas (up to eight per core), each keeping its pages for the
    // life of the program; the window's, WebKit's and the runtime's threads allocate little at rest, so two
    // arenas serve them all. Set before the first thread starts.
    ::mallopt(M_ARENA_MAX, 2);
    // Set before any thread starts; every child inherits it.
    if (auto path = shared::paths::augmented_path())
        ::setenv("PATH", path->c_str(), 1);
    // The update feed (left out when commands::is_test_build()) and the native dialogs join here when program
    // updates and dialogs land; the feed's allowed update channels are then set to none once the application
    // is built.
    auto context = build_context_on_large_stack();
    context.package.name = kPackageName;
    auto built = factory(std::move(context));
    if (!built) {
        fmt::print(stderr, "error while building kestrin desktop: {}\n", built.error().message);
        end_process(101);
    }
    shell::Application& app = **built;
    app.manage(std::make_shared<Subsystems>(std::move(subsystems)));
    manage_states(app);
    app.set_invoke_handler(invoke_handler);
    int const code = app.run([](shell::AppHandle& handle) { return setup(handle); }, handle_run_event);
    end_process(code);
}

ErrorOr<void> setup(shell::AppHandle& app, shared::env::Environment const& environment)
{
    auto root = TRY(modules::daemon::service::runtime_instance_root(environment));
    auto clients = std::make_shared<DesktopClients>(root);
    TRY(clients->acquire_lease());
    app.manage(clients);
    app.listen(std::string(kRendererReadyEvent), [&app](shell::PageEvent const&) { show_main_window(app); });
    if (!autostart_disabled(environment)) {
        auto daemon = TRY(app.state<DaemonState>());
        shared::async::run_blocking([&app, state = *daemon] { autostart_daemon_task(app, state); });
    }
    if (auto const& listener = subsystems_of(app).tool_hub.listener)
        shared::async::spawn_detached(app.runtime().executor(), listener(app), "desktop MCP service");
    if (auto delay = smoke_exit_delay(environment))
        TRY(shared::thread::start_detached("startup", "the smoke-test exit", [&app, delay = *delay] { smoke_exit_thread(app, delay); }));
    return {};
}

void show_main_window(shell::AppHandle& app)
{
    auto window = app.window(config::kMainWindowLabel);
    if (!window)
        return;
    static_cast<void>(window->show());
    static_cast<void>(window->set_focus());
}

void smoke_exit_thread(shell::AppHandle& app, std::uint64_t delay_ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    app.request_exit(0);
}

void autostart_daemon_task(shell::AppHandle& app, DaemonState state)
{
    auto const& daemon = subsystems_of(app).daemon;
    if (daemon.is_running && daemon.is_running(state))
        return;
    if (!daemon.start)
        return;
    auto started = daemon.start(app, state);
    if (started)
        return;
    auto const& failure = started.error().message;
    fmt::print(stderr, "[KestrinDaemonLauncher] app startup auto-start failed: {}\n", failure);
    std::fflush(stderr);
    modules::daemon::service::push_daemon_log(app, state, "[系统] Daemon 启动失败: " + failure);
    app.emit(kDaemonExitedEvent);
}

bool autostart_disabled(shared::env::Environment const& environment)
{
    return shared::env::switch_enabled(environment, "KESTRIN_DAEMON_DISABLE_AUTO_START");
}

std::optional<std::uint64_t> smoke_exit_delay(shared::env::Environment const& environment)
{
    auto value = environment.get("KESTRIN_DESKTOP_DAEMON_SMOKE_EXIT_AFTER_MS");
    if (!value)
        return std::nullopt;
    return shared::env::parse_u64(*value);
}

}
