// Discovery and the command-line bridge against the fake `openclaw`, in a temporary home.

#include "modules/openclaw/discovery.h"

#include "support_openclaw/openclaw_fixture.h"

#include <fmt/format.h>
#include <fstream>

namespace kestrin::modules::openclaw {
namespace {

using namespace kestrin::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> const kDashboard { "--log-level", "silent", "--no-color", "dashboard", "--no-open" };

Json rule(std::vector<std::string> argv, Json answer)
{
    answer["argv"] = std::move(argv);
    return answer;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTRIN_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTRIN_TEST_SANITIZED 1
#endif

// Makes this process's peak resident memory what it holds now; false where the kernel cannot.
bool reset_peak_memory()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    return clear.good();
}

// This process's peak resident memory since the last reset, in bytes.
std::size_t peak_memory()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

TEST(GatewayDiscovery, the_port_comes_from_the_configuration_when_it_is_a_16_bit_integer)
{
    struct Case {
        std::optional<std::string> port_json; // nothing: no file at all
        std::uint16_t expected;
    };
    std::vector<Case> cases { { std::nullopt, 18789 }, { "65535", 65535 }, { "0", 0 }, { "65536", 18789 }, { "-1", 18789 },
        { "18789.5", 18789 }, { "\"18790\"", 18789 }, { "null", 18789 } };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.port_json.value_or("no file"));
        OpenClawInstall install;
        install.environment->set("OPENCLAW_GATEWAY_TOKEN", "t");
        if (test.port_json)
            write_file(install.gateway_home() / "openclaw.json", R"({"gateway": {"port": )" + *test.port_json + "}}");
        auto info = resolve_gateway_connection_info(install.host());
        ASSERT_THAT(info, IsOk());
        EXPECT_EQ(info->ws_url, "ws://127.0.0.1:" + std::to_string(test.expected));
        EXPECT_EQ(info->origin, "http://127.0.0.1:" + std::to_string(test.expected));
    }
}

TEST(GatewayDiscovery, an_unparsable_configuration_is_an_error)
{
    OpenClawInstall install;
    write_file(install.gateway_home() / "openclaw.json", "{port");
    EXPECT_THAT(resolve_gateway_connection_info(install.host()),
        ErrorMessage(::testing::StartsWith("Failed to parse " + (install.gateway_home() / "openclaw.json").string() + ": ")));
}

