// The page's stdio commands through the program's dispatcher, against the fixture server and the fake keychain:
// consent and input checks, the trial run's failure texts and time budget, adding with the approved hash, where
// secrets go, the compensation of a failed write, and the package-runner check.

#include "modules/local_mcp/commands/stdio_commands.h"

#include "lib/invoke_handler.h"
#include "modules/local_mcp/stdio/probe.h"
#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shell/testing/fake_app.h"
#include "modules/local_mcp/stdio/stdio_test_support.h"
#include "support/test_support.h"

#include <cstdlib>
#include <future>

namespace kestrin::modules::local_mcp {

using store::LocalMcpContext;
using store::LocalMcpState;
using store::kCredentialService;

namespace {

namespace fs = std::filesystem;
using platform::keychain::FakeKeychain;
using shared::json::Json;
using stdio::testing::fixture_server;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Long enough for a quick server on a loaded machine, short enough for the slow one to miss it.
constexpr auto kShortBudget = 3s;

Json rejected(std::string text) { return Json { { "ok", false }, { "value", std::move(text) } }; }

class StdioCommands : public ::testing::Test {
protected:
    StdioCommands() { app.manage(state); }

    std::shared_ptr<LocalMcpState> make_state()
    {
        stdio::SupervisorConfig config;
        config.probe_budget = kShortBudget;
        return std::make_shared<LocalMcpState>(app.runtime().executor(), LocalMcpContext { .keychain = keychain, .supervisor_config = config });
    }

    // The page's answer: {"ok": resolved?, "value": the JSON it carried}.
    Json command(std::string name, Json arguments)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(lib::invoke_handler(
            shell::Call(app, std::move(name), std::move(arguments), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        EXPECT_EQ(reply.wait_for(90s), std::future_status::ready);
        auto value = reply.get();
        last_raw = value.json;
        return Json { { "ok", value.outcome == shell::Outcome::Resolved }, { "value", Json::parse(value.json) } };
    }

    static Json serve(std::vector<std::string> settings = {})
    {
        Json args = Json::array({ "serve" });
        for (auto& setting : settings)
            args.push_back(std::move(setting));
        return args;
    }

    Json add(Json arguments)
    {
        Json base { { "name", "Tools" }, { "command", fixture_server().string() }, { "args", serve() }, { "consentConfirmed", true } };
        base.update(arguments);
        return command("local_mcp_add_stdio", std::move(base));
    }

    fs::path config() const { return data.path() / "local-mcp.json"; }
    std::map<std::string, std::string> secrets() const { return keychain->items(kCredentialService); }

    // A shell script in a directory whose name holds a space; it ignores its arguments and serves.
    fs::path spaced_wrapper() const
    {
        return kestrin::testing::write_file(data.path() / "my tools" / "server", "#!/bin/sh\nexec " + fixture_server().string() + " serve\n", 0755);
    }

    // Takes the pending change, so a later one can be seen.
    bool consume_change()
    {
        return shared::async::asio::co_spawn(shared::async::serialised(app.runtime().executor()), changes.changed(), shared::async::asio::use_future).get();
    }

    // Nothing stored, nothing notified.
    void expect_nothing_stored()
    {
        EXPECT_FALSE(fs::exists(config()));
        EXPECT_TRUE(secrets().empty());
        EXPECT_FALSE(changes.has_changed());
    }

    std::string last_raw;
    kestrin::testing::TempDir data;
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = data.path() } };
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    std::shared_ptr<LocalMcpState> state = make_state();
    shared::async::WatchReceiver changes = state->changes.subscribe();
};

TEST_F(StdioCommands, consent_is_asked_before_anything_is_checked_or_started)
{
    auto const missing = "/nonexistent/kestrin-missing-server";
    EXPECT_EQ(command("local_mcp_probe_stdio", { { "command", "" }, { "env", { { "1BAD", "x" } } }, { "consentConfirmed", false } }),
        rejected("stdio_consent_required"));
    EXPECT_EQ(command("local_mcp_probe_stdio", { { "command", missing }, { "consentConfirmed", false } }), rejected("stdio_consent_required"));
    EXPECT_EQ(add({ { "name", " " }, { "command", "" }, { "preset", "obsidian" }, { "consentConfirmed", false } }),
        rejected("stdio_consent_required"));
    expect_nothing_stored();
}

TEST_F(StdioCommands, add_checks_its_form_before_the_launch)
{
    struct Case {
        Json arguments;
        std::string failure;
    };
    std::vector<Case> const cases = {
        { { { "preset", "obsidian" }, { "name", " " } }, "stdio_invalid_preset" },
        { { { "preset", "netease" } }, "stdio_invalid_preset" },
        { { { "name", " \t\u3000" }, { "command", "" } }, "A connection name is required" },
        { { { "command", " " } }, "stdio_invalid_command" },
        { { { "env", { { "1BAD", "x" } } } }, "stdio_invalid_env_key" },
        { { { "env", { { "LD_PRELOAD", "/tmp/x.so" } } } }, "stdio_forbidden_env_key" },
        { { { "approvedCommandHash", std::string(64, '0') } }, "stdio_command_unapproved" },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.arguments.dump());
        EXPECT_EQ(add(item.arguments), rejected(item.failure));
    }
    expect_nothing_stored();
}

TEST_F(StdioCommands, probe_failure_texts)
{
    struct Case {
        std::string command;
        Json args;
        Json env;
        std::string failure;
    };
    auto const server = fixture_server().string();
    std::vector<Case> const cases = {
        // No standard-error line is appended to a launch that never started.
        { "kestrin-no-such-server", Json::array(), Json::object(), "stdio_command_not_found" },
        { "/nonexistent/kestrin-missing-server", Json::array(), Json::object(), "stdio_command_not_found" },
        // The newest line, with the server's own secret taken out.
        { server, Json::array({ "stderr-exit", "starting", "fatal: key {API_KEY} rejected" }), { { "API_KEY", "sk-live-4d6f2a9c" } },
            "stdio_handshake_failed: fatal: key [redacted] rejected" },
        { server, Json::array({ "stderr-exit" }), Json::object(), "stdio_handshake_failed" },
        { server, serve({ "protocol=1999-01-01" }), Json::object(), "stdio_unsupported_protocol" },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.command + " " + item.args.dump());
        auto answer = command("local_mcp_probe_stdio", { { "command", item.command }, { "args", item.args }, { "env", item.env }, { "consentConfirmed", true } });
        EXPECT_EQ(answer, rejected(item.failure));
    }
}

