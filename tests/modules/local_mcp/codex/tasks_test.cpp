// The Codex tools through the hub's tool invocation, with a real local-mcp.json and the fake codex on the
// look-up PATH: submitting and reading tasks on an injected monotonic clock, the outcome queue's age and size
// limits, and clearing the slot while a run goes on.

#include "modules/local_mcp/codex/tasks.h"

#include "modules/local_mcp/calls/invoke.h"
#include "modules/local_mcp/catalog/catalog.h"

#include "modules/local_mcp/codex/fake_codex.h"
#include "modules/local_mcp/netease/context.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shared/ids.h"
#include "shell/testing/fake_app.h"

#include <boost/asio/use_future.hpp>

namespace kestrin::modules::local_mcp {

using store::Connection;
using store::LocalMcpContext;
using store::LocalMcpState;
using store::Providers;

namespace {

using codex::FakeCodex;
using kestrin::testing::ErrorIs;
using kestrin::testing::IsOk;
using shared::json::Json;
using namespace std::chrono_literals;

class CodexTasks : public ::testing::Test {
protected:
    CodexTasks()
    {
        auto settings = std::make_shared<codex::Settings>(codex::Settings::make_default());
        settings->environment = fake.environment();
        m_settings = settings;
        auto netease = std::make_shared<netease::Context const>();
        state = std::make_shared<LocalMcpState>(app.runtime().executor(), LocalMcpContext {
            .providers = Providers::builtin(netease, m_settings),
            .keychain = std::make_shared<platform::keychain::FakeKeychain>(),
            .clock = [this] { return now; },
        });
        fake.scenario({ { "exec", { { "stdout", "answer" } } } });
        Json record { { "id", "1d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5a" }, { "name", "Codex" }, { "endpoint", "" }, { "enabled", true }, { "provider", "codexManaged" } };
        kestrin::testing::write_file(data.path() / "local-mcp.json", Json::array({ record }).dump(2));
        auto read = store::read_connections(app, state->providers());
        EXPECT_TRUE(read.has_value());
        connections = read.value_or(std::vector<Connection> {});
    }

    // A run still going is ended before the runtime it reports to goes.
    ~CodexTasks() override
    {
        boost::asio::co_spawn(shared::async::serialised(app.runtime().executor()), state->providers().codex_clear_task_slot(*state), boost::asio::use_future).get();
    }

    // The tool's answer, or its error code as an error.
    ErrorOr<Json> call(std::string tool, Json arguments)
    {
        std::string alias;
        for (auto const& entry : catalog::resolved_catalog_entries(connections)) {
            if (entry.tool["name"] == tool)
                alias = entry.alias;
        }
        if (alias.empty()) {
            // A tool the connection does not list: go straight to the provider's dispatch.
            auto task = state->providers().codex_call_tool(*state, data.path() / "codex", std::move(tool), std::move(arguments));
            return boost::asio::co_spawn(shared::async::serialised(app.runtime().executor()), std::move(task), boost::asio::use_future).get();
        }
        Json params { { "name", alias }, { "arguments", std::move(arguments) } };
        auto result = boost::asio::co_spawn(shared::async::serialised(app.runtime().executor()),
            calls::invoke_tool(connections, std::move(params), std::nullopt, &app, state), boost::asio::use_future).get();
        auto payload = Json::parse(result["content"][0]["text"].get<std::string>());
        if (result.value("isError", false))
            return Error::with_code(payload["error"], payload["error"]);
        return payload;
    }
    ErrorOr<Json> submit(std::string text) { return call("codex_submit_task", Json { { "task", std::move(text) } }); }
    ErrorOr<Json> get(Json id) { return call("codex_get_task", Json { { "task_id", std::move(id) } }); }

    // Submits and waits until the fake has ended; the id.
    std::string finished_task(std::string text)
    {
        auto submitted = submit(std::move(text));
        EXPECT_THAT(submitted, IsOk());
        if (!submitted)
            return {};
        wait_until_run_ends();
        return (*submitted)["task_id"];
    }

    void wait_until_run_ends()
    {
        EXPECT_TRUE(kestrin::testing::eventually([&] {
            auto guard = state->codex.task.mutex.try_lock();
            return guard && (!state->codex.task.value.running || state->codex.task.value.running->run->finished());
        })) << "the run did not end";
    }

    FakeCodex fake;
    kestrin::testing::TempDir data;
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = data.path() } };
    std::vector<Connection> connections;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point {} + 10000s;
    std::shared_ptr<LocalMcpState> state;

private:
    std::shared_ptr<codex::Settings const> m_settings;
};