TEST(GatewayDiscovery, the_token_comes_from_the_environment_then_the_configuration_then_the_dashboard)
{
    struct Case {
        std::string name;
        std::optional<std::string> environment;
        std::optional<std::string> config_token_json;
        std::optional<std::string> dashboard; // nothing: the dashboard run fails
        std::optional<std::string> expected;
    };
    std::vector<Case> cases {
        { "environment first", "  env-token ", "\"config-token\"", "x#token=dash", "env-token" },
        { "blank environment", "   ", "\" config-token \"", "x#token=dash", "config-token" },
        { "empty configuration token", std::nullopt, "\"\"", "Open http://127.0.0.1:18789/#token=dash-token\n", "dash-token" },
        { "numeric configuration token", std::nullopt, "5", "a\r\nhttp://x/#token=first#token=second\r\n", "first" },
        { "first marked line decides", std::nullopt, std::nullopt, "http://x/#token=  \nhttp://y/#token=later\n", std::nullopt },
        { "no marker", std::nullopt, std::nullopt, "http://x/\n", std::nullopt },
        { "dashboard fails", std::nullopt, std::nullopt, std::nullopt, std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        OpenClawInstall install;
        if (test.environment)
            install.environment->set("OPENCLAW_GATEWAY_TOKEN", *test.environment);
        if (test.config_token_json)
            write_file(install.gateway_home() / "openclaw.json", R"({"gateway": {"auth": {"token": )" + *test.config_token_json + "}}}");
        if (test.dashboard)
            install.set_rules(Json::array({ rule(kDashboard, { { "stdout", *test.dashboard } }) }));
        else
            install.set_rules(Json::array({ rule(kDashboard, { { "stderr", "no gateway" }, { "exit", 1 } }) }));
        auto info = resolve_gateway_connection_info(install.host());
        ASSERT_THAT(info, IsOk());
        EXPECT_EQ(info->token, test.expected);
    }
}

TEST(GatewayDiscovery, directories_follow_the_environment)
{
    OpenClawInstall install;
    install.environment->set("OPENCLAW_HOME", "");
    EXPECT_EQ(openclaw_home_dir(install.host()), install.home() / ".openclaw");
    EXPECT_EQ(openclaw_state_dir(install.host()), install.home() / ".openclaw");
    install.environment->set("OPENCLAW_STATE_DIR", "/somewhere/state");
    EXPECT_EQ(desktop_state_dir(install.host()), std::filesystem::path("/somewhere/state/kestrin-desktop"));
    auto homeless = install.host();
    homeless.home.reset();
    EXPECT_EQ(openclaw_home_dir(homeless), std::filesystem::path(".openclaw"));
}

TEST(OpenClawCommand, a_prefix_that_repeats_a_candidate_is_listed_once_and_all_are_named_when_none_exists)
{
    OpenClawInstall install;
    install.environment->set("OPENCLAW_PREFIX", " " + (install.home() / ".openclaw").string() + " ");
    auto host = install.host();
    (*host.child_environment)["PATH"] = "/nonexistent";
    auto home = install.home().string();
    EXPECT_THAT(openclaw_candidates(host), ElementsAre("openclaw", home + "/.openclaw/bin/openclaw", home + "/.local/bin/openclaw",
                                               "/opt/homebrew/bin/openclaw", "/usr/local/bin/openclaw"));
    EXPECT_THAT(run_openclaw_text(host, { "tasks", "cancel", "x" }),
        ErrorMessage(fmt::format("OpenClaw executable not found. Tried: openclaw, {0}/.openclaw/bin/openclaw, {0}/.local/bin/openclaw, "
                                 "/opt/homebrew/bin/openclaw, /usr/local/bin/openclaw",
            home)));

    install.environment->set("OPENCLAW_PREFIX", "/opt/prefix");
    EXPECT_EQ(openclaw_candidates(install.host())[3], "/opt/prefix/bin/openclaw");
}

TEST(OpenClawCommand, the_gateway_call_passes_eleven_arguments_and_unwraps_the_reply)
{
    OpenClawInstall install;
    std::vector<std::string> const argv { "--log-level", "silent", "--no-color", "gateway", "call", "chat.history", "--params",
        R"({"a":[1,{"b":true,"c":null}],"sessionKey":"agent:kestrin:desktop:chat"})", "--timeout", "10000", "--json" };
    struct Case {
        std::string name;
        Json answer;
        std::optional<Json> value;
        std::string error;
    };
    std::vector<Case> cases {
        { "payload", { { "stdout", R"({"ok":true,"payload":{"messages":[]},"result":1})" } }, Json { { "messages", Json::array() } }, "" },
        { "null payload", { { "stdout", R"({"ok":true,"payload":null})" } }, Json(nullptr), "" },
        { "result", { { "stdout", R"({"result":[1]})" } }, Json::array({ 1 }), "" },
        { "data", { { "stdout", R"({"data":"d"})" } }, Json("d"), "" },
        { "plain object", { { "stdout", R"({"x":1})" } }, Json { { "x", 1 } }, "" },
        { "after a banner", { { "stdout", "OpenClaw 1.2 ready {almost}\n[info] {\"payload\": 7}\n" } }, Json(7), "" },
        { "ok false", { { "stdout", R"({"ok":false,"error":{"message":"unknown method"}})" } }, std::nullopt, "unknown method" },
        { "empty output", { { "stdout", "  \n" } }, std::nullopt, "OpenClaw returned empty JSON output." },
        { "not json", { { "stdout", "hello {world" } }, std::nullopt, "Failed to parse OpenClaw JSON output: hello {world" },
        { "exit 1", { { "exit", 1 } }, std::nullopt, "OpenClaw command failed (" + fmt::format("{}", fmt::join(argv, " ")) + "), exit code: Some(1)" },
        { "signal", { { "signal", 9 } }, std::nullopt, "OpenClaw command failed (" + fmt::format("{}", fmt::join(argv, " ")) + "), exit code: None" },
    };
    Json params { { "sessionKey", "agent:kestrin:desktop:chat" }, { "a", Json::array({ 1, { { "c", nullptr }, { "b", true } } }) } };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        install.set_rules(Json::array({ rule(argv, test.answer) }));
        auto value = run_gateway_call_cli(install.host(), "chat.history", params, 10000);
        if (test.value)
            EXPECT_THAT(value, IsOkAndHolds(*test.value));
        else
            EXPECT_THAT(value, ErrorMessage(test.error));
    }
    EXPECT_EQ(install.runs().front(), argv);
}