TEST_F(StdioCommands, a_probe_lists_the_tools_and_the_hash_and_stores_nothing)
{
    auto answer = command("local_mcp_probe_stdio", { { "command", " " + fixture_server().string() + " " }, { "args", serve({ "pages=2" }) },
                                                       { "env", { { "API_KEY", "sk-live-4d6f2a9c" } } }, { "consentConfirmed", true } });
    ASSERT_EQ(answer["ok"], true) << answer;
    auto const hash = stdio::compute_command_hash(fixture_server().string(), { "serve", "pages=2" }, { "API_KEY" });
    EXPECT_EQ(last_raw, R"({"tools":[{"inputSchema":{"type":"object"},"name":"tool1"},{"inputSchema":{"type":"object"},"name":"tool2"}],"approvedCommandHash":")" + hash + "\"}");

    // Null arguments and environment count as none.
    auto const wrapper = spaced_wrapper();
    auto bare = command("local_mcp_probe_stdio", { { "command", wrapper.string() }, { "args", nullptr }, { "env", nullptr }, { "consentConfirmed", true } });
    ASSERT_EQ(bare["ok"], true) << bare;
    EXPECT_EQ(bare["value"]["approvedCommandHash"], stdio::compute_command_hash(wrapper.string(), {}, {}));
    expect_nothing_stored();
}

TEST_F(StdioCommands, a_server_slower_than_the_budget_times_out_and_leaves_no_process)
{
    for (std::string slow : { "slow-handshake=120", "slow-list=120" }) {
        SCOPED_TRACE(slow);
        std::string const marker = "kestrin-slow-probe-" + std::to_string(::getpid());
        auto answer = add({ { "args", { "--marker", marker, "serve", slow } } });
        EXPECT_EQ(answer, rejected("stdio_probe_timeout"));
        EXPECT_TRUE(stdio::testing::processes_with_marker(marker).empty());
        EXPECT_TRUE(stdio::testing::zombie_children().empty());
        expect_nothing_stored();
    }
}

TEST_F(StdioCommands, a_server_without_tools_is_not_added)
{
    EXPECT_EQ(add({ { "args", serve({ "no-tools" }) }, { "env", { { "API_KEY", "sk-live-4d6f2a9c" } } } }), rejected("mcp_no_tools"));
    expect_nothing_stored();
    EXPECT_TRUE(keychain->calls().empty());
}

