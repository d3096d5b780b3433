// The Codex card's commands through the dispatcher, against the fake codex and npm on a temporary PATH and
// data directory; and the graceful exit's tool-hub step, which ends a running task.

#include "lib/invoke_handler.h"
#include "lib/subsystems.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/codex/fake_codex.h"
#include "modules/local_mcp/store/connection.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shared/platform.h"
#include "shell/testing/fake_app.h"

#include <boost/asio/use_future.hpp>
#include <future>

namespace kestrin::modules::local_mcp {

using store::LocalMcpContext;
using store::LocalMcpState;
using store::Providers;

namespace {

using codex::FakeCodex;
using shared::json::Json;
using namespace std::chrono_literals;

std::string const kManagedBinary = "node_modules/@openai/codex-linux-" + std::string(shared::platform::kNpmArchitecture) + "/vendor/"
    + std::string(shared::platform::kProcessor) + "-unknown-linux-musl/bin/codex";

// One program: a data directory, the fakes on PATH, an application with the hub's state.
struct Harness {
    Harness(std::vector<std::string> const& programs, std::string registry)
        : fake(programs)
    {
        auto settings = std::make_shared<codex::Settings>(codex::Settings::make_default());
        settings->environment = fake.environment();
        settings->npm_registry = std::move(registry);
        settings->timing.login = 1500ms;
        state = std::make_shared<LocalMcpState>(app.runtime().executor(),
            LocalMcpContext { .providers = Providers::builtin(nullptr, settings), .keychain = std::make_shared<platform::keychain::FakeKeychain>() });
        app.manage(state);
    }

    // A run still going is ended before the runtime it reports to goes.
    ~Harness() { boost::asio::co_spawn(shared::async::serialised(app.runtime().executor()), state->providers().codex_clear_task_slot(*state), boost::asio::use_future).get(); }

    kestrin::testing::TempDir data;
    FakeCodex fake;
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = data.path() } };
    std::shared_ptr<LocalMcpState> state;
};

class CodexCommands : public ::testing::Test {
protected:
    void start(std::vector<std::string> const& programs, std::string registry = "https://registry.example.test/npm/")
    {
        state.reset();
        fake = nullptr;
        harness.reset();
        harness = std::make_unique<Harness>(programs, std::move(registry));
        fake = &harness->fake;
        state = harness->state;
        data = harness->data.path();
    }