TEST(OpenClawCommand, text_mode_prefers_standard_output_then_standard_error_then_ok)
{
    OpenClawInstall install;
    std::vector<std::string> const argv { "--log-level", "silent", "--no-color", "tasks", "cancel", "r1" };
    install.set_rules(Json::array({ rule(argv, { { "stdout", " done \n" }, { "stderr", "warn" } }) }));
    EXPECT_THAT(run_openclaw_text(install.host(), { "tasks", "cancel", "r1" }), IsOkAndHolds(std::string("done")));
    install.set_rules(Json::array({ rule(argv, { { "stderr", " only error " } }) }));
    EXPECT_THAT(run_openclaw_text(install.host(), { "tasks", "cancel", "r1" }), IsOkAndHolds(std::string("only error")));
    install.set_rules(Json::array({ rule(argv, Json::object()) }));
    EXPECT_THAT(run_openclaw_text(install.host(), { "tasks", "cancel", "r1" }), IsOkAndHolds(std::string("ok")));
}

TEST(OpenClawCommand, failure_texts_are_cut_on_a_character_boundary_and_redacted)
{
    OpenClawInstall install;
    std::vector<std::string> const argv { "--log-level", "silent", "--no-color", "devices", "list", "--json" };
    // 350 two-byte characters: the 600-byte cut falls between characters.
    std::string wide;
    for (int i = 0; i < 350; ++i)
        wide += "é";
    install.set_rules(Json::array({ rule(argv, { { "stderr", "x" + wide }, { "exit", 1 } }) }));
    auto failed = run_openclaw_json(install.host(), { "devices", "list", "--json" });
    auto prefix = "OpenClaw command failed (--log-level silent --no-color devices list --json): ";
    ASSERT_THAT(failed, ErrorMessage(::testing::StartsWith(prefix)));
    auto excerpt = failed.error().message.substr(std::string(prefix).size());
    EXPECT_EQ(excerpt, "x" + wide.substr(0, 598) + "...");

    install.set_rules(Json::array({ rule(argv, { { "stdout", "Open http://127.0.0.1:18789/#token=s3cret-value\ntoken=abc\n" }, { "exit", 3 } }) }));
    failed = run_openclaw_json(install.host(), { "devices", "list", "--json" });
    ASSERT_THAT(failed, ErrorMessage(HasSubstr("token=[redacted]")));
    EXPECT_THAT(failed.error().message, Not(HasSubstr("s3cret-value")));
    EXPECT_THAT(failed.error().message, Not(HasSubstr("abc")));

    install.set_rules(Json::array({ rule(argv, { { "stderr", "connect(token=\"s3cret value\") failed: password='it\\'s' end" }, { "exit", 3 } }) }));
    failed = run_openclaw_json(install.host(), { "devices", "list", "--json" });
    ASSERT_THAT(failed, ErrorMessage(HasSubstr("connect(token=[redacted]) failed: password=[redacted] end")));
}