TEST_F(StdioCommands, adding_with_the_probes_hash_survives_a_value_change_but_not_an_argument_change)
{
    auto probed = command("local_mcp_probe_stdio", { { "command", fixture_server().string() }, { "args", serve() },
                                                       { "env", { { "API_KEY", "first-secret-value" } } }, { "consentConfirmed", true } });
    ASSERT_EQ(probed["ok"], true) << probed;
    auto const hash = probed["value"]["approvedCommandHash"].get<std::string>();

    auto added = add({ { "name", "  Local tools " }, { "env", { { "API_KEY", "second-secret-value" } } }, { "approvedCommandHash", " " + hash + " " },
        { "preset", "time" } });
    ASSERT_EQ(added["ok"], true) << added;
    auto const& view = added["value"];
    EXPECT_EQ(view["name"], "Local tools");
    EXPECT_EQ(view["provider"], "stdio");
    EXPECT_EQ(view["enabled"], true);
    EXPECT_EQ(view["hasToken"], true);
    EXPECT_EQ(view["preset"], "time");
    EXPECT_EQ(view["endpoint"], fixture_server().string() + " serve");
    auto const id = view["id"].get<std::string>();
    EXPECT_TRUE(changes.has_changed());
    EXPECT_FALSE(state->cloud.value.revision.has_value()) << "adding does not renew the catalogue revision";

    // The value lives in the keychain alone.
    auto const file = kestrin::testing::read_file(config());
    EXPECT_THAT(file, Not(HasSubstr("secret-value")));
    auto const stored = Json::parse(file);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], id);
    EXPECT_EQ(stored[0]["stdioCommand"], fixture_server().string());
    EXPECT_EQ(stored[0]["stdioArgs"], Json::array({ "serve" }));
    EXPECT_EQ(stored[0]["stdioEnvKeys"], Json::array({ "API_KEY" }));
    EXPECT_EQ(stored[0]["approvedCommandHash"], hash);
    EXPECT_EQ(stored[0]["tools"], Json::parse(R"([{"inputSchema":{"type":"object"},"name":"tool1"}])"));
    ASSERT_EQ(secrets().size(), 1u);
    ASSERT_TRUE(secrets().contains(id));
    auto credentials = stdio::StdioCredentials::parse(secrets().at(id));
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->env, (stdio::Environment { { "API_KEY", "second-secret-value" } }));
    EXPECT_EQ(credentials->approved_command_hash, hash);

    // The same hash for another argument list: refused, and nothing changes.
    ASSERT_TRUE(consume_change());
    auto const keychain_calls = keychain->calls().size();
    EXPECT_EQ(add({ { "args", serve({ "pages=2" }) }, { "env", { { "API_KEY", "second-secret-value" } } }, { "approvedCommandHash", hash } }),
        rejected("stdio_command_unapproved"));
    EXPECT_EQ(kestrin::testing::read_file(config()), file);
    EXPECT_EQ(keychain->calls().size(), keychain_calls);
    EXPECT_FALSE(changes.has_changed());
}

TEST_F(StdioCommands, a_server_without_variables_gets_no_secret_and_its_command_line_is_quoted)
{
    auto const wrapper = spaced_wrapper();
    auto added = add({ { "command", wrapper.string() }, { "args", { "--dir", "two words", "" } } });
    ASSERT_EQ(added["ok"], true) << added;
    EXPECT_EQ(added["value"]["endpoint"], "\"" + wrapper.string() + "\" --dir \"two words\" \"\"");
    EXPECT_FALSE(added["value"].contains("hasToken")) << "written only when true";
    EXPECT_FALSE(added["value"].contains("preset"));
    EXPECT_TRUE(keychain->calls().empty());
    EXPECT_TRUE(changes.has_changed());

    // A second one goes after the first.
    ASSERT_TRUE(consume_change());
    auto second = add({ { "name", "Second" } });
    ASSERT_EQ(second["ok"], true) << second;
    auto const stored = Json::parse(kestrin::testing::read_file(config()));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["id"], added["value"]["id"]);
    EXPECT_EQ(stored[1]["id"], second["value"]["id"]);
    EXPECT_NE(stored[0]["id"], stored[1]["id"]);
    EXPECT_TRUE(changes.has_changed());
}

TEST_F(StdioCommands, keychain_failures_store_nothing)
{
    Json const with_secret { { "env", { { "API_KEY", "sk-live-4d6f2a9c" } } } };
    keychain->set_unavailable(true);
    EXPECT_EQ(add(with_secret), rejected("Cannot save the MCP credentials"));
    keychain->set_unavailable(false);
    keychain->fail_when([](FakeKeychain::Call const& call) { return call.operation == FakeKeychain::Operation::Set; });
    EXPECT_EQ(add(with_secret), rejected("Cannot save the MCP credentials"));
    expect_nothing_stored();
}

TEST_F(StdioCommands, a_failing_write_removes_the_secret_it_stored)
{
    // The file turns into a directory between the read and the write, while the secret is being stored.
    auto const target = config();
    keychain->fail_when([target](FakeKeychain::Call const& call) {
        if (call.operation == FakeKeychain::Operation::Set)
            kestrin::testing::write_file(target / "occupied", "");
        return false;
    });
    EXPECT_EQ(add({ { "env", { { "API_KEY", "sk-live-4d6f2a9c" } } } }), rejected("Cannot save MCP configuration"));
    EXPECT_TRUE(secrets().empty());
    auto const calls = keychain->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().operation, FakeKeychain::Operation::Remove);
    EXPECT_FALSE(changes.has_changed());
}

