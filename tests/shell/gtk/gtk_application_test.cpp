#include "shell/gtk/gtk_application.h"

#include "config/application_config.h"
#include "config/permissions.h"
#include "platform/dialogs/fake_dialogs.h"
#include "shared/async.h"
#include "shared/crypto.h"
#include "shared/paths.h"
#include "shell/command_table.h"
#include "shell/texts.h"
#include "support/test_support.h"
#include "support_http/http_fixture.h"
#include "web_assets/embedded.h"

#include <atomic>
#include <cstdlib>
#include <future>
#include <gtk/gtk.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kestrin::shell::gtk {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// How long a page may take before the test fails (one waits twelve seconds on purpose, and a loaded machine is slow);
// alarm() ends a loop that hangs outright.
constexpr guint kPatienceSeconds = 60;
constexpr unsigned kHardLimitSeconds = 90;

std::filesystem::path const& data_home()
{
    static std::filesystem::path const path = std::filesystem::path(KESTRIN_TEST_BINARY_DIR) / ("shell_gtk_data-" + std::to_string(getpid()));
    return path;
}

// Website data goes below the application data directory; this executable keeps its own, set before any
// thread starts.
class DataHome : public ::testing::Environment {
    void SetUp() override { setenv("XDG_DATA_HOME", data_home().c_str(), 1); }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(data_home(), ignored);
    }
};
[[maybe_unused]] auto* const g_data_home = ::testing::AddGlobalTestEnvironment(new DataHome);

std::thread::id g_test_thread;

// What the page and the back end's listeners told the test.
struct Session {
    std::mutex mutex;
    std::map<std::string, Json> reports;
    std::vector<std::pair<std::string, std::string>> page_events; // name, payload text
    std::vector<std::thread> answering; // joined by the test once the loop has ended
    std::atomic<int> answers_taken { 0 }; // of those answering threads
};

// Answers `call` from two threads at once, each with its own name. They spin until both are there rather than
// sleep, so that they answer together; the window of a guard that checks before it takes is a few instructions.
void answer_from_two_threads(Call call, Session& session)
{
    struct Race {
        Call call;
        std::atomic<int> arrived { 0 };
    };
    auto race = std::make_shared<Race>(std::move(call));
    std::lock_guard lock(session.mutex);
    for (auto const* name : { "first", "second" }) {
        session.answering.emplace_back([race, name, &session] {
            ++race->arrived;
            while (race->arrived.load() < 2) {
            }
            // A thread let through by mistake may find the callback taken by the other one.
            try {
                if (race->call.answer.resolve(Json(name).dump()))
                    ++session.answers_taken;
            } catch (std::exception const&) {
                ++session.answers_taken;
            }
        });
    }
}

Json const& tricky_payload()
{
    static Json const payload = [] {
        Json value = Json::object();
        value["text"] = "line\u2028break </script> \"quoted\" \\ 你好";
        value["__proto__"] = { { "polluted", true } };
        value["number"] = 1.5;
        value["nothing"] = nullptr;
        return value;
    }();
    return payload;
}

