#include "shell/gtk/gtk_application.h"

#include "platform/dialogs/gtk_dialogs.h"
#include "shared/async.h"
#include "shared/crypto.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shell/gtk/app_commands.h"
#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/main_window.h"
#include "shell/gtk/path_commands.h"
#include "shell/gtk/window_commands.h"
#include "shell/serialize.h"
#include "shell/texts.h"

#include <atomic>
#include <csignal>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <mutex>
#include <vector>

namespace kestrin::shell::gtk {

namespace {

constexpr std::string_view kResourceSubdirectory = "../share/kestrin-desktop";

// WebKit's reply to a page call, referenced and released on the main thread only.
WebKitScriptMessageReply* referenced(WebKitScriptMessageReply* reply)
{
    expect_main_thread("a reference to WebKit's reply");
    return webkit_script_message_reply_ref(reply);
}

void released(WebKitScriptMessageReply* reply)
{
    expect_main_thread("a release of WebKit's reply");
    webkit_script_message_reply_unref(reply);
}

// The answer channel of one page call. The first answer alone goes to the page, whatever threads answer. WebKit's
// reply is touched on the main thread only: it is referenced there when the call comes, and the first answer
// hands it to a job there that sends the answer and releases it, so no other thread ever holds the last reference.
// The answer travels as the reply's message text: no script value of the program's crosses (docs/bridge.md).
class PageReply {
public:
    explicit PageReply(WebKitScriptMessageReply* reply)
        : m_reply(referenced(reply))
    {
    }
    ~PageReply()
    {
        // Left unanswered only when the answer failed on its way; WebKit then settles the call itself.
        if (auto* reply = m_reply.exchange(nullptr))
            post_to_main([reply] { released(reply); });
    }
    PageReply(PageReply const&) = delete;
    PageReply& operator=(PageReply const&) = delete;

    // False when the call was answered already.
    bool answer(Reply const& reply)
    {
        auto text = bridge::envelope(reply);
        auto* taken = m_reply.exchange(nullptr);
        if (!taken)
            return false;
        post_to_main([taken, text = std::move(text)] {
            expect_main_thread("an answer through WebKit's reply");
            webkit_script_message_reply_return_error_message(taken, text.c_str());
            released(taken);
        });
        return true;
    }

private:
    std::atomic<WebKitScriptMessageReply*> m_reply;
};

Answer::Callback answer_page(std::shared_ptr<PageReply> pending)
{
    return [pending = std::move(pending)](Reply reply) { pending->answer(reply); };
}

Reply invalid_message(std::string_view detail) { return rejected_text(fmt::format("Invalid IPC message: {}", detail)); }

}

struct GtkApplication::Impl final : WindowEvents {
    explicit Impl(Options options_)
        : options(std::move(options_))
        , runtime(std::make_unique<shared::async::Runtime>(options.worker_count))
    {
    }

    void on_message(MainWindow&, JSCValue*, WebKitScriptMessageReply*) override;
    bool on_close_requested(MainWindow&) override;
    void on_destroyed(MainWindow&) override;
    void on_page_committed(MainWindow&, PageId gone) override { page_listeners.forget(gone); }

    void route(MainWindow&, bridge::Message, Answer::Callback);
    void deliver(RunEvent&);
    void exit_requested(int code);
    void emit_to_pages(std::string_view event, std::string const& payload, std::optional<std::string_view> only_window = std::nullopt);
    std::vector<std::shared_ptr<MainWindow>> live_windows();
    std::shared_ptr<MainWindow> find_window(std::string_view label);
    void add_builtin_commands();
    static gboolean on_termination_signal(gpointer self);

