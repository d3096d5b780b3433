// The catalogue refresh through the program's dispatcher ("local_mcp_refresh_catalog"), on a real
// local-mcp.json, with the stdio fixture server, the fake MCP server and the fake keychain.

#include "lib/invoke_handler.h"

#include "modules/local_mcp/connection_file_support.h"

#include "modules/local_mcp/stdio/launch.h"
#include "modules/local_mcp/stdio/session.h"
#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shell/testing/fake_app.h"
#include "modules/local_mcp/stdio/stdio_test_support.h"
#include "support/test_support.h"
#include "support_mcp/mcp_server.h"

#include <deque>
#include <future>
#include <sys/stat.h>

namespace kestrin::modules::local_mcp {

using store::Connection;
using store::ConnectionPreset;
using store::LocalMcpContext;
using store::LocalMcpState;
using store::Provider;
using store::feishu_connection;

namespace {

using namespace local_mcp::testing;
using namespace std::chrono_literals;
using namespace stdio::testing;
using kestrin::testing::FakeMcpServer;
using kestrin::testing::IsOk;
using platform::keychain::FakeKeychain;
using shared::json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Json fixture_tool(int page) { return tool("tool" + std::to_string(page)); }

Json failure(std::string const& id, std::string const& name, std::string const& message)
{
    return Json { { "id", id }, { "name", name }, { "message", message } };
}

class RefreshTest : public ::testing::Test {
protected:
    ~RefreshTest() override
    {
        if (m_state) {
            for (auto const& id : m_stdio_ids)
                run_task(m_app.runtime(), m_state->supervisor.stop_and_forget(id));
        }
    }

    // The hub's state, made on first use with `config`.
    LocalMcpState& hub()
    {
        if (!m_state) {
            LocalMcpContext context { .keychain = keychain, .supervisor_config = config };
            m_state = std::make_shared<LocalMcpState>(m_app.runtime().executor(), std::move(context));
            m_app.manage(m_state);
        }
        return *m_state;
    }

    // A marker of its own for each server, so the test can find its processes.
    std::string marker(std::string_view name)
    {
        auto text = "hub-refresh-test-" + std::to_string(::getpid()) + "-" + std::string(name);
        m_sweeps.emplace_back(text);
        return text;
    }

    Connection stdio_connection(std::string id, std::string name, std::string const& server_marker, std::vector<std::string> args, bool enabled = true)
    {
        auto connection = fixture_connection(id, std::move(name), server_marker, std::move(args));
        connection.enabled = enabled;
        m_stdio_ids.push_back(std::move(id));
        return connection;
    }

    static Connection http_connection(std::string id, std::string name, std::string endpoint, bool enabled = true)
    {
        Connection connection;
        connection.id = std::move(id);
        connection.name = std::move(name);
        connection.endpoint = std::move(endpoint);
        connection.enabled = enabled;
        connection.tools = { tool("cached") };
        return connection;
    }

    static Connection feishu_connection(std::string id)
    {
        Connection connection;
        connection.id = std::move(id);
        connection.name = "Feishu";
        connection.enabled = true;
        connection.provider = Provider::FeishuCli;
        return connection;
    }

    void write_connections(std::vector<Connection> const& connections) { ASSERT_THAT(store::persist(m_app, connections), IsOk()); }
    std::vector<Connection> stored() { return MUST(store::read_connections(m_app, hub().providers())); }
    std::filesystem::path file() const { return m_directory / "local-mcp.json"; }

    // The page's call of the refresh; its answer is {"ok": resolved?, "value": the JSON it carried}.
    std::future<Json> start_refresh(std::optional<std::string> id = std::nullopt)
    {
        hub();
        Json arguments = Json::object();
        if (id)
            arguments["connectionId"] = *id;
        auto answer = std::make_shared<std::promise<Json>>();
        auto future = answer->get_future();
        EXPECT_TRUE(lib::invoke_handler(shell::Call(m_app, "local_mcp_refresh_catalog", std::move(arguments), [answer](shell::Reply reply) {
            answer->set_value(Json { { "ok", reply.outcome == shell::Outcome::Resolved }, { "value", Json::parse(reply.json) } });
        })));
        return future;
    }
    Json refresh(std::optional<std::string> id = std::nullopt)
    {
        auto answer = start_refresh(std::move(id));
        if (answer.wait_for(60s) != std::future_status::ready)
            return Json { { "ok", false }, { "value", "no answer" } };
        return answer.get();
    }

    std::optional<std::string> revision()
    {
        return run_task(m_app.runtime(), [](LocalMcpState& state) -> shared::async::Task<std::optional<std::string>> {
            auto guard = co_await state.cloud.mutex.lock();
            co_return state.cloud.value.revision;
        }(hub()));
    }