asio::awaitable<void> wait_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The length of `text` as JavaScript counts it, in UTF-16 units.
std::size_t utf16_units(std::string_view text)
{
    std::size_t units = 0;
    for (unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80)
            units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// At least `units` UTF-16 units of Chinese, Latin letters and an emoji.
std::string long_text(std::size_t units)
{
    static constexpr std::string_view kPieces[] = { "你好，", "Kestrin ", "🙂" };
    std::string text;
    for (std::size_t index = 0, count = 0; count < units; ++index) {
        text += kPieces[index % 3];
        count += utf16_units(kPieces[index % 3]);
    }
    return text;
}

CommandTable test_commands(std::shared_ptr<Session> session)
{
    CommandTable table;
    table.add(in_place("report", args::text("name"), args::json("value"), [session](std::string name, Json value) {
        std::lock_guard lock(session->mutex);
        session->reports[name] = std::move(value);
    }));
    table.add(in_place("finish", inputs::app(), [](AppHandle& app) { app.request_exit(0); }));
    table.add(in_place("echo", args::json("value"), [](Json value) { return value; }));
    table.add(task("echo_from_task", args::json("value"), [](Json value) -> asio::awaitable<Json> { co_return value; }));
    table.add(task("task_reaches_main_thread", inputs::app(), [](AppHandle& app) -> asio::awaitable<bool> {
        std::promise<std::thread::id> ran_on;
        auto answer = ran_on.get_future();
        app.run_on_main([&ran_on] { ran_on.set_value(std::this_thread::get_id()); });
        co_return answer.get() == g_test_thread;
    }));
    table.add(in_place("fail_plain", []() -> ErrorOr<void> { return Error::from_message("设备未连接：请检查 USB 线缆"); }));
    table.add(task("fail_structured", []() -> asio::awaitable<ErrorOr<void, Json>> {
        Json error = Json::object();
        error["code"] = "application_occupied";
        error["message"] = "Application is running";
        error["operationId"] = "op-1";
        co_return ErrorOr<void, Json>(std::move(error));
    }));
    // A long text of several scripts, sent after `ms` milliseconds: {"ms", "size"} in characters.
    table.add(task("answer_after", args::json("value"), [](Json value) -> asio::awaitable<std::string> {
        co_await wait_for(std::chrono::milliseconds(value.at("ms").get<int>()));
        co_return long_text(value.at("size").get<std::size_t>());
    }));
    table.add(task("reject_after", args::json("value"), [](Json value) -> asio::awaitable<ErrorOr<void>> {
        co_await wait_for(std::chrono::milliseconds(value.at("ms").get<int>()));
        co_return Error::from_message(std::string(value.at("size").get<std::size_t>(), 'e'));
    }));
    table.add(in_place("main_visible", inputs::app(), [](AppHandle& app) -> ErrorOr<bool> {
        auto window = app.window("main");
        if (!window)
            return Error::from_message("no main window");
        return window->is_visible();
    }));
    table.add(in_place("emit_ping", inputs::app(), [](AppHandle& app) { app.emit("backend-ping", tricky_payload()); }));
    return table;
}

// A web site of another origin on 127.0.0.1, serving the foreign fixture pages.
std::unique_ptr<kestrin::testing::HttpFixture> start_foreign_site()
{
    Json routes = Json::object();
    for (auto const* page : { "frame.html", "top.html" }) {
        auto body = kestrin::testing::read_file(kestrin::testing::fixtures_dir() / "gtk_pages" / "foreign" / page);
        routes[std::string("/") + page] = { { "body", body }, { "headers", { { "Content-Type", "text/html; charset=utf-8" } } } };
    }
    auto site = kestrin::testing::HttpFixture::start(routes);
    EXPECT_THAT(site, kestrin::testing::IsOk());
    return site ? std::move(*site) : nullptr;
}

// Ends the loop with a failure when the page does not finish in time.
class PageTimeout {
public:
    explicit PageTimeout(AppHandle& app)
        : m_app(app)
        , m_source(g_timeout_add_seconds(kPatienceSeconds, fire, this))
    {
    }
    ~PageTimeout()
    {
        if (m_source)
            g_source_remove(m_source);
    }

private:
    static gboolean fire(gpointer self)
    {
        auto* timeout = static_cast<PageTimeout*>(self);
        timeout->m_source = 0;
        ADD_FAILURE() << "the page did not finish within " << kPatienceSeconds << " s";
        timeout->m_app.request_exit(1);
        return G_SOURCE_REMOVE;
    }

    AppHandle& m_app;
    guint m_source;
};

class GtkShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
        alarm(kHardLimitSeconds);
        g_test_thread = std::this_thread::get_id();
    }
    void TearDown() override { alarm(0); }

    // The program's own configuration, showing `page` of the fixture pages; answers the test commands.
    std::unique_ptr<GtkApplication> make_app(std::string const& page)
    {
        auto config = config::application_config();
        config.windows.at(0).url = page;
        auto package = config::package_description();
        package.name = "Lumivox Desktop";
        auto app = GtkApplication::create({
            .config = std::move(config),
            .package = std::move(package),
            .assets = web_assets::embedded_web_asset_table(),
            .permissions = config::main_window_permissions(),
            .window_icon = config::default_window_icon(),
            .dialogs = dialogs,
            .worker_count = 2,
        });
        EXPECT_THAT(app, kestrin::testing::IsOk());
        if (!app)
            return nullptr;
        auto commands = std::make_shared<CommandTable>(test_commands(session));
        (*app)->set_invoke_handler([commands, session = session](Call&& call) {
            if (call.name != "answer_from_two_threads")
                return dispatch(*commands, std::move(call));
            answer_from_two_threads(std::move(call), *session);
            return true;
        });
        return std::move(*app);
    }

    // Runs the application until the page calls "finish" (exit code 0) or the time is up.
    int run(GtkApplication& app, SetupHook setup = {}, RunEventHandler on_run_event = {})
    {
        PageTimeout timeout(app);
        return app.run(std::move(setup), std::move(on_run_event));
    }

    // A setup hook that records the page's events at the back end and shows the main window when the page is
    // ready, as the program does.
    SetupHook listening_setup()
    {
        return [session = session](AppHandle& app) -> ErrorOr<void> {
            app.listen("kestrin-renderer-ready", [&app, session](PageEvent const& event) {
                {
                    std::lock_guard lock(session->mutex);
                    session->page_events.emplace_back(event.name, event.payload);
                }
                if (auto window = app.window("main")) {
                    static_cast<void>(window->show());
                    static_cast<void>(window->set_focus());
                }
            });
            return {};
        };
    }

    Json report(std::string const& name)
    {
        std::lock_guard lock(session->mutex);
        auto found = session->reports.find(name);
        return found == session->reports.end() ? Json() : found->second;
    }

    std::shared_ptr<Session> session = std::make_shared<Session>();
    std::shared_ptr<platform::dialogs::FakeDialogs> dialogs = std::make_shared<platform::dialogs::FakeDialogs>();
};