    GtkApplication* owner { nullptr };
    Options options;
    // For callers that are not the top frame of an application page: the program's own commands are checked
    // too, and nothing is granted to them.
    config::ResolvedPermissions foreign_permissions;
    std::string key;
    WebKitWebContext* context { nullptr };
    std::mutex windows_mutex;
    std::vector<std::shared_ptr<MainWindow>> windows;
    BuiltinCommands builtins;
    PageListeners page_listeners;
    InvokeHandler invoke_handler;
    RunEventHandler on_run_event;
    GMainLoop* loop { nullptr };
    std::optional<int> exit_code;
    std::vector<guint> signal_sources;
    std::unique_ptr<shared::async::Runtime> runtime;
};

void GtkApplication::Impl::on_message(MainWindow& window, JSCValue* value, WebKitScriptMessageReply* reply)
{
    auto answer = answer_page(std::make_shared<PageReply>(reply));
    if (!jsc_value_is_string(value)) {
        answer(invalid_message("the message is not a string"));
        return;
    }
    char* raw = jsc_value_to_string(value);
    std::string text(raw);
    g_free(raw);
    auto message = bridge::parse_message(text);
    if (!message) {
        answer(invalid_message(message.error().message));
        return;
    }
    try {
        route(window, std::move(*message), std::move(answer));
    } catch (std::exception const& failure) {
        // The call's answer channel has rejected it on the way out.
        fmt::print(stderr, "[shell] page call failed: {}\n", failure.what());
    }
}

void GtkApplication::Impl::route(MainWindow& window, bridge::Message message, Answer::Callback answer)
{
    // Any frame of the page can post to the handler; only the top frame's bridge holds the key.
    bool own_page = window.shows_app_origin() && message.key == key;
    auto const& permissions = own_page ? options.permissions : foreign_permissions;
    auto origin = own_page ? config::Origin::local() : config::Origin::remote({});
    auto access = config::check_command(permissions, message.cmd, origin, window.label(), window.label());
    if (!access) {
        answer(rejected_text(access.error().message));
        return;
    }
    Call call(*owner, message.cmd, std::move(message.args), std::move(answer));
    bool taken = false;
    if (access->route == config::CommandRoute::Plugin)
        taken = builtins.dispatch(std::move(call), Caller { window.label(), window.label(), window.page(), std::move(access->entries) });
    else if (invoke_handler)
        taken = invoke_handler(std::move(call));
    if (!taken)
        call.answer.send(rejected_text(texts::command_not_found(call.name)));
}

bool GtkApplication::Impl::on_close_requested(MainWindow& window)
{
    RunEvent event { RunEvent::Kind::CloseRequested, window.label() };
    deliver(event);
    return event.prevented;
}

void GtkApplication::Impl::on_destroyed(MainWindow& window)
{
    // The window may be the last owner of itself here; it goes when this handler returns.
    auto keep = window.shared_from_this();
    bool none_left = false;
    {
        std::lock_guard lock(windows_mutex);
        std::erase_if(windows, [&](auto const& entry) { return entry.get() == &window; });
        none_left = windows.empty();
    }
    page_listeners.forget(window.page());
    if (none_left)
        exit_requested(0);
}

void GtkApplication::Impl::deliver(RunEvent& event)
{
    if (!on_run_event)
        return;
    try {
        on_run_event(*owner, event);
    } catch (std::exception const& failure) {
        fmt::print(stderr, "[shell] run-event handler failed: {}\n", failure.what());
    }
}

void GtkApplication::Impl::exit_requested(int code)
{
    if (exit_code)
        return;
    RunEvent event { RunEvent::Kind::ExitRequested, {}, code };
    deliver(event);
    if (event.prevented)
        return;
    exit_code = code;
    if (loop)
        g_main_loop_quit(loop);
}

void GtkApplication::Impl::emit_to_pages(std::string_view event, std::string const& payload, std::optional<std::string_view> only_window)
{
    std::string script;
    for (auto const& window : live_windows()) {
        if (only_window && window->label() != *only_window)
            continue;
        if (!page_listeners.listens(window->page(), event))
            continue;
        if (script.empty())
            script = bridge::dispatch_script(event, payload);
        window->evaluate(script);
    }
}

std::vector<std::shared_ptr<MainWindow>> GtkApplication::Impl::live_windows()
{
    std::lock_guard lock(windows_mutex);
    return windows;
}

std::shared_ptr<MainWindow> GtkApplication::Impl::find_window(std::string_view label)
{
    std::lock_guard lock(windows_mutex);
    for (auto const& window : windows) {
        if (window->label() == label)
            return window;
    }
    return nullptr;
}

void GtkApplication::Impl::add_builtin_commands()
{
    add_event_commands(builtins, page_listeners, [this](std::string_view event, std::string const& payload, std::optional<std::string_view> window) {
        emit_to_pages(event, payload, window);
    });
    WindowDirectory directory {
        [this](std::string_view label) { return find_window(label); },
        [this] {
            std::vector<std::string> labels;
            for (auto const& window : live_windows())
                labels.push_back(window->label());
            return labels;
        },
    };
    add_window_commands(builtins, directory);
    add_webview_commands(builtins, directory);
    add_app_commands(builtins, { options.package.name, options.package.version.to_string(), options.config.identifier });
    add_path_commands(builtins, options.config.identifier);
    auto dialogs = options.dialogs;
    if (!dialogs)
        dialogs = std::make_shared<platform::dialogs::GtkDialogs>([](std::function<void()> job) { post_to_main(std::move(job)); });
    add_dialog_commands(builtins, std::move(dialogs), options.package.name);
}

gboolean GtkApplication::Impl::on_termination_signal(gpointer self)
{
    // A signal asks like any other exit request, so the run-event handler can end the program in order.
    static_cast<Impl*>(self)->exit_requested(0);
    return G_SOURCE_CONTINUE;
}

GtkApplication::GtkApplication(std::shared_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

ErrorOr<std::unique_ptr<GtkApplication>> GtkApplication::create(Options options)
{
    if (!gtk_init_check(nullptr, nullptr))
        return Error::from_message("cannot open the display");
    auto data_dir = TRY(shared::paths::app_data_dir(options.config.identifier)) / "webview";
    adopt_main_thread();

    auto impl = std::make_shared<Impl>(std::move(options));
    std::unique_ptr<GtkApplication> app(new GtkApplication(impl));
    impl->owner = app.get();
    impl->key = shared::crypto::hex_lower(shared::crypto::random_bytes(32));
    impl->foreign_permissions = impl->options.permissions;
    impl->foreign_permissions.check_own_commands = true;

    auto data = (data_dir / "data").string();
    auto cache = (data_dir / "cache").string();
    auto* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    register_asset_scheme(impl->context, impl->options.assets);

    impl->add_builtin_commands();
    for (int signal : { SIGTERM, SIGINT })
        impl->signal_sources.push_back(g_unix_signal_add(signal, Impl::on_termination_signal, impl.get()));

    auto script = bridge::injected_script(impl->key);
    for (auto const& settings : impl->options.config.windows) {
        if (!settings.create_at_startup)
            continue;
        impl->windows.push_back(std::make_shared<MainWindow>(settings, impl->context, script, impl->options.window_icon, *impl));
    }
    return app;
}

GtkApplication::~GtkApplication()
{
    for (auto source : m_impl->signal_sources)
        g_source_remove(source);
    // Tasks still running answer their pages as they are dropped, while the windows still exist.
    m_impl->runtime->stop();
    release_states();
    m_impl->runtime.reset();
    std::vector<std::shared_ptr<MainWindow>> windows;
    {
        std::lock_guard lock(m_impl->windows_mutex);
        windows.swap(m_impl->windows);
    }
    windows.clear();
    if (m_impl->context)
        g_object_unref(std::exchange(m_impl->context, nullptr));
    release_main_thread();
}

void GtkApplication::set_invoke_handler(InvokeHandler handler) { m_impl->invoke_handler = std::move(handler); }

int GtkApplication::run(SetupHook setup, RunEventHandler on_run_event)
{
    auto& impl = *m_impl;
    impl.on_run_event = std::move(on_run_event);
    ErrorOr<void> prepared {};
    try {
        if (setup)
            prepared = setup(*this);
    } catch (std::exception const& failure) {
        prepared = Error::from_message(failure.what());
    }
    if (!prepared) {
        fmt::print(stderr, "[shell] setup failed: {}\n", prepared.error().message);
        return 101;
    }
    // Only now: the page's first events must find the listeners that setup registered.
    for (auto const& window : impl.live_windows())
        window->load_start_page();

    RunEvent ready { RunEvent::Kind::Ready };
    impl.deliver(ready);
    if (!impl.exit_code) {
        impl.loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(impl.loop);
        g_main_loop_unref(std::exchange(impl.loop, nullptr));
    }
    int code = impl.exit_code.value_or(0);
    RunEvent exit { RunEvent::Kind::Exit, {}, code };
    impl.deliver(exit);
    return code;
}

void GtkApplication::request_exit(int code)
{
    // Always through the loop: a run-event handler that asks for the exit is not re-entered.
    queue_on_main([weak = std::weak_ptr(m_impl), code] {
        if (auto impl = weak.lock())
            impl->exit_requested(code);
    });
}

std::shared_ptr<Window> GtkApplication::window(std::string_view label) { return m_impl->find_window(label); }

void GtkApplication::run_on_main(std::function<void()> job) { post_to_main(std::move(job)); }

ErrorOr<std::filesystem::path> GtkApplication::app_data_dir() const { return shared::paths::app_data_dir(m_impl->options.config.identifier); }

ErrorOr<std::filesystem::path> GtkApplication::app_log_dir() const { return shared::paths::app_log_dir(m_impl->options.config.identifier); }

ErrorOr<std::filesystem::path> GtkApplication::resource_dir() const
{
    if (m_impl->options.resource_dir)
        return *m_impl->options.resource_dir;
    auto installed = shared::paths::app_root() / kResourceSubdirectory;
    std::error_code error;
    if (!std::filesystem::is_directory(installed, error))
        return Error::from_message(fmt::format("The resource directory {} does not exist", installed.string()));
    return installed;
}

shared::async::Runtime& GtkApplication::runtime() { return *m_impl->runtime; }

BuiltinCommands& GtkApplication::builtin_commands() { return m_impl->builtins; }

void GtkApplication::emit_serialized(std::string_view event, std::string payload)
{
    post_to_main([weak = std::weak_ptr(m_impl), event = std::string(event), payload = std::move(payload)] {
        if (auto impl = weak.lock())
            impl->emit_to_pages(event, payload);
    });
}

}
