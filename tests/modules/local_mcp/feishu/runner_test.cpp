// The command-line runner: finding the program, running the fake client, classifying its reports and the
// sign-in checks.

#include "modules/local_mcp/feishu/runner.h"

#include "fake_cli.h"
#include "matchers.h"
#include "shared/spawn.h"
#include "support/ignored_child_signals.h"
#include "support_spawn/injected_stream_fault.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrin::modules::local_mcp::feishu {
namespace {

namespace asio = shared::async::asio;
using kestrin::testing::TempDir;
using kestrin::testing::write_file;
using testing::FakeCli;
using testing::FailsWith;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

template<typename T>
T run(shared::async::Task<T> task)
{
    static shared::async::Runtime runtime(2);
    return asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), asio::use_future).get();
}

std::optional<std::string> const kNone;

TEST(Executable, walks_path_for_the_three_candidates)
{
    TempDir root;
    auto const tools = root / "opt/tools";
    auto const local = root / "usr/local/bin";
    std::filesystem::create_directories(tools);
    std::filesystem::create_directories(local);
    auto const path = fmt::format("relative/bin::{}:{}", tools.string(), local.string());
    auto const node_modules = tools / "node_modules/@larksuite/cli/bin/lark-cli";
    auto const lib = root / "opt/lib/node_modules/@larksuite/cli/bin/lark-cli";
    auto const lib_as_joined = tools / "../lib/node_modules/@larksuite/cli/bin/lark-cli";

    struct Case {
        std::string name;
        std::vector<std::filesystem::path> files;
        std::vector<std::filesystem::path> directories;
        std::optional<std::filesystem::path> expected;
    };
    Case const cases[] = {
        { "relative and empty entries are skipped", { local / "lark-cli" }, {}, local / "lark-cli" },
        { "the node_modules candidate comes first", { node_modules, local / "lark-cli" }, {}, node_modules },
        { "the lib candidate comes before the plain one", { tools / "lark-cli", lib }, {}, lib_as_joined },
        { "a directory named lark-cli is not taken", { local / "lark-cli" }, { tools / "lark-cli" }, local / "lark-cli" },
        { "nothing installed", {}, {}, std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        for (auto const& file : test.files)
            write_file(file, "#!/bin/sh\n", 0644); // the execute bit is not looked at
        for (auto const& directory : test.directories)
            std::filesystem::create_directories(directory);
        shared::env::MapEnvironment environment { { "PATH", path } };
        auto found = executable(environment);
        if (test.expected)
            EXPECT_THAT(found, testing::Holds(*test.expected));
        else
            EXPECT_THAT(found, FailsWith("feishu_cli_missing", kNone));
        for (auto const& file : test.files)
            std::filesystem::remove(file);
        for (auto const& directory : test.directories)
            std::filesystem::remove(directory);
    }
}

TEST(Executable, links_are_followed_and_an_unset_path_is_missing)
{
    TempDir root;
    write_file(root / "real/cli", "#!/bin/sh\n");
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_symlink(root / "real/cli", root / "bin/lark-cli");
    std::filesystem::create_symlink(root / "nowhere", root / "real/lark-cli");
    shared::env::MapEnvironment environment { { "PATH", (root / "real").string() + ":" + (root / "bin").string() } };
    EXPECT_THAT(executable(environment), testing::Holds(root / "bin/lark-cli"));
    EXPECT_THAT(executable(shared::env::MapEnvironment {}), FailsWith("feishu_cli_missing", kNone));
}

class Runner : public ::testing::Test {
protected:
    FeishuResult<Json> run_with(Json answer, std::chrono::milliseconds limit = 20s)
    {
        cli.scenario(Json { { "default", std::move(answer) } });
        return run(run_cli({ "docs", "+search" }, limit));
    }

    FakeCli cli;
};

TEST_F(Runner, passes_the_words_unchanged_with_the_notices_switched_off)
{
    cli.scenario(Json { { "default", { { "stdout_json", { { "ok", true } } } } } });
    EXPECT_THAT(run(run_cli({ "docs", "+search", "--query=two words", "\"quoted\"", "" }, 20s)), testing::Holds(Json { { "ok", true } }));
    auto runs = cli.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], Json({ "docs", "+search", "--query=two words", "\"quoted\"", "" }));
    EXPECT_EQ(runs[0]["env"], Json({ { "LARKSUITE_CLI_NO_SKILLS_NOTIFIER", "1" }, { "LARKSUITE_CLI_NO_UPDATE_NOTIFIER", "1" } }));
}