Json rejection(Json error)
{
    return { { "ok", false }, { "type", error.is_string() ? "string" : "object" }, { "isError", false }, { "error", std::move(error) } };
}

TEST_F(GtkShell, page_calls_resolve_with_results_and_reject_with_the_error_values_whole)
{
    auto app = make_app("calls.html");
    ASSERT_TRUE(app);
    ASSERT_EQ(run(*app), 0);

    auto calls = report("calls");
    EXPECT_EQ(calls["echo"], Json::parse(R"({"ok":true,"value":{"text":"你好，Kestrin","list":[1,2.5,null,true]}})"));
    // Answered on a worker thread: had the answer touched WebKit's reply there, the reply's thread check would have
    // ended this program.
    EXPECT_EQ(calls["echoFromTask"], Json::parse(R"({"ok":true,"value":"from a worker"})"));
    EXPECT_EQ(calls["taskReachesMainThread"], Json::parse(R"({"ok":true,"value":true})"));
    EXPECT_EQ(calls["plainRejection"], rejection("设备未连接：请检查 USB 线缆"));
    EXPECT_EQ(calls["structuredRejection"],
        rejection(Json::parse(R"({"code":"application_occupied","message":"Application is running","operationId":"op-1"})")));
    EXPECT_EQ(calls["missingArgument"], rejection(texts::invalid_argument("value", "echo", texts::missing_argument("value", "echo"))));
    EXPECT_EQ(calls["unknownCommand"], rejection("Command no_such_command not found"));
    EXPECT_EQ(calls["notAllowed"], rejection("Command plugin:window|set_title not allowed by ACL"));
    EXPECT_EQ(calls["notOffered"], rejection("Command plugin:menu|new not found"));
    EXPECT_EQ(calls["bridge"], Json::parse(R"({"enumerable":false,"frozen":true,"replaced":false})"));
}

// What the page reports of a long text answer: its length in UTF-16 units, as JavaScript counts, and its SHA-256.
Json described(std::string const& text)
{
    return { { "ok", true }, { "length", utf16_units(text) }, { "sha256", shared::crypto::sha256_hex(text) } };
}

// Answers that come after the page has called nothing for over ten seconds reach it whole, and so does every
// answer after them.
TEST_F(GtkShell, answers_that_come_after_the_page_fell_quiet_reach_it_whole)
{
    auto app = make_app("quiet.html");
    ASSERT_TRUE(app);
    ASSERT_EQ(run(*app), 0);

    auto quiet = report("quiet");
    EXPECT_EQ(quiet["late"], described(long_text(1 << 20)));
    EXPECT_EQ(quiet["lateRejection"], Json({ { "ok", false }, { "length", 200000 } }));
    EXPECT_EQ(quiet["polls"], Json::array({ described(long_text(1000)) }));
    EXPECT_EQ(quiet["next"], Json::array({ described(long_text(300000)) }));
}