// Sets variables of this process for one test and puts them back afterwards.
class ScopedVariables {
public:
    void set(char const* name, std::optional<std::string> value)
    {
        auto const* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }
    ~ScopedVariables()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
            apply(it->first, it->second);
    }

private:
    static void apply(char const* name, std::optional<std::string> const& value)
    {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::vector<std::pair<char const*, std::optional<std::string>>> m_saved;
};

TEST_F(StdioCommands, runtime_status_finds_npx_in_a_tool_directory_outside_path)
{
    for (auto const* fixed : { "/opt/homebrew/bin/uvx", "/usr/local/bin/uvx", "/opt/local/bin/uvx" }) {
        if (fs::exists(fixed))
            GTEST_SKIP() << fixed << " is installed on this machine";
    }
    kestrin::testing::TempDir home;
    kestrin::testing::write_file(home / ".local" / "bin" / "npx", "#!/bin/sh\n", 0755);
    fs::create_directories(home / "empty-path");
    ScopedVariables variables;
    variables.set("HOME", home.path().string());
    variables.set("PATH", (home / "empty-path").string());
    variables.set("OPENCLAW_PREFIX", std::nullopt);

    auto answer = command("local_mcp_stdio_runtime_status", Json::object());
    ASSERT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["value"].dump(), R"({"npx":{"available":true,"resolvedName":"npx"},"uvx":{"available":false}})");
}

TEST(StdioRuntimeEntry, looks_in_order_and_by_path)
{
    kestrin::testing::TempDir root;
    kestrin::testing::write_file(root / "first" / "tool", "data only");
    kestrin::testing::write_file(root / "second" / "tool", "#!/bin/sh\n", 0755);
    kestrin::testing::write_file(root / "third" / "tool", "#!/bin/sh\n", 0755);
    kestrin::testing::write_file(root / "not-a-dir", "");
    std::vector<fs::path> const dirs = { root / "missing", root / "not-a-dir", root / "first", root / "second", root / "third" };

    struct Case {
        std::string name;
        std::string expected;
    };
    std::vector<Case> const cases = {
        { " tool\t", R"({"available":true,"resolvedName":"tool"})" },
        { "absent", R"({"available":false})" },
        { "  ", R"({"available":false})" },
        { (root / "second" / "tool").string(), R"({"available":true,"resolvedName":"tool"})" },
        { (root / "first" / "tool").string(), R"({"available":false})" },
        { (root / "second").string() + "/", R"({"available":false})" },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(stdio::runtime_entry(item.name, dirs).dump(), item.expected);
    }
}

TEST(StdioDisplayCommandLine, quotes_only_what_needs_it_and_keeps_512_characters)
{
    struct Case {
        std::string command;
        std::vector<std::string> args;
        std::string expected;
    };
    std::string const long_word(600, 'x');
    std::string accented;
    for (int i = 0; i < 600; ++i)
        accented += "\u00e9";
    std::vector<Case> const cases = {
        { "/opt/my tools/server", { "--dir", "two words", "" }, R"("/opt/my tools/server" --dir "two words" "")" },
        { "npx", { "-y", "@scope/server@1.2", "--root=/data" }, "npx -y @scope/server@1.2 --root=/data" },
        { "say", { "\"hi\"", "C:\\x", "tab\there", "wide\u3000space" }, R"(say "\"hi\"" "C:\\x" "tab	here" "wide　space")" },
        { long_word, {}, long_word.substr(0, 512) },
        { accented, { "a" }, accented.substr(0, 1024) },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.expected);
        EXPECT_EQ(commands::display_command_line(item.command, item.args), item.expected);
    }
}

TEST(StdioProbeError, launch_codes_stay_bare_others_take_the_newest_line)
{
    stdio::StderrRing empty;
    stdio::StderrRing ring;
    ring.push("older");
    ring.push("Error: token rejected");
    for (auto code : { "stdio_invalid_args", "stdio_invalid_command", "stdio_command_not_found", "desktop_mcp_unavailable", "stdio_unsupported_protocol" })
        EXPECT_EQ(stdio::format_probe_error(code, ring), code);
    EXPECT_EQ(stdio::format_probe_error("stdio_io_error", ring), "stdio_io_error: Error: token rejected");
    EXPECT_EQ(stdio::format_probe_error("stdio_handshake_failed", empty), "stdio_handshake_failed");
}

TEST(StdioProbe, an_exhausted_budget_starts_nothing)
{
    shared::async::Runtime runtime(1);
    stdio::StdioLaunchSpec launch;
    launch.command = "/nonexistent/kestrin-missing-server";
    auto result = stdio::testing::run_task(runtime, stdio::probe_server(launch, 0ms));
    EXPECT_THAT(result, kestrin::testing::ErrorMessage("stdio_probe_timeout"));
}

}
}