    std::future<shell::Reply> invoke(std::string name, Json arguments)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(lib::invoke_handler(shell::Call(harness->app, std::move(name), std::move(arguments),
            [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        return reply;
    }

    shell::Reply call(std::string name, Json arguments)
    {
        auto reply = invoke(std::move(name), std::move(arguments));
        if (reply.wait_for(30s) != std::future_status::ready)
            return { shell::Outcome::Rejected, "no answer" };
        return reply.get();
    }

    shell::Reply enable(bool enabled) { return call("local_mcp_codex_enable", { { "enabled", enabled } }); }

    ErrorOr<Json> submit(std::string text)
    {
        return boost::asio::co_spawn(shared::async::serialised(harness->app.runtime().executor()),
            state->providers().codex_call_tool(*state, root(), "codex_submit_task", Json { { "task", std::move(text) } }), boost::asio::use_future)
            .get();
    }

    std::vector<std::string> subcommands() const
    {
        std::vector<std::string> names;
        for (auto const& line : fake->log()) {
            std::string name;
            for (auto const& word : line["argv"])
                name += (name.empty() ? "" : " ") + word.get<std::string>();
            names.push_back(name.substr(0, name.find(" --")));
        }
        return names;
    }

    std::filesystem::path root() const { return data / "codex"; }

    std::unique_ptr<Harness> harness;
    FakeCodex* fake { nullptr };
    std::shared_ptr<LocalMcpState> state;
    std::filesystem::path data;
};

TEST_F(CodexCommands, install_failures)
{
    struct Case {
        std::string name;
        std::vector<std::string> programs;
        std::string registry;
        Json npm;
        std::string message;
        bool npm_runs;
    };
    Case const cases[] = {
        { "no npm", {}, "https://registry.example.test/", {}, "codex_installer_unavailable", false },
        { "a registry that is not https", { "npm" }, "http://registry.example.test/", { { "binary", kManagedBinary } }, "codex_install_failed", false },
        { "npm exits with 1", { "npm" }, "https://registry.example.test/", { { "exit", 1 } }, "codex_install_failed", true },
        { "another version installed", { "npm" }, "https://registry.example.test/", { { "version", "0.167.3" }, { "binary", kManagedBinary } }, "codex_install_failed", true },
        { "no executable installed", { "npm" }, "https://registry.example.test/", Json::object(), "codex_install_failed", true },
    };
    for (auto const& c : cases) {
        start(c.programs, c.registry);
        if (!c.npm.is_null())
            fake->npm_scenario(c.npm);
        auto reply = enable(true);
        EXPECT_EQ(reply.outcome, shell::Outcome::Rejected) << c.name;
        EXPECT_EQ(reply.json, "\"" + c.message + "\"") << c.name;
        EXPECT_EQ(fake->log("npm.jsonl").size(), c.npm_runs ? 1u : 0u) << c.name;
        EXPECT_TRUE(fake->log().empty()) << c.name; // the downloaded program never ran
        EXPECT_FALSE(std::filesystem::exists(data / "local-mcp.json")) << c.name;
    }
}

TEST_F(CodexCommands, an_install_signs_in_and_adds_the_connection)
{
    start({ "npm" });
    fake->npm_scenario({ { "binary", kManagedBinary } });
    fake->scenario({ { "login status", { { "exit", 1 } } }, { "login", { { "exit", 0 } } } });
    auto reply = enable(true);
    ASSERT_EQ(reply.outcome, shell::Outcome::Resolved) << reply.json;
    EXPECT_EQ(reply.json, R"({"installed":true,"signedIn":true,"enabled":true})");

    auto npm = fake->log("npm.jsonl");
    ASSERT_EQ(npm.size(), 1u);
    EXPECT_EQ(npm[0]["argv"], Json::array({ "install", "--prefix", (root() / "runtime").string(), "--no-audit", "--no-fund", "--ignore-scripts",
        "--include=optional", "--registry=https://registry.example.test/npm/", "@openai/codex@0.167.2" }));
    EXPECT_EQ(npm[0]["cwd"], root().string());
    EXPECT_THAT(subcommands(), ::testing::ElementsAre("login status", "login"));
    EXPECT_EQ(fake->log()[0]["cwd"], fake->log()[1]["cwd"]);

    auto stored = Json::parse(kestrin::testing::read_file(data / "local-mcp.json"));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["provider"], "codexManaged");
    EXPECT_EQ(stored[0]["name"], "Codex");
    EXPECT_EQ(stored[0]["enabled"], true);

    // The private installation is found the next time; npm does not run again.
    fake->scenario(Json::object());
    ASSERT_EQ(enable(true).outcome, shell::Outcome::Resolved);
    EXPECT_EQ(fake->log("npm.jsonl").size(), 1u);
    EXPECT_EQ(Json::parse(kestrin::testing::read_file(data / "local-mcp.json")).size(), 1u);
}

TEST_F(CodexCommands, a_login_past_its_limit_fails_and_leaves_the_list_alone)
{
    start({ "codex" });
    auto original = Json::array({ { { "id", "4b3c2d1e-0f9a-4b8c-9d7e-6f5a4b3c2d1e" }, { "name", "Codex" }, { "endpoint", "" },
        { "enabled", false }, { "provider", "codexManaged" } } }).dump(2);
    kestrin::testing::write_file(data / "local-mcp.json", original);
    fake->scenario({ { "login status", { { "exit", 1 } } }, { "login", { { "sleep", 30 } } } });
    auto reply = enable(true);
    EXPECT_EQ(reply.json, "\"codex_login_failed\"");
    EXPECT_EQ(kestrin::testing::read_file(data / "local-mcp.json"), original);
    auto login = fake->pid("pid-login");
    ASSERT_TRUE(login.has_value());
    EXPECT_FALSE(codex::process_exists(*login));
}

TEST_F(CodexCommands, codex_on_path_and_signed_in_needs_neither_npm_nor_login)
{
    start({ "codex", "npm" });
    fake->npm_scenario({ { "exit", 1 } });
    auto reply = enable(true);
    ASSERT_EQ(reply.outcome, shell::Outcome::Resolved) << reply.json;
    EXPECT_THAT(subcommands(), ::testing::ElementsAre("login status"));
    EXPECT_TRUE(fake->log("npm.jsonl").empty());
    EXPECT_EQ(call("local_mcp_codex_status", Json::object()).json, R"({"installed":true,"signedIn":true,"enabled":true})");
}

TEST_F(CodexCommands, two_enables_run_one_after_the_other)
{
    start({ "codex" });
    fake->scenario({ { "login status", { { "sleep", 0.4 } } } });
    auto first = invoke("local_mcp_codex_enable", { { "enabled", true } });
    auto second = invoke("local_mcp_codex_enable", { { "enabled", true } });
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(first.get().outcome, shell::Outcome::Resolved);
    EXPECT_EQ(second.get().outcome, shell::Outcome::Resolved);
    auto spans = fake->log("spans.jsonl");
    ASSERT_EQ(spans.size(), 2u);
    auto [earlier, later] = spans[0]["start"] < spans[1]["start"] ? std::pair(spans[0], spans[1]) : std::pair(spans[1], spans[0]);
    EXPECT_LE(earlier["end"].get<double>(), later["start"].get<double>());
    EXPECT_EQ(Json::parse(kestrin::testing::read_file(data / "local-mcp.json")).size(), 1u);
}

TEST_F(CodexCommands, switching_off_kills_the_running_task)
{
    start({ "codex" });
    fake->scenario({ { "exec", { { "sleep", 60 } } } });
    ASSERT_EQ(enable(true).outcome, shell::Outcome::Resolved);
    ASSERT_TRUE(submit("think long").has_value());
    auto pid = fake->wait_for_pid("pid-exec");
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(codex::process_exists(*pid));

    auto off = enable(false);
    ASSERT_EQ(off.outcome, shell::Outcome::Resolved) << off.json;
    EXPECT_EQ(off.json, R"({"installed":true,"signedIn":true,"enabled":false})");
    EXPECT_FALSE(codex::process_exists(*pid));
    EXPECT_EQ(Json::parse(kestrin::testing::read_file(data / "local-mcp.json"))[0]["enabled"], false);
}

TEST_F(CodexCommands, switching_off_when_none_exists_writes_the_list_unchanged_and_keeps_the_robot_in_sync)
{
    start({});
    kestrin::testing::write_file(data / "local-mcp.json", "[]");
    // The robot holds the current catalogue.
    auto const version = catalog::current_catalog(MUST(store::read_connections(harness->app, state->providers())), std::nullopt).version;
    auto confirm = [](std::shared_ptr<LocalMcpState> state, std::string version) -> shared::async::Task<void> {
        auto guard = co_await state->cloud.mutex.lock();
        state->cloud.value.receipt.observe(version, state->now());
    };
    boost::asio::co_spawn(shared::async::serialised(harness->app.runtime().executor()), confirm(state, version), boost::asio::use_future).get();
    ASSERT_EQ(call("local_mcp_cloud_status", Json::object()).json, "\"synced\"");
    auto changes = state->changes.subscribe();

    auto off = enable(false);
    ASSERT_EQ(off.outcome, shell::Outcome::Resolved) << off.json;
    EXPECT_EQ(off.json, R"({"installed":false,"signedIn":false,"enabled":false})");
    EXPECT_EQ(Json::parse(kestrin::testing::read_file(data / "local-mcp.json")), Json::array());
    EXPECT_TRUE(changes.has_changed());
    EXPECT_EQ(call("local_mcp_cloud_status", Json::object()).json, "\"synced\"") << "a switch does not renew the catalogue revision";
}

TEST_F(CodexCommands, the_graceful_exit_leaves_no_codex_running)
{
    start({ "codex" });
    fake->scenario({ { "exec", { { "sleep", 60 } } } });
    ASSERT_TRUE(submit("think long").has_value());
    auto pid = fake->wait_for_pid("pid-exec");
    ASSERT_TRUE(pid.has_value());

    lib::default_subsystems().tool_hub.stop_servers(harness->app);
    EXPECT_FALSE(codex::process_exists(*pid));
}

}
}