TEST_F(GtkShell, a_call_two_threads_answer_at_once_settles_once_with_one_of_the_answers)
{
    auto app = make_app("raced.html");
    ASSERT_TRUE(app);
    ASSERT_EQ(run(*app), 0);
    for (auto& thread : session->answering)
        thread.join();

    auto raced = report("raced");
    ASSERT_TRUE(raced.is_object()) << raced;
    EXPECT_EQ(raced["settled"], 500);
    EXPECT_EQ(raced["first"].get<int>() + raced["second"].get<int>(), 500) << raced;
    EXPECT_EQ(session->answers_taken.load(), 500);
}

TEST_F(GtkShell, events_reach_the_back_end_and_the_page_and_the_ready_event_shows_the_window)
{
    auto app = make_app("events.html");
    ASSERT_TRUE(app);
    ASSERT_EQ(run(*app, listening_setup()), 0);

    auto events = report("events");
    EXPECT_EQ(events["visibleBefore"], false);
    EXPECT_EQ(events["visibleAfter"], true);
    EXPECT_EQ(events["readyAtPage"], Json::parse(R"({"event":"kestrin-renderer-ready","payload":{"from":"page"}})"));
    EXPECT_EQ(events["pingAtPage"], Json({ { "event", "backend-ping" }, { "payload", tricky_payload() } }));
    EXPECT_EQ(events["missingEvent"],
        rejection(texts::invalid_argument("event", "plugin:event|emit", texts::missing_argument("event", "plugin:event|emit"))));
    std::vector<std::pair<std::string, std::string>> expected { { "kestrin-renderer-ready", R"({"from":"page"})" } };
    EXPECT_EQ(session->page_events, expected);
}

TEST_F(GtkShell, frames_and_pages_of_other_origins_cannot_call_and_the_top_frame_stays_home)
{
    auto site = start_foreign_site();
    ASSERT_TRUE(site);
    auto app = make_app("foreign.html?port=" + std::to_string(site->port()));
    ASSERT_TRUE(app);
    ASSERT_EQ(run(*app, listening_setup()), 0);

    EXPECT_EQ(report("frame"), Json::parse(R"({"bridge":"undefined","replies":[
        {"ok":false,"error":"Command report not allowed by ACL"},
        {"ok":false,"error":"Command plugin:event|emit not allowed by ACL"}]})"));
    EXPECT_EQ(report("after_navigation"), Json::parse(R"({"stayed":true})"));
    EXPECT_EQ(report("from_frame"), Json());
    EXPECT_EQ(report("from_foreign_top"), Json());
    EXPECT_TRUE(session->page_events.empty());
    EXPECT_THAT(site->request_log(), kestrin::testing::IsOkAndHolds(::testing::Contains("/frame.html")));
    EXPECT_THAT(app->window("main")->is_visible(), kestrin::testing::IsOkAndHolds(false));
}

TEST_F(GtkShell, a_large_asset_arrives_whole)
{
    auto app = make_app("large.html");
    ASSERT_TRUE(app);
    ASSERT_EQ(run(*app), 0);

    auto content = kestrin::testing::read_file(KESTRIN_LARGE_ASSET);
    ASSERT_GT(content.size(), 4u << 20);
    EXPECT_EQ(report("large"), Json({ { "status", 200 }, { "length", content.size() }, { "sha256", shared::crypto::sha256_hex(content) } }));
}

TEST_F(GtkShell, local_storage_outlives_the_application)
{
    std::vector<Json> visits;
    for (int start = 0; start < 2; ++start) {
        auto app = make_app("storage.html");
        ASSERT_TRUE(app);
        ASSERT_EQ(run(*app), 0);
        visits.push_back(report("storage")["visits"]);
    }
    ASSERT_TRUE(visits[0].is_number());
    EXPECT_EQ(visits[1], visits[0].get<int>() + 1);
}

GtkWindow* main_toplevel()
{
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_window_get_title(window) && std::string_view(gtk_window_get_title(window)) == "Lumivox Desktop")
            found = window;
    }
    g_list_free(toplevels);
    return found;
}

std::string describe(RunEvent const& event)
{
    switch (event.kind) {
    case RunEvent::Kind::Ready:
        return "ready";
    case RunEvent::Kind::CloseRequested:
        return "close " + event.window_label;
    case RunEvent::Kind::ExitRequested:
        return "exit requested " + std::to_string(event.exit_code);
    case RunEvent::Kind::Exit:
        return "exit " + std::to_string(event.exit_code);
    }
    return "?";
}

