// Finding Codex, preparing its children and one task run, against the fake codex of tests/fixtures/codex.

#include "modules/local_mcp/codex/codex.h"

#include "modules/local_mcp/codex/fake_codex.h"
#include "shared/platform.h"
#include "support_spawn/injected_stream_fault.h"

#include <thread>

namespace kestrin::modules::local_mcp::codex {
namespace {

using kestrin::testing::ErrorIs;
using kestrin::testing::IsOkAndHolds;
using shared::json::Json;
using namespace std::chrono_literals;

ErrorOr<std::string> run(FakeCodex const& fake, std::string const& text, std::chrono::milliseconds limit = 20s,
    std::shared_ptr<std::atomic<bool>> cancel = nullptr)
{
    return run_task(fake.bin() / "codex", fake.directory() / "codex-root" / "workspace", text, limit, std::move(cancel));
}

TEST(CodexRun, arguments_prompt_and_environment)
{
    FakeCodex fake;
    fake.scenario({ { "exec", { { "stdout", "  The answer.\n" } } } });
    for (auto name : { "CODEX_THREAD_ID", "CODEX_SESSION_ID", "CODEX_CI", "CODEX_SANDBOX", "CODEX_SANDBOX_NETWORK_DISABLED" })
        ::setenv(name, "inherited", 1);
    ::setenv("KESTRIN_CODEX_TEST_KEPT", "kept", 1);

    EXPECT_THAT(run(fake, "What is 6 x 7?"), IsOkAndHolds("The answer."));

    auto log = fake.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["argv"], Json::array({ "exec", "--ephemeral", "--ignore-user-config", "--ignore-rules", "--sandbox", "read-only",
        "--skip-git-repo-check", "-c", "approval_policy=\"never\"", "-c", "web_search=\"disabled\"", "-c", "mcp_servers={}",
        "--disable", "apps", "--disable", "shell_tool", "--disable", "unified_exec", "--disable", "in_app_browser",
        "--disable", "in_app_local_automation", "-" }));
    EXPECT_EQ(log[0]["stdin"], "Answer this Kestrin voice request with a concise text response in the user's language.\n\nWhat is 6 x 7?");
    EXPECT_EQ(log[0]["cwd"], (fake.directory() / "codex-root" / "workspace").string()); // created first
    auto const& environment = log[0]["env"];
    for (auto name : { "CODEX_THREAD_ID", "CODEX_SESSION_ID", "CODEX_CI", "CODEX_SANDBOX", "CODEX_SANDBOX_NETWORK_DISABLED" })
        EXPECT_FALSE(environment.contains(name)) << name;
    EXPECT_EQ(environment.value("KESTRIN_CODEX_TEST_KEPT", ""), "kept");
}

TEST(CodexRun, output_limits_and_failures)
{
    std::string const long_answer = std::string(2990, 'a') + "ééééééééééé"; // 3001 characters, 3012 bytes
    struct Case {
        std::string name;
        Json exec;
        std::variant<std::string, Error> expected;
    };
    Case const cases[] = {
        { "3001 characters come back as 2400", { { "stdout", long_answer } }, std::string(2400, 'a') },
        // Standard error goes to nothing: Codex's warnings there cost the run nothing.
        { "a warning on standard error", { { "stderr", "WARNING: proceeding, even though we could not update PATH\n" }, { "stdout", "The answer." } },
            std::string("The answer.") },
        { "white space only", { { "stdout", " \n\t\u3000 " } }, code_error("codex_task_failed") },
        { "a non-zero exit", { { "stdout", "partial" }, { "exit", 2 } }, code_error("codex_task_failed") },
        { "32,768 bytes are accepted", { { "stdout_bytes", 32768 } }, std::string(2400, 'y') },
        { "40,000 bytes", { { "stdout_bytes", 40000 }, { "sleep", 5 } }, code_error("codex_task_failed") },
    };
    for (auto const& c : cases) {
        FakeCodex fake;
        fake.scenario({ { "exec", c.exec } });
        auto started = std::chrono::steady_clock::now();
        auto result = run(fake, "task");
        if (auto const* answer = std::get_if<std::string>(&c.expected)) {
            EXPECT_THAT(result, IsOkAndHolds(*answer)) << c.name;
        } else {
            auto const& code = std::get<Error>(c.expected).code;
            EXPECT_THAT(result, ErrorIs(code, code)) << c.name;
        }
        if (c.name == "40,000 bytes") {
            EXPECT_FALSE(fake.finished("exec")); // killed at the cap, not after its sleep
            EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
            ASSERT_TRUE(fake.pid().has_value());
            EXPECT_FALSE(process_exists(*fake.pid()));
        }
    }
}

TEST(CodexRun, a_prompt_that_cannot_be_written_fails_the_task)
{
    FakeCodex fake;
    fake.scenario({ { "exec", { { "stdout", "An answer to half a question." } } } });
    shared::process::testing::InjectedStreamFault fault(fake.bin() / "codex", shared::process::testing::StreamFault::StdinWrite);
    EXPECT_THAT(run(fake, "task"), ErrorIs("codex_task_failed", "codex_task_failed"));
}

TEST(CodexRun, time_out_and_cancel_kill_the_run)
{
    FakeCodex fake;
    fake.scenario({ { "exec", { { "stdout", "late" }, { "sleep", 30 } } } });
    EXPECT_THAT(run(fake, "task", 2s), ErrorIs("codex_task_timeout", "codex_task_timeout"));
    auto timed_out = fake.pid();
    ASSERT_TRUE(timed_out.has_value());
    EXPECT_FALSE(process_exists(*timed_out));
    std::filesystem::remove(fake.directory() / "pid");

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::jthread canceller([cancel, &fake] {
        fake.wait_for_pid();
        cancel->store(true);
    });
    EXPECT_THAT(run(fake, "task", 20s, cancel), ErrorIs("codex_task_failed", "codex_task_failed"));
    auto cancelled = fake.pid();
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(process_exists(*cancelled));

    kestrin::testing::write_file(fake.directory() / "blocked", "a file where the working directory's parent should be");
    EXPECT_THAT(run_task(fake.bin() / "codex", fake.directory() / "blocked" / "workspace", "task", 20s, nullptr),
        ErrorIs("codex_task_failed", "codex_task_failed"));
}

TEST(CodexLookup, managed_executable_then_path)
{
    FakeCodex fake;
    auto root = fake.directory() / "codex-root";
    auto managed = managed_executable(root);
    EXPECT_EQ(managed, root / "runtime/node_modules/@openai" / ("codex-linux-" + std::string(shared::platform::kNpmArchitecture))
        / "vendor" / (std::string(shared::platform::kProcessor) + "-unknown-linux-musl") / "bin/codex");

    shared::env::MapEnvironment empty_path { { "PATH", "" } };
    shared::env::MapEnvironment relative_only { { "PATH", "bin:.:" } };
    shared::env::MapEnvironment unset;
    EXPECT_EQ(executable(root, empty_path), std::nullopt);
    EXPECT_EQ(executable(root, unset), std::nullopt);
    EXPECT_EQ(on_path("codex", relative_only), std::nullopt);
    EXPECT_EQ(executable(root, *fake.environment()), fake.bin() / "codex");
    EXPECT_EQ(on_path("npm", *fake.environment()), std::nullopt);

    std::filesystem::create_directories(managed); // a directory does not count
    EXPECT_EQ(executable(root, empty_path), std::nullopt);
    std::filesystem::remove(managed);
    std::filesystem::create_symlink(kestrin::testing::fixtures_dir() / "codex" / "codex", managed); // a link to a file does
    EXPECT_EQ(executable(root, *fake.environment()), managed);
}

TEST(CodexTools, task_text_and_definitions)
{
    struct Case {
        Json arguments;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { { { "task", "  draft a poem \n" } }, "draft a poem" },
        { { { "task", std::string(4000, 't') } }, std::string(4000, 't') },
        { { { "task", std::string(3999, 't') + "é" } }, std::string(3999, 't') + "é" },
        { { { "task", std::string(4001, 't') } }, std::nullopt },
        { { { "task", "   " } }, std::nullopt },
        { { { "task", 42 } }, std::nullopt },
        { Json::object(), std::nullopt },
        { Json("task"), std::nullopt },
    };
    for (auto const& c : cases) {
        if (c.expected)
            EXPECT_THAT(task_text(c.arguments), IsOkAndHolds(*c.expected)) << c.arguments.dump().substr(0, 40);
        else
            EXPECT_THAT(task_text(c.arguments), ErrorIs("codex_invalid_task", "codex_invalid_task")) << c.arguments.dump().substr(0, 40);
    }
    auto definitions = tool_definitions();
    ASSERT_EQ(definitions.size(), 2u);
    EXPECT_EQ(shared::json::dump_compact(definitions[0]["inputSchema"]),
        R"({"additionalProperties":false,"properties":{"task":{"maxLength":4000,"type":"string"}},"required":["task"],"type":"object"})");
    EXPECT_EQ(shared::json::dump_compact(definitions[1]["inputSchema"]),
        R"({"additionalProperties":false,"properties":{"task_id":{"format":"uuid","type":"string"}},"required":["task_id"],"type":"object"})");
    EXPECT_FALSE(definitions[0].contains("annotations"));
}

}
}