    // The pid of the connection's warm session; nothing when its slot is empty.
    std::optional<pid_t> warm_pid(std::string const& id)
    {
        auto slot = hub().supervisor.inner().session_slot(id);
        auto guard = slot->lock.try_lock();
        EXPECT_TRUE(guard) << "the slot of " << id << " is still held";
        if (!guard || !slot->session)
            return std::nullopt;
        return slot->session->child().pid();
    }

    stdio::SupervisorConfig config {};
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    kestrin::testing::TempDir m_directory;
    shell::testing::FakeApp m_app { shell::testing::FakeApp::Options { .worker_count = 3, .app_data_dir = m_directory.path() } };

private:
    std::shared_ptr<LocalMcpState> m_state;
    std::deque<ProcessSweep> m_sweeps;
    std::vector<std::string> m_stdio_ids;
};

std::string const kHttpId = "0b7c1a52-3f2e-4c1d-9a8b-7e6f5d4c3b2a";
std::string const kOtherHttpId = "4fb05e96-7d6c-4a5b-9ecf-bcad9b8a7f6e";
std::string const kStdioId = "1c8d2b63-4a3f-4d2e-8b9c-8f7a6e5d4c3b";
std::string const kOtherStdioId = "2d9e3c74-5b4a-4e3f-9cad-9a8b7f6e5d4c";
std::string const kFeishuId = "3eaf4d85-6c5b-4f4a-8dbe-ab9c8a7f6e5d";
// Nothing listens on the discard port of the loopback interface.
std::string const kDownEndpoint = "http://127.0.0.1:9/mcp";

std::vector<std::string> ids_of(Json const& views)
{
    std::vector<std::string> ids;
    for (auto const& view : views)
        ids.push_back(view.at("id").get<std::string>());
    return ids;
}

TEST_F(RefreshTest, nothing_enabled_renews_the_revision_without_rewriting_the_file)
{
    auto server = marker("disabled");
    write_connections({
        http_connection(kHttpId, "Remote", kDownEndpoint, false),
        stdio_connection(kStdioId, "Local", server, { "serve" }, false),
        feishu_connection(kFeishuId),
    });
    auto before = identity_of(file());
    auto changes = hub().changes.subscribe();

    auto first = refresh();
    ASSERT_EQ(first["ok"], true) << first;
    EXPECT_THAT(ids_of(first["value"]["connections"]), ElementsAre(kHttpId, kStdioId, kFeishuId));
    EXPECT_EQ(first["value"]["failures"], Json::array());
    EXPECT_EQ(identity_of(file()), before);
    EXPECT_TRUE(changes.has_changed());
    auto renewed = revision();
    ASSERT_TRUE(renewed);

    // Every run renews it again, and no server was started for the disabled stdio connection.
    ASSERT_EQ(refresh()["ok"], true);
    EXPECT_NE(revision(), renewed);
    EXPECT_THAT(processes_with_marker(server), IsEmpty());
    EXPECT_EQ(warm_pid(kStdioId), std::nullopt);
}

TEST_F(RefreshTest, an_id_that_names_no_http_or_stdio_connection_refreshes_nothing_and_succeeds)
{
    auto server = marker("untouched");
    write_connections({
        feishu_connection(kFeishuId),
        http_connection(kHttpId, "Remote", kDownEndpoint),
        stdio_connection(kStdioId, "Local", server, { "serve" }),
    });
    auto before = identity_of(file());

    for (auto const& id : { kFeishuId, braced_upper(kFeishuId), std::string("9f000000-0000-4000-8000-000000000000") }) {
        SCOPED_TRACE(id);
        auto previous = revision();
        auto result = refresh(id);
        ASSERT_EQ(result["ok"], true) << result;
        EXPECT_EQ(result["value"]["failures"], Json::array());
        EXPECT_THAT(ids_of(result["value"]["connections"]), ElementsAre(kFeishuId, kHttpId, kStdioId));
        EXPECT_NE(revision(), previous);
    }
    EXPECT_EQ(identity_of(file()), before);
    EXPECT_THAT(processes_with_marker(server), IsEmpty());
}

TEST_F(RefreshTest, changed_tools_are_stored_once_and_identical_ones_write_nothing)
{
    auto server = marker("pages");
    write_connections({ stdio_connection(kStdioId, "Local", server, { "serve", "pages=2" }) });
    auto written_before = identity_of(file());

    auto first = refresh();
    ASSERT_EQ(first["ok"], true) << first;
    EXPECT_EQ(first["value"]["failures"], Json::array());
    EXPECT_EQ(first["value"]["connections"][0]["tools"], Json::array({ fixture_tool(1), fixture_tool(2) }));
    EXPECT_THAT(stored()[0].tools, ElementsAre(fixture_tool(1), fixture_tool(2)));
    EXPECT_FALSE(identity_of(file()) == written_before);
    // The server stays up as the connection's warm session.
    auto first_pid = warm_pid(kStdioId);
    ASSERT_TRUE(first_pid);
    EXPECT_THAT(processes_with_marker(server), ElementsAre(*first_pid));

    auto unchanged = identity_of(file());
    auto revision_before = revision();
    auto second = refresh(kStdioId);
    ASSERT_EQ(second["ok"], true) << second;
    EXPECT_EQ(second["value"]["failures"], Json::array());
    EXPECT_EQ(identity_of(file()), unchanged);
    EXPECT_NE(revision(), revision_before);
    // A refresh always restarts the server: the previous one is gone, the new one is warm.
    auto second_pid = warm_pid(kStdioId);
    ASSERT_TRUE(second_pid);
    EXPECT_NE(second_pid, first_pid);
    EXPECT_TRUE(eventually([&] { return processes_with_marker(server) == std::vector<pid_t> { *second_pid }; }));
}

TEST_F(RefreshTest, failing_connections_keep_their_tools_while_the_others_are_stored)
{
    FakeMcpServer remote { FakeMcpServer::Options { .tools = { tool("search"), tool("read") } } };
    auto broken = marker("broken");
    auto working = marker("working");
    auto failing_stdio = stdio_connection(kOtherStdioId, "Broken", broken, { "serve", "protocol=none" });
    failing_stdio.tools = { tool("old") };
    write_connections({
        http_connection(kHttpId, "Down", kDownEndpoint),
        failing_stdio,
        http_connection(kOtherHttpId, "Remote", remote.url()),
        stdio_connection(kStdioId, "Local", working, { "serve" }),
    });

    auto result = refresh();
    ASSERT_EQ(result["ok"], true) << result;
    EXPECT_EQ(result["value"]["failures"],
        Json::array({ failure(kHttpId, "Down", "Could not connect to the MCP server"), failure(kOtherStdioId, "Broken", "stdio_handshake_failed") }));

    auto now = stored();
    EXPECT_THAT(now[0].tools, ElementsAre(tool("cached")));
    EXPECT_THAT(now[1].tools, ElementsAre(tool("old")));
    EXPECT_THAT(now[2].tools, ElementsAre(tool("search"), tool("read")));
    EXPECT_THAT(now[3].tools, ElementsAre(fixture_tool(1)));
    EXPECT_EQ(remote.count("DELETE"), 1u);
    EXPECT_EQ(warm_pid(kOtherStdioId), std::nullopt);
    EXPECT_THAT(processes_with_marker(broken), IsEmpty());
    EXPECT_TRUE(warm_pid(kStdioId));
}

TEST_F(RefreshTest, a_keychain_that_cannot_be_reached_fails_only_the_connections_with_a_secret)
{
    FakeMcpServer remote { FakeMcpServer::Options { .tools = { tool("search") } } };
    auto with_token = http_connection(kHttpId, "Secret", remote.url());
    with_token.has_token = true;
    ASSERT_THAT(store::credential(keychain, kHttpId)->set("token"), IsOk());
    write_connections({ with_token, http_connection(kOtherHttpId, "Open", remote.url()) });
    keychain->set_unavailable(true);

    auto result = refresh();
    ASSERT_EQ(result["ok"], true) << result;
    EXPECT_EQ(result["value"]["failures"], Json::array({ failure(kHttpId, "Secret", "MCP credentials unavailable") }));
    EXPECT_THAT(stored()[1].tools, ElementsAre(tool("search")));
}

TEST_F(RefreshTest, http_servers_are_listed_with_their_token_and_a_netease_one_keeps_only_its_playback_tools)
{
    FakeMcpServer music { FakeMcpServer::Options {
        .tools = { tool("login"), tool("play_song"), tool("lyrics"), tool("stop"), tool("search_song"), tool("get_status") } } };
    FakeMcpServer notes { FakeMcpServer::Options { .tools = { tool("search"), tool("append") } } };
    auto netease = http_connection(kHttpId, "My music", music.url());
    netease.preset = ConnectionPreset::Netease;
    auto switched_off = http_connection(kOtherHttpId, "Notes", notes.url(), false);
    switched_off.has_token = true;
    ASSERT_THAT(store::credential(keychain, kOtherHttpId)->set("notes-token"), IsOk());
    write_connections({ netease, switched_off });

    ASSERT_EQ(refresh()["ok"], true);
    auto now = stored();
    EXPECT_THAT(now[0].tools, ElementsAre(tool("play_song"), tool("stop"), tool("search_song"), tool("get_status")));
    EXPECT_THAT(now[1].tools, ElementsAre(tool("cached")));
    EXPECT_EQ(notes.count("tools/list"), 0u);

    // Named by id, a disabled HTTP connection is refreshed like an enabled one and stays disabled.
    auto result = refresh(braced_upper(kOtherHttpId));
    ASSERT_EQ(result["ok"], true) << result;
    EXPECT_EQ(result["value"]["failures"], Json::array());
    now = stored();
    EXPECT_THAT(now[1].tools, ElementsAre(tool("search"), tool("append")));
    EXPECT_FALSE(now[1].enabled);
    auto requests = notes.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().authorization, "Bearer notes-token");
}

TEST_F(RefreshTest, a_disabled_stdio_connection_named_by_id_is_probed_stored_and_left_stopped)
{
    auto server = marker("probed");
    write_connections({ stdio_connection(kStdioId, "Local", server, { "serve", "pages=2" }, false) });

    auto result = refresh(braced_upper(kStdioId));
    ASSERT_EQ(result["ok"], true) << result;
    EXPECT_EQ(result["value"]["failures"], Json::array());
    auto now = stored();
    EXPECT_FALSE(now[0].enabled);
    EXPECT_THAT(now[0].tools, ElementsAre(fixture_tool(1), fixture_tool(2)));
    EXPECT_THAT(processes_with_marker(server), IsEmpty());
    EXPECT_EQ(warm_pid(kStdioId), std::nullopt);
}

TEST_F(RefreshTest, a_handshake_beyond_the_budget_times_out_and_leaves_no_warm_session)
{
    config.refresh_budget = 1500ms;
    auto slow = marker("slow");
    auto earlier = marker("earlier");
    write_connections({ stdio_connection(kStdioId, "Slow", slow, { "serve", "slow-handshake=30" }) });

    // A warm session from before the refresh, which the refresh must close first.
    auto& inner = hub().supervisor.inner();
    auto launch = MUST(stdio::prepare_approved_spec(true, fixture_server().native(), { "--marker", earlier, "serve" }, std::nullopt, std::nullopt));
    auto started = run_task(m_app.runtime(), stdio::start_session(inner.executor(), launch, inner.stderr_ring(kStdioId), std::nullopt));
    ASSERT_THAT(started, IsOk());
    auto earlier_pid = (*started)->child().pid();
    inner.session_slot(kStdioId)->session = std::move(*started);

    auto result = refresh();
    ASSERT_EQ(result["ok"], true) << result;
    EXPECT_EQ(result["value"]["failures"], Json::array({ failure(kStdioId, "Slow", "stdio_refresh_timeout") }));
    EXPECT_EQ(warm_pid(kStdioId), std::nullopt);
    EXPECT_TRUE(reaped_within(earlier_pid));
    EXPECT_TRUE(eventually([&] { return processes_with_marker(slow).empty(); }));
    EXPECT_THAT(stored()[0].tools, IsEmpty());
}

TEST_F(RefreshTest, a_list_changed_during_the_run_writes_nothing_and_stops_the_servers_it_no_longer_needs)
{
    auto removed = marker("removed");
    auto switched_off = marker("switched-off");
    write_connections({
        stdio_connection(kStdioId, "Removed", removed, { "serve", "slow-handshake=1" }),
        stdio_connection(kOtherStdioId, "Switched off", switched_off, { "serve" }),
    });

    auto running = start_refresh();
    // While the first server shakes hands, the first connection is removed and the second switched off.
    ASSERT_TRUE(eventually([&] { return !processes_with_marker(removed).empty(); }));
    auto changed = stored();
    changed.erase(changed.begin());
    changed[0].enabled = false;
    run_task(m_app.runtime(), [](LocalMcpState& state, shell::AppHandle& app, std::vector<Connection> list) -> shared::async::Task<void> {
        auto guard = co_await state.connections_lock.lock();
        EXPECT_THAT(store::persist(app, list), IsOk());
    }(hub(), m_app, changed));
    auto written = identity_of(file());

    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(running.get(), (Json { { "ok", false }, { "value", "MCP configuration changed during refresh" } }));
    EXPECT_EQ(identity_of(file()), written);
    EXPECT_EQ(revision(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return processes_with_marker(removed).empty() && processes_with_marker(switched_off).empty(); }));
    EXPECT_EQ(warm_pid(kOtherStdioId), std::nullopt);
    // The removed connection is forgotten; the switched-off one keeps its standard-error ring.
    EXPECT_EQ(hub().supervisor.inner().known_stderr_ring(kStdioId), nullptr);
    EXPECT_NE(hub().supervisor.inner().known_stderr_ring(kOtherStdioId), nullptr);
}

}
}