// Every run event the application delivers, named in order, while `react` acts on each.
RunEventHandler recording(std::vector<std::string>& seen, RunEventHandler react)
{
    return [&seen, react = std::move(react)](AppHandle& handle, RunEvent& event) {
        seen.push_back(describe(event));
        react(handle, event);
    };
}

TEST_F(GtkShell, close_and_exit_requests_can_be_refused)
{
    auto app = make_app("index.html");
    ASSERT_TRUE(app);
    std::vector<std::string> seen;
    int code = run(*app, {}, recording(seen, [&](AppHandle& handle, RunEvent& event) {
        if (event.kind == RunEvent::Kind::Ready) {
            ASSERT_THAT(handle.window("main")->show(), kestrin::testing::IsOk());
            handle.request_exit(7);
        } else if (event.kind == RunEvent::Kind::ExitRequested && seen.size() == 2) {
            event.prevent();
            gtk_window_close(main_toplevel());
        } else if (event.kind == RunEvent::Kind::CloseRequested) {
            event.prevent();
            handle.request_exit(7);
        }
    }));
    EXPECT_EQ(code, 7);
    EXPECT_THAT(seen, ::testing::ElementsAre("ready", "exit requested 7", "close main", "exit requested 7", "exit 7"));
    ASSERT_TRUE(app->window("main"));
    EXPECT_THAT(app->window("main")->is_visible(), kestrin::testing::IsOkAndHolds(true));
}

TEST_F(GtkShell, closing_the_last_window_asks_to_exit)
{
    auto app = make_app("index.html");
    ASSERT_TRUE(app);
    std::vector<std::string> seen;
    int code = run(*app, {}, recording(seen, [](AppHandle& handle, RunEvent& event) {
        if (event.kind == RunEvent::Kind::Ready) {
            ASSERT_THAT(handle.window("main")->show(), kestrin::testing::IsOk());
            gtk_window_close(main_toplevel());
        }
    }));
    EXPECT_EQ(code, 0);
    EXPECT_THAT(seen, ::testing::ElementsAre("ready", "close main", "exit requested 0", "exit 0"));
    EXPECT_EQ(app->window("main"), nullptr);
}

// Calls `step` from the loop once `ready` holds, asked every 20 ms; after 10 s it calls `step` anyway, so the
// test's expectations show what was there instead.
void when(std::function<bool()> ready, std::function<void()> step)
{
    struct Wait {
        std::function<bool()> ready;
        std::function<void()> step;
        gint64 give_up;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
            auto* wait = static_cast<Wait*>(data);
            if (!wait->ready() && g_get_monotonic_time() < wait->give_up)
                return G_SOURCE_CONTINUE;
            wait->step();
            return G_SOURCE_REMOVE;
        },
        new Wait { std::move(ready), std::move(step), g_get_monotonic_time() + 10 * G_USEC_PER_SEC },
        [](gpointer data) { delete static_cast<Wait*>(data); });
}

// Calls `step` once what the window was asked to do has gone through a frame of GTK's and a round trip to the
// X server, so that any change of size or place it caused has been dispatched.
void when_settled(GtkWindow* window, std::function<void()> step)
{
    struct Pending {
        std::function<void()> step;
        gulong handler { 0 };
    };
    auto* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window));
    auto* pending = new Pending { std::move(step) };
    pending->handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        g_signal_handler_disconnect(clock, pending->handler);
        gdk_display_sync(gdk_display_get_default());
        // Idle callbacks run once the events the round trip brought in have been dispatched.
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                static_cast<Pending*>(data)->step();
                return G_SOURCE_REMOVE;
            },
            pending, [](gpointer data) { delete static_cast<Pending*>(data); });
    }), pending);
    gtk_widget_queue_draw(GTK_WIDGET(window));
}

// Whether the main window is on the screen.
bool main_window_shown()
{
    auto* window = main_toplevel();
    return window && gtk_widget_get_mapped(GTK_WIDGET(window)) && gdk_window_is_viewable(gtk_widget_get_window(GTK_WIDGET(window)));
}

