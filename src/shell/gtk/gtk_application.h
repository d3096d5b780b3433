#pragma once
// The application on GTK 3 and WebKitGTK 4.1: the configured windows, each a web view that shows the embedded
// web assets at kestrin://localhost, the bridge between the page and the back end, and the event loop.
//
// The executable builds it on the main thread, which then runs it:
//
//   auto app = TRY(GtkApplication::create({ .config = ..., .package = ..., .assets = ..., .permissions = ..., .window_icon = ... }));
//   app->manage<SomeState>();
//   app->set_invoke_handler(lib::invoke_handler);
//   return app->run(setup, handle_run_event);
//
// Page calls are checked first: only the top frame of a window, showing a page of the application's origin,
// reaches the back end. Keys beginning with "plugin:" then pass the window's allow list and go to the built-in
// commands; every other key goes to the invoke handler.
//
// SIGTERM and SIGINT do not end the program at once: each raises an exit request with code 0, which the run-event
// handler sees like any other.

#include "config/application_config.h"
#include "config/permissions.h"
#include "platform/dialogs/dialogs.h"
#include "shell/application.h"
#include "shell/gtk/builtin_commands.h"
#include "web_assets/web_asset_table.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

namespace kestrin::shell::gtk {

class GtkApplication final : public Application {
public:
    struct Options {
        // The windows marked "create at start-up" are created; the identifier names the data directories.
        config::ApplicationConfig config;
        // The name and version the app commands answer.
        config::PackageDescription package;
        web_assets::WebAssetTable assets;
        config::ResolvedPermissions permissions;
        // 32 × 32 RGBA pixels; empty for no icon.
        std::span<std::uint8_t const> window_icon;
        // Where the program's resources lie; unset: <directory of the executable>/../share/kestrin-desktop.
        std::optional<std::filesystem::path> resource_dir;
        // The dialogs behind the dialog commands; unset: GTK's own.
        std::shared_ptr<platform::dialogs::Dialogs> dialogs;
        // Worker threads of the async runtime; 0 chooses.
        unsigned worker_count = 0;
    };

    // Opens the display, creates the web context with website data kept below the application data directory,
    // the asset scheme and the windows: hidden unless configured visible, their pages not loaded yet. Fails
    // without a display or without an application data directory. Call on the thread that will run the loop.
    static ErrorOr<std::unique_ptr<GtkApplication>> create(Options);
    ~GtkApplication() override;

    void set_invoke_handler(InvokeHandler) override;
    // Runs `setup`, then loads every window's page, then delivers Ready and runs the loop.
    int run(SetupHook setup, RunEventHandler on_run_event) override;

    void request_exit(int code) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    void run_on_main(std::function<void()> job) override;
    ErrorOr<std::filesystem::path> app_data_dir() const override;
    ErrorOr<std::filesystem::path> app_log_dir() const override;
    ErrorOr<std::filesystem::path> resource_dir() const override;
    shared::async::Runtime& runtime() override;

    // The built-in commands; the shell's own are in place. Add commands before run().
    BuiltinCommands& builtin_commands();

protected:
    void emit_serialized(std::string_view event, std::string payload) override;

private:
    struct Impl;
    explicit GtkApplication(std::shared_ptr<Impl>);

    std::shared_ptr<Impl> m_impl;
};

}