// An output of 16 MiB is shown from the whole lines of its first 64 KiB: nested brackets after a key, which the
// redactor reads as one structure and holds a few times over, make their message from its head alone, and nothing of
// a line the head cuts is shown.
TEST(OpenClawCommand, a_huge_failure_output_is_shown_from_the_whole_lines_of_its_head)
{
    OpenClawInstall install;
    std::vector<std::string> const argv { "--log-level", "silent", "--no-color", "devices", "list", "--json" };
    auto const prefix = std::string("OpenClaw command failed (--log-level silent --no-color devices list --json): ");
    auto const piece = [](std::string text, std::size_t times) { return Json::array({ std::move(text), times }); };
    std::string wide;
    for (int i = 0; i < 350; ++i)
        wide += "é";
    struct Case {
        std::string name;
        Json pieces; // kCommandOutputCap bytes at most, so that the run is not stopped
        std::string shown;
    };
    std::vector<Case> const cases {
        { "one line", Json::array({ piece("token=", 1), piece("[", kCommandOutputCap / 2 - 3), piece("]", kCommandOutputCap / 2 - 3) }),
            "..." },
        { "a line before it", Json::array({ piece("error: bad request\n", 1), piece("token=", 1), piece("[", kCommandOutputCap / 2 - 20),
                                  piece("]", kCommandOutputCap / 2 - 20) }),
            "error: bad request..." },
        { "one bracket a line", Json::array({ piece("token=", 1), piece("[\n", kCommandOutputCap / 4 - 2), piece("]\n", kCommandOutputCap / 4 - 2) }),
            "token=[redacted]..." },
        // 350 two-byte characters a line: the 600-byte cut falls between characters.
        { "long lines", Json::array({ piece("x" + wide + "\n", 200) }), "x" + wide.substr(0, 598) + "..." },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        install.set_rules(Json::array({ rule(argv, { { "stdout_pieces", test.pieces }, { "exit", 1 } }) }));
        auto const can_measure = reset_peak_memory();
        auto const before = peak_memory();
        auto failed = run_openclaw_json(install.host(), { "devices", "list", "--json" });
        auto const held = peak_memory() - before;
        EXPECT_THAT(failed, ErrorMessage(prefix + test.shown));
#ifndef KESTRIN_TEST_SANITIZED
        // The output itself, and a few buffers of the head; reading the whole output took hundreds of megabytes.
        // Sanitizers' allocators keep what is freed for a while, so their builds do not measure this.
        ASSERT_TRUE(can_measure) << "this kernel cannot reset the peak resident memory";
        EXPECT_LT(held, kCommandOutputCap + 64 * 1024 * 1024) << held / 1024 << " KiB held";
#else
        static_cast<void>(can_measure);
        static_cast<void>(held);
#endif
    }
}

TEST(OpenClawCommand, a_run_past_the_limit_is_killed_with_its_grandchild)
{
    OpenClawInstall install;
    // Long enough for the fake to start its grandchild on a loaded machine.
    install.timings.command_limit = 3000ms;
    install.set_rules(Json::array({ rule({ "--log-level", "silent", "--no-color", "gateway", "call", "x" },
        { { "grandchild", true }, { "delay", 30 }, { "stdout", "partial" } }) }));
    auto started = std::chrono::steady_clock::now();
    auto result = run_openclaw_text(install.host(), { "gateway", "call", "x" });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_THAT(result, ErrorMessage("OpenClaw command timed out after 3000ms (--log-level silent --no-color gateway call x). Gateway may still be warming up."));
    auto fake = install.pid("openclaw");
    auto grandchild = install.pid("grandchild");
    ASSERT_TRUE(fake && grandchild);
    // The grandchild is reparented to init, which may take a moment to reap it.
    static_cast<void>(kestrin::testing::eventually([&] { return !process_alive(*grandchild); }));
    EXPECT_FALSE(process_alive(*fake));
    EXPECT_FALSE(process_alive(*grandchild));
}

TEST(OpenClawCommand, output_past_the_cap_stops_the_run)
{
    OpenClawInstall install;
    install.set_rules(Json::array({ rule({ "--log-level", "silent", "--no-color", "dashboard", "--no-open" },
        { { "stdout_size", kCommandOutputCap + 10 }, { "delay", 30 } }) }));
    auto started = std::chrono::steady_clock::now();
    auto result = run_openclaw_text(install.host(), { "dashboard", "--no-open" });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_THAT(result, ErrorMessage(HasSubstr("(--log-level silent --no-color dashboard --no-open)")));
}

}
}