TEST_F(GtkShell, the_window_opens_at_its_size_and_does_not_shrink_below_it)
{
    auto app = make_app("index.html");
    ASSERT_TRUE(app);
    std::vector<std::pair<int, int>> sizes;
    auto size = [] {
        int width = 0;
        int height = 0;
        gtk_window_get_size(main_toplevel(), &width, &height);
        return std::pair(width, height);
    };
    auto record = [&] { sizes.push_back(size()); };
    int code = run(*app, {}, [&](AppHandle& handle, RunEvent& event) {
        if (event.kind != RunEvent::Kind::Ready)
            return;
        ASSERT_THAT(handle.window("main")->show(), kestrin::testing::IsOk());
        when(main_window_shown, [&] {
            when_settled(main_toplevel(), [&] {
                record();
                gtk_window_resize(main_toplevel(), 600, 400);
                when_settled(main_toplevel(), [&] {
                    record();
                    gtk_window_resize(main_toplevel(), 1400, 900);
                    when([&] { return size() == std::pair(1400, 900); }, [&] {
                        record();
                        handle.request_exit(0);
                    });
                });
            });
        });
    });
    EXPECT_EQ(code, 0);
    EXPECT_THAT(sizes, ::testing::ElementsAre(std::pair(1200, 800), std::pair(1200, 800), std::pair(1400, 900)));
}

TEST_F(GtkShell, a_failing_setup_ends_the_run_before_any_page_loads)
{
    auto app = make_app("calls.html");
    ASSERT_TRUE(app);
    std::vector<std::string> seen;
    ::testing::internal::CaptureStderr();
    int code = run(*app, [](AppHandle&) -> ErrorOr<void> { return Error::from_message("HOME is unavailable"); },
        recording(seen, [](AppHandle&, RunEvent&) {}));
    auto error_output = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_THAT(error_output, ::testing::HasSubstr("HOME is unavailable"));
    EXPECT_THAT(seen, ::testing::IsEmpty());
    EXPECT_EQ(report("calls"), Json());
    EXPECT_THAT(app->window("main")->is_visible(), kestrin::testing::IsOkAndHolds(false));
}

// The first button of the X server's pointer, moved and pressed as a person would, through its own connection.
class FakePointer {
public:
    FakePointer()
        : m_display(XOpenDisplay(nullptr))
    {
    }
    ~FakePointer()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    FakePointer(FakePointer const&) = delete;
    FakePointer& operator=(FakePointer const&) = delete;

    bool usable() const
    {
        int unused = 0;
        return m_display && XTestQueryExtension(m_display, &unused, &unused, &unused, &unused);
    }
    void move_to(int x, int y)
    {
        XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
        XSync(m_display, False);
    }
    void press(bool down)
    {
        XTestFakeButtonEvent(m_display, 1, down, CurrentTime);
        XSync(m_display, False);
    }

private:
    Display* m_display;
};

std::pair<int, int> main_origin()
{
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main_toplevel())), &x, &y);
    return { x, y };
}

TEST_F(GtkShell, start_dragging_moves_the_window_with_the_held_button)
{
    auto app = make_app("drag.html");
    ASSERT_TRUE(app);
    FakePointer pointer;
    ASSERT_TRUE(pointer.usable());
    std::optional<std::pair<int, int>> before;
    std::optional<std::pair<int, int>> moved;
    auto setup = [&, shown = listening_setup()](AppHandle& handle) -> ErrorOr<void> {
        TRY(shown(handle));
        handle.listen("kestrin-renderer-ready", [&](PageEvent const&) {
            when(main_window_shown, [&] {
                when_settled(main_toplevel(), [&] {
                    before = main_origin();
                    pointer.move_to(before->first + 300, before->second + 200);
                    pointer.press(true);
                    // The page has been answered once it reports.
                    when([&] { return !report("drag").is_null(); }, [&] {
                        pointer.move_to(before->first + 350, before->second + 225);
                        pointer.move_to(before->first + 400, before->second + 250);
                        when([&] { return main_origin() == std::pair(before->first + 100, before->second + 50); }, [&] {
                            pointer.press(false);
                            when_settled(main_toplevel(), [&] {
                                moved = main_origin();
                                handle.request_exit(0);
                            });
                        });
                    });
                });
            });
        });
        return {};
    };
    ASSERT_EQ(run(*app, setup), 0);
    EXPECT_EQ(report("drag"), Json::parse(R"({"button":0,"answer":null})"));
    ASSERT_TRUE(before && moved);
    EXPECT_EQ(moved->first - before->first, 100);
    EXPECT_EQ(moved->second - before->second, 50);
}