TEST_F(CodexTasks, one_task_runs_at_a_time)
{
    fake.scenario({ { "exec", { { "stdout", "slow answer" }, { "sleep", 30 } } } });
    auto first = submit("summarise the news");
    ASSERT_THAT(first, IsOk());
    EXPECT_EQ((*first)["status"], "running");
    auto id = (*first)["task_id"].get<std::string>();
    EXPECT_EQ(shared::ids::parse_uuid(id), id); // lower-case hyphenated

    EXPECT_EQ(submit("  summarise the news "), *first); // the same text after trimming
    EXPECT_THAT(submit("something else"), ErrorIs("codex_busy", "codex_busy"));
    EXPECT_EQ(get(id), (Json { { "status", "running" }, { "task_id", id } }));
    auto simple = id;
    std::erase(simple, '-');
    EXPECT_EQ(get(simple),
        (Json { { "status", "running" }, { "task_id", id } })); // the 32-digit form names the same task
    ASSERT_TRUE(fake.wait_for_pid().has_value());
    EXPECT_EQ(fake.log().size(), 1u); // no second run
}

TEST_F(CodexTasks, an_ended_run_is_completed_in_the_call_that_collects_it)
{
    auto id = finished_task("what time is it");
    EXPECT_EQ(get(id), (Json { { "answer", "answer" }, { "status", "completed" }, { "task_id", id } }));
    EXPECT_EQ(get(id), (Json { { "answer", "answer" }, { "status", "completed" }, { "task_id", id } })); // reading keeps it

    fake.scenario({ { "exec", { { "exit", 3 } } } });
    auto failed = finished_task("fail please");
    EXPECT_EQ(get(failed), (Json { { "error", "codex_task_failed" }, { "status", "failed" }, { "task_id", failed } }));
}

TEST_F(CodexTasks, outcomes_are_kept_900_seconds_and_16_at_most)
{
    auto first = finished_task("task 0");
    EXPECT_THAT(get(first), IsOk()); // collected now
    now += 899s;
    EXPECT_THAT(get(first), IsOk());
    now += 1s;
    EXPECT_THAT(get(first), ErrorIs("codex_task_not_found", "codex_task_not_found"));

    std::vector<std::string> ids;
    for (int index = 1; index <= 17; ++index) {
        ids.push_back(finished_task("task " + std::to_string(index)));
        now += 1s;
    }
    EXPECT_THAT(get(ids[1]), IsOk()); // collecting the 17th pushes out the first
    EXPECT_THAT(get(ids[0]), ErrorIs("codex_task_not_found", "codex_task_not_found"));
    EXPECT_THAT(get(ids[16]), IsOk());
}

TEST_F(CodexTasks, refusals)
{
    for (auto const& id : { Json("42"), Json("abc"), Json(42), Json(nullptr) })
        EXPECT_THAT(get(id), ErrorIs("codex_invalid_task_id", "codex_invalid_task_id")) << id.dump();
    EXPECT_THAT(call("codex_get_task", Json::array()), ErrorIs("codex_invalid_task_id", "codex_invalid_task_id"));
    EXPECT_THAT(get(shared::ids::uuid_v4()), ErrorIs("codex_task_not_found", "codex_task_not_found"));
    EXPECT_THAT(submit(" "), ErrorIs("codex_invalid_task", "codex_invalid_task"));
    EXPECT_THAT(call("codex_cancel_task", Json::object()), ErrorIs("codex_unknown_tool", "codex_unknown_tool"));

    std::filesystem::remove(fake.bin() / "codex");
    EXPECT_THAT(submit("no codex anywhere"), ErrorIs("codex_not_installed", "codex_not_installed"));
}

TEST_F(CodexTasks, clearing_the_slot_kills_the_running_codex)
{
    fake.scenario({ { "exec", { { "stdout", "never" }, { "sleep", 60 } } } });
    auto submitted = submit("a long task");
    ASSERT_THAT(submitted, IsOk());
    auto pid = fake.wait_for_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(codex::process_exists(*pid));

    boost::asio::co_spawn(shared::async::serialised(app.runtime().executor()), state->providers().codex_clear_task_slot(*state), boost::asio::use_future).get();
    EXPECT_FALSE(codex::process_exists(*pid));
    EXPECT_THAT(get((*submitted)["task_id"]), ErrorIs("codex_task_not_found", "codex_task_not_found"));
    EXPECT_THAT(submit("a new task"), IsOk()); // the slot is free again
}

}
}