TEST_F(Runner, each_stream_may_carry_two_mebibytes_and_not_one_byte_more)
{
    auto const small = Json { { "ok", true } };
    struct Case {
        std::string name;
        Json answer;
        bool accepted;
    };
    Case const cases[] = {
        { "stdout at the cap", { { "stdout_size", kOutputCap } }, true },
        { "stdout one byte over", { { "stdout_size", kOutputCap + 1 } }, false },
        { "stderr at the cap", { { "stdout_json", small }, { "stderr_size", kOutputCap } }, true },
        { "stderr one byte over, stdout small", { { "stdout_json", small }, { "stderr_size", kOutputCap + 1 } }, false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto result = run_with(test.answer);
        if (test.accepted)
            EXPECT_TRUE(result.has_value()) << result.error().code;
        else
            EXPECT_THAT(result, FailsWith("feishu_output_too_large", kNone));
    }
}

TEST_F(Runner, a_stream_that_cannot_be_read_fails_the_run)
{
    using shared::process::testing::StreamFault;
    for (auto fault : { StreamFault::StdoutRead, StreamFault::StderrRead }) {
        SCOPED_TRACE(fault == StreamFault::StdoutRead ? "stdout" : "stderr");
        // The answer would be accepted as it stands; what could not be read is not taken for a complete stream.
        shared::process::testing::InjectedStreamFault injected(cli.directory() / "bin" / "lark-cli", fault);
        EXPECT_THAT(run_with(Json { { "stdout_json", { { "ok", true } } } }), FailsWith("feishu_cli_failed", kNone));
    }
    EXPECT_TRUE(run_with(Json { { "stdout_json", { { "ok", true } } } }).has_value());
}

TEST_F(Runner, a_run_whose_exit_status_was_taken_fails_without_detail)
{
    // Without the status, neither a success nor a report on the streams can be believed.
    Json const answers[] = {
        { { "stdout_json", { { "ok", true } } } },
        { { "exit", 1 }, { "stderr_json", { { "error", { { "type", "auth" } } } } } },
    };
    kestrin::testing::IgnoredChildSignals ignored;
    for (auto const& answer : answers) {
        SCOPED_TRACE(answer.dump());
        EXPECT_THAT(run_with(answer), FailsWith("feishu_cli_failed", kNone));
    }
}

TEST_F(Runner, a_child_writing_past_its_cap_is_stopped_before_its_deadline)
{
    // With a limit far away, anything but the size error means the run waited for the deadline.
    auto result = run_with(Json { { "stdout_forever", true }, { "grandchild", true } }, 120s);
    EXPECT_THAT(result, FailsWith("feishu_output_too_large", kNone));
    auto runs = cli.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(testing::process_gone_soon(runs[0]["grandchild"].get<pid_t>()));
}

TEST_F(Runner, interprets_the_answer)
{
    auto const login_expired = std::optional<std::string>("Feishu user login expired or unavailable; re-authenticate lark-cli");
    struct Case {
        std::string name;
        Json answer;
        std::optional<Json> value;                    // accepted as it is
        std::string code {};                          // else this error
        std::optional<std::string> detail {};
    };
    Case const cases[] = {
        { "\"ok\" false is classified", { { "stdout_json", { { "ok", false }, { "error", { { "type", "auth" } } } } } }, std::nullopt,
            "feishu_auth_required", login_expired },
        { "\"ok\" the string false is accepted", { { "stdout_json", { { "ok", "false" } } } }, Json { { "ok", "false" } } },
        { "no \"ok\" is accepted", { { "stdout_json", { { "data", 1 } } } }, Json { { "data", 1 } } },
        { "a value that is no object is accepted", { { "stdout", " [1, 2]\n" } }, Json { 1, 2 } },
        { "a success that prints nothing", Json::object(), std::nullopt, "feishu_cli_failed" },
        { "a success that prints text after the JSON", { { "stdout", "{} x" } }, std::nullopt, "feishu_cli_failed" },
        { "a failure that prints nothing", { { "exit", 1 } }, std::nullopt, "feishu_cli_failed" },
        { "the report of a failure on stderr comes first",
            { { "exit", 3 }, { "stdout_json", { { "error", { { "type", "auth" } } } } }, { "stderr_json", { { "error", { { "type", "validation" }, { "message", "bad page" } } } } } },
            std::nullopt, "feishu_invalid_arguments", "bad page" },
        { "missing scopes from stdout when stderr is no JSON",
            { { "exit", 1 }, { "stderr", "Error: something went wrong" },
                { "stdout_json", { { "error", { { "subtype", "missing_scope" }, { "missing_scopes", { "im:message", "x y", "", 5 } } } } } } },
            std::nullopt, "feishu_permission_denied", "missing_scope: im:message, xy" },
        { "raw text of the streams is never a detail", { { "exit", 1 }, { "stderr", "token=abc ou_123 /home/me failed" }, { "stdout", "oops" } },
            std::nullopt, "feishu_cli_failed" },
        { "details of a report are redacted",
            { { "exit", 1 }, { "stderr_json", { { "error", { { "message", "send to ou_7788 failed for /home/me/x Bearer abc" } } } } } },
            std::nullopt, "feishu_cli_failed", "send to [redacted] failed for [redacted] Bearer [redacted]" },
        { "death by a signal is a failure", { { "signal", 9 }, { "stdout_json", { { "ok", true } } } }, std::nullopt, "feishu_cli_failed" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto result = run_with(test.answer);
        if (test.value)
            EXPECT_THAT(result, testing::Holds(*test.value));
        else
            EXPECT_THAT(result, FailsWith(test.code, test.detail));
    }
}

TEST_F(Runner, a_run_past_its_limit_leaves_no_process_behind)
{
    auto result = run_with(Json { { "delay", 30 }, { "grandchild", true } }, 200ms);
    EXPECT_THAT(result, FailsWith("feishu_cli_timeout", "lark-cli command timed out"));
    EXPECT_FALSE(cli.processes_left());
}

TEST_F(Runner, a_caller_that_stops_waiting_has_the_group_killed)
{
    using namespace asio::experimental::awaitable_operators;
    cli.scenario(Json { { "default", { { "delay", 30 }, { "grandchild", true } } } });
    auto raced = [&]() -> shared::async::Task<std::size_t> {
        shared::async::Timer timer(co_await asio::this_coro::executor);
        timer.expires_after(3s);
        auto outcome = co_await (run_cli({ "im", "+chat-search" }, 60s) || timer.async_wait(shared::async::use_tuple));
        co_return outcome.index();
    };
    EXPECT_EQ(run(raced()), 1u);
    // The race ends only once the abandoned run is reaped, so its processes are gone already.
    auto runs = cli.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(testing::process_alive(runs[0]["pid"].get<pid_t>()));
    EXPECT_FALSE(cli.processes_left());
}

TEST_F(Runner, a_missing_program_starts_nothing)
{
    cli.uninstall();
    EXPECT_THAT(run(run_cli({ "auth", "status" }, 5s)), FailsWith("feishu_cli_missing", kNone));
}

TEST(ClassifyCliError, maps_reports_to_codes_and_details)
{
    auto const denied = std::optional<std::string>("Feishu permission denied; authorize required scopes in lark-cli");
    struct Case {
        std::string name;
        Json report;
        std::string code;
        std::optional<std::string> detail;
    };
    Case const cases[] = {
        { "null", nullptr, "feishu_cli_failed", std::nullopt },
        { "config", { { "error", { { "type", "config" }, { "message", "x" } } } }, "feishu_auth_required",
            "Feishu user login expired or unavailable; re-authenticate lark-cli" },
        { "authentication", { { "error", { { "type", "authentication" } } } }, "feishu_auth_required",
            "Feishu user login expired or unavailable; re-authenticate lark-cli" },
        { "permission with a message", { { "error", { { "type", "permission" }, { "message", "no access to ou_1" } } } }, "feishu_permission_denied",
            "no access to [redacted]" },
        { "authorization without a message", { { "error", { { "type", "authorization" } } } }, "feishu_permission_denied", denied },
        { "a message that redacts to nothing", { { "error", { { "type", "permission" }, { "message", "  " } } } }, "feishu_permission_denied", denied },
        { "validation with subtype permission_denied", { { "error", { { "type", "validation" }, { "subtype", "permission_denied" } } } },
            "feishu_permission_denied", denied },
        { "missing scopes keep four, reduced to 80 characters",
            { { "error", { { "subtype", "missing_scope" }, { "missing_scopes", { "a", "b", "c", "d", "e" } } } } }, "feishu_permission_denied",
            "missing_scope: a, b, c, d" },
        { "missing scopes that reduce to nothing", { { "error", { { "subtype", "missing_scope" }, { "missing_scopes", { "!!", 1 } } } } },
            "feishu_permission_denied", denied },
        { "the composed validation detail",
            { { "error", { { "type", "validation" }, { "subtype", "bad_param" }, { "param", "page_size" }, { "message", "must be positive" } } } },
            "feishu_invalid_arguments", "bad_param: param page_size: must be positive" },
        { "an unknown type", { { "error", { { "type", "server" }, { "message", " busy " } } } }, "feishu_cli_failed", "busy" },
        { "the message from data when the error has none", { { "error", { { "type", "server" } } }, { "data", { { "error", "quota" } } } },
            "feishu_cli_failed", "quota" },
        { "an error that is no object", { { "error", "boom" }, { "data", { { "error", "quota" } } } }, "feishu_cli_failed", "quota" },
        { "blank parts are left out", { { "error", { { "subtype", " " }, { "param", "" }, { "message", " " } } } }, "feishu_cli_failed", std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto error = classify_cli_error(test.report);
        EXPECT_EQ(error.code, test.code);
        EXPECT_EQ(error.detail, test.detail);
    }
    Json long_scope { { "error", { { "subtype", "missing_scope" }, { "missing_scopes", { std::string(100, 's') } } } } };
    EXPECT_EQ(classify_cli_error(long_scope).detail, "missing_scope: [redacted]"); // 80 letters are one opaque word
}

TEST(LocalUserStatus, checks_the_answer_at_an_instant)
{
    auto const now = Instant { std::chrono::sys_days { std::chrono::year { 2026 } / 6 / 1 } } + 12h;
    auto const past = "2026-06-01T11:59:59Z";
    auto const same_instant = "2026-06-01T20:00:00+08:00"; // 12:00:00Z, exactly now
    auto const later = "2026-06-02T00:00:00Z";
    auto answer = [](Json user) { return Json { { "brand", "feishu" }, { "identities", { { "user", std::move(user) } } } }; };
    auto user = [](Json extra) {
        Json value { { "status", "ready" }, { "openId", "ou_1" } };
        value.update(extra);
        return value;
    };
    std::string const expired = "Feishu user token expired; re-authenticate lark-cli";
    struct Case {
        std::string name;
        Json value;
        std::optional<std::string> failure; // nothing: accepted
    };
    Case const cases[] = {
        { "valid without times", answer(user({ { "tokenStatus", "valid" } })), std::nullopt },
        { "valid, access past, refresh later", answer(user({ { "tokenStatus", "valid" }, { "expiresAt", past }, { "refreshExpiresAt", later } })), std::nullopt },
        { "valid, both past", answer(user({ { "tokenStatus", "valid" }, { "expiresAt", past }, { "refreshExpiresAt", past } })), expired },
        { "no status, no times", answer(user(Json::object())), expired },
        { "no status, access later", answer(user({ { "expiresAt", later } })), std::nullopt },
        { "expiring with only a later access time", answer(user({ { "tokenStatus", "expiring" }, { "expiresAt", later } })), expired },
        { "needs_refresh with a later refresh time", answer(user({ { "tokenStatus", "needs_refresh" }, { "refreshExpiresAt", " " + std::string(later) + " " } })), std::nullopt },
        { "an access time equal to now is not later", answer(user({ { "tokenStatus", "valid" }, { "expiresAt", same_instant } })), expired },
        { "an unparseable access time counts as none", answer(user({ { "tokenStatus", "valid" }, { "expiresAt", "soon" } })), std::nullopt },
        { "revoked", answer(user({ { "tokenStatus", "revoked" }, { "expiresAt", later } })), expired },
        { "a refresh time beyond the nanosecond clock is later", answer(user({ { "tokenStatus", "valid" }, { "expiresAt", past }, { "refreshExpiresAt", "9999-12-31T23:59:59Z" } })), std::nullopt },
        { "an access time before the nanosecond clock is past", answer(user({ { "expiresAt", "0001-01-01T00:00:00Z" } })), expired },
        { "another status takes the general test", answer(user({ { "tokenStatus", "fresh" }, { "refreshExpiresAt", later } })), std::nullopt },
        { "another brand", { { "brand", "lark" } }, "lark-cli brand is not configured for Feishu" },
        { "not ready", answer(user({ { "status", "pending" } })), "Feishu user identity is not ready" },
        { "not available", answer(user({ { "available", false }, { "tokenStatus", "valid" } })), "Feishu user identity is not ready" },
        { "available of another kind passes", answer(user({ { "available", "no" }, { "tokenStatus", "valid" } })), std::nullopt },
        { "a blank open id", answer(user({ { "openId", " " } })), "Feishu user openId is unavailable" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto result = parse_local_user_status_at(test.value, now);
        if (!test.failure) {
            EXPECT_THAT(result, testing::Holds(test.value["identities"]["user"]));
            continue;
        }
        EXPECT_THAT(result, FailsWith("feishu_auth_required", test.failure));
    }
}

TEST(GrantedCapabilities, need_every_scope_as_a_whole_word)
{
    std::string const mail = "mail:user_mailbox.message:readonly mail:user_mailbox.message.body:read mail:user_mailbox.message.subject:read "
                             "mail:user_mailbox.message.address:read mail:user_mailbox.message:send";
    std::string const messages = "contact:user:search contact:user.base:readonly im:chat:read im:message im:message.send_as_user";
    struct Case {
        std::string name;
        Json scope;
        std::vector<Capability> expected;
    };
    Case const cases[] = {
        { "all mail scopes and one task scope", mail + " task:task:read", { Capability::Mail } },
        { "send_as_user without im:message", "contact:user:search contact:user.base:readonly im:chat:read im:message.send_as_user", {} },
        { "everything, in any order and spacing",
            messages + "\n calendar:calendar:read calendar:calendar.event:read calendar:calendar.event:create calendar:calendar.free_busy:read\t"
                "task:task:write task:task:read " + mail,
            { Capability::Mail, Capability::Tasks, Capability::Calendar, Capability::Messages } },
        { "case matters", "TASK:TASK:READ TASK:TASK:WRITE", {} },
        { "a scope inside a longer word does not count", "task:task:read,task:task:write", {} },
        { "no scope text", nullptr, {} },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(capabilities_of_user(Json { { "scope", test.scope } }), test.expected);
    }
}

TEST_F(Runner, the_sign_in_checks_read_auth_status)
{
    Json const user { { "verified", true }, { "status", "ready" }, { "openId", "ou_1" }, { "tokenStatus", "valid" }, { "scope", "task:task:read task:task:write" } };
    cli.scenario(Json { { "cases", {
        { { "args", { "auth", "status", "--json", "--verify" } }, { "stdout_json", { { "brand", "feishu" }, { "identities", { { "user", user } } } } } },
        { { "args", { "auth", "status", "--json" } }, { "stdout_json", { { "brand", "feishu" }, { "identities", { { "user", user } } } } } },
    } } });
    EXPECT_THAT(run(auth_status()), testing::Holds(user));
    EXPECT_THAT(run(local_user_status()), testing::Holds(user));
    auto granted = run(granted_capabilities());
    ASSERT_TRUE(granted.has_value());
    EXPECT_THAT(*granted, ElementsAre(Capability::Tasks));

    Json unverified = user;
    unverified["verified"] = "true";
    cli.scenario(Json { { "default", { { "stdout_json", { { "brand", "feishu" }, { "identities", { { "user", unverified } } } } } } } });
    EXPECT_THAT(run(auth_status()), FailsWith("feishu_auth_required", std::optional<std::string>("Feishu user login is not verified; run lark-cli auth login")));
    cli.uninstall();
    auto missing = run(granted_capabilities());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, "feishu_cli_missing");
}

}
}