Json resolved(Json value) { return { { "ok", true }, { "value", std::move(value) } }; }

TEST_F(GtkShell, the_built_in_commands_answer_the_page)
{
    auto app = make_app("builtins.html");
    ASSERT_TRUE(app);
    dialogs->answer(std::filesystem::path("/tmp/选择/包.zip"));
    dialogs->answer(std::optional<std::filesystem::path> {});
    dialogs->answer(Error::from_message("the dialog closed without an answer"));
    auto setup = [session = session, shown = listening_setup()](AppHandle& app) -> ErrorOr<void> {
        TRY(shown(app));
        app.listen("greeting", [session](PageEvent const& event) {
            std::lock_guard lock(session->mutex);
            session->page_events.emplace_back(event.name, event.payload);
        });
        return {};
    };
    std::vector<std::string> seen;
    int code = run(*app, setup, recording(seen, [](AppHandle&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::CloseRequested)
            event.prevent();
    }));
    ASSERT_EQ(code, 0);
    auto builtins = report("builtins");
    ASSERT_TRUE(builtins.is_object());

    std::string const identifier = "com.kestrin.desktop.cn";
    EXPECT_EQ(builtins["app"], Json({ { "name", resolved("Lumivox Desktop") }, { "version", resolved("0.3.4") }, { "identifier", resolved(identifier) },
                                   { "shellVersion", resolved("0.3.4") }, { "bundleType", resolved(nullptr) } }));

    auto const& window = builtins["window"];
    EXPECT_EQ(window["title"], resolved("Lumivox Desktop"));
    EXPECT_EQ(window["innerSize"], resolved({ { "width", 1200 }, { "height", 800 } }));
    EXPECT_EQ(window["outerSize"], resolved({ { "width", 1200 }, { "height", 800 } }));
    EXPECT_EQ(window["scaleFactor"], resolved(1.0));
    EXPECT_EQ(window["isVisible"], resolved(true));
    EXPECT_EQ(window["isDecorated"], resolved(false));
    EXPECT_EQ(window["isResizable"], resolved(true));
    EXPECT_EQ(window["isMaximized"], resolved(false));
    EXPECT_EQ(window["isMinimized"], resolved(false));
    EXPECT_EQ(window["allWindows"], resolved({ "main" }));
    EXPECT_EQ(window["permittedButNotOffered"], rejection("Command plugin:menu|new not found"));
    EXPECT_EQ(window["isEnabled"], resolved(true));
    EXPECT_EQ(window["isAlwaysOnTop"], resolved(false));
    EXPECT_EQ(window["isMaximizable"], resolved(true));
    EXPECT_EQ(window["isMinimizable"], resolved(true));
    EXPECT_EQ(window["theme"], resolved("light"));
    // The screen of the X server the tests run on: one monitor and nothing around it.
    GdkRectangle screen {};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    Json const area = { { "position", { { "x", 0 }, { "y", 0 } } }, { "size", { { "width", screen.width }, { "height", screen.height } } } };
    auto monitor = window["currentMonitor"]["value"];
    ASSERT_TRUE(monitor.is_object()) << window["currentMonitor"];
    EXPECT_TRUE(monitor["name"].is_string() || monitor["name"].is_null());
    monitor.erase("name");
    EXPECT_EQ(monitor, Json({ { "position", area["position"] }, { "size", area["size"] }, { "scaleFactor", 1.0 }, { "workArea", area } }));
    EXPECT_EQ(window["primaryMonitor"], window["currentMonitor"]);
    EXPECT_EQ(window["availableMonitors"], resolved(Json::array({ window["currentMonitor"]["value"] })));
    EXPECT_EQ(window["monitorAtPoint"], window["currentMonitor"]);
    EXPECT_EQ(window["monitorOffScreen"], resolved(nullptr));
    auto const& cursor = window["cursorPosition"]["value"];
    EXPECT_TRUE(cursor["x"].is_number_integer() && cursor["y"].is_number_integer()) << window["cursorPosition"];

    auto const& sizes = builtins["sizes"];
    EXPECT_EQ(sizes["belowMinimum"], resolved(nullptr));
    EXPECT_EQ(sizes["keptAtMinimum"], resolved({ { "width", 1200 }, { "height", 800 } }));
    EXPECT_EQ(sizes["lowered"], resolved(nullptr));
    EXPECT_EQ(sizes["shrunk"], resolved({ { "width", 800 }, { "height", 600 } }));
    EXPECT_THAT(sizes["badSize"]["error"].get<std::string>(), ::testing::StartsWith("Invalid argument `value` for command `plugin:window|set_size`: "));
    EXPECT_EQ(sizes["removed"], resolved(nullptr));
    EXPECT_EQ(sizes["withoutMinimum"], resolved({ { "width", 300 }, { "height", 200 } }));
    for (auto const* action : { "maximize", "toggle_maximize", "internal_toggle_maximize", "minimize" })
        EXPECT_EQ(builtins["actions"][action], resolved(nullptr)) << action;

    auto const& paths = builtins["paths"];
    EXPECT_EQ(paths["appData"], resolved((data_home() / identifier / "today.txt").string()));
    EXPECT_EQ(paths["appLog"], resolved(MUST(shared::paths::app_log_dir(identifier)).string()));
    EXPECT_EQ(paths["appConfig"], resolved((std::filesystem::path(g_get_user_config_dir()) / identifier).string()));
    EXPECT_EQ(paths["unknownDirectory"]["ok"], false);
    EXPECT_THAT(paths["unknownDirectory"]["error"].get<std::string>(),
        ::testing::StartsWith("Invalid argument `directory` for command `plugin:path|resolve_directory`: unknown value `nowhere`"));
    EXPECT_EQ(paths["join"], resolved("/a/c.txt"));
    EXPECT_EQ(paths["basename"], resolved("report"));
    EXPECT_EQ(paths["missingPath"],
        rejection(texts::invalid_argument("path", "plugin:path|dirname", texts::missing_argument("path", "plugin:path|dirname"))));

    auto const& zoom = builtins["zoom"];
    EXPECT_EQ(zoom["zoomed"], resolved(nullptr));
    EXPECT_EQ(zoom["widthBefore"], 1200);
    EXPECT_EQ(zoom["widthAfter"], 600);
    EXPECT_EQ(zoom["refused"], rejection("Invalid argument `value` for command `plugin:webview|set_webview_zoom`: expected a number above 0, found 0"));

    EXPECT_EQ(builtins["events"]["received"], Json::parse(R"({"event":"greeting","payload":{"to":"main"}})"));
    std::vector<std::pair<std::string, std::string>> at_back_end {
        { "kestrin-renderer-ready", "null" }, { "greeting", R"({"to":"elsewhere"})" }, { "greeting", R"({"to":"main"})" }
    };
    EXPECT_EQ(session->page_events, at_back_end);

    auto const& dialog_answers = builtins["dialogs"];
    EXPECT_EQ(dialog_answers["open"], resolved("/tmp/选择/包.zip"));
    EXPECT_EQ(dialog_answers["folder"], resolved(nullptr));
    EXPECT_EQ(dialog_answers["save"], rejection("the dialog closed without an answer"));
    EXPECT_EQ(dialog_answers["message"], resolved(nullptr));
    EXPECT_EQ(dialog_answers["badKind"]["ok"], false);
    using platform::dialogs::FakeDialogs;
    using platform::dialogs::FileDialog;
    using platform::dialogs::MessageBox;
    auto calls = dialogs->calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, FakeDialogs::Kind::Open);
    EXPECT_EQ(calls[0].dialog, (FileDialog { "选择应用包", std::nullopt, { { "Lumivox work ZIP", { "zip" } } } }));
    EXPECT_EQ(calls[1].kind, FakeDialogs::Kind::Folder);
    EXPECT_EQ(calls[2].kind, FakeDialogs::Kind::Save);
    EXPECT_EQ(calls[2].dialog.suggested_name, "导出.json");
    EXPECT_EQ(calls[3].kind, FakeDialogs::Kind::Message);
    EXPECT_EQ(calls[3].message, (MessageBox { "Lumivox Desktop", "完成", platform::dialogs::MessageKind::Warning }));

    EXPECT_EQ(builtins["close"], Json({ { "answer", resolved(nullptr) }, { "stillVisible", resolved(true) } }));
    EXPECT_THAT(seen, ::testing::ElementsAre("ready", "close main", "exit requested 0", "exit 0"));
}

}
}
