// The hub's page commands through the program's dispatcher, on a real local-mcp.json, with the fake MCP server
// (plain and over TLS), the fake keychain and the stdio fixture server.

#include "lib/invoke_handler.h"

#include "modules/local_mcp/connection_file_support.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shared/ids.h"
#include "shared/log.h"
#include "shell/testing/fake_app.h"
#include "modules/local_mcp/stdio/stdio_test_support.h"
#include "support/test_support.h"
#include "support_mcp/mcp_server.h"

#include <csignal>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace kestrin::modules::local_mcp {

using store::Connection;
using store::LocalMcpContext;
using store::LocalMcpState;
using store::PendingMessage;
using store::Provider;
using store::Providers;
using store::kCredentialService;

namespace {

using namespace local_mcp::testing;
using namespace std::chrono_literals;
using namespace stdio::testing;
using kestrin::testing::FakeMcpServer;
using platform::keychain::FakeKeychain;
using shared::json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

std::string const kHttpId = "0b7c1f5e-2a4d-4c3b-9e8f-1a2b3c4d5e6f";
std::string const kFeishuId = "1c8d2a6f-3b5e-4d4c-8f90-2b3c4d5e6f70";
std::string const kOtherFeishuId = "2d9e3b70-4c6f-4e5d-9a01-3c4d5e6f7081";
std::string const kNeteaseId = "3eaf4c81-5d70-4f6e-8b12-4d5e6f708192";
std::string const kCodexId = "4fb05d92-6e81-4a7f-9c23-5e6f708192a3";
std::string const kStdioId = "50c16ea3-7f92-4b80-8d34-6f708192a3b4";


Connection connection_of(Provider provider, std::string id, std::string name)
{
    Connection connection;
    connection.id = std::move(id);
    connection.name = std::move(name);
    connection.enabled = true;
    connection.provider = provider;
    return connection;
}

Connection http_connection(std::string id, std::string name, std::vector<std::string> tools = { "search", "read" })
{
    auto connection = connection_of(Provider::Http, std::move(id), std::move(name));
    connection.endpoint = "http://127.0.0.1:9/mcp";
    for (auto& name : tools)
        connection.tools.push_back(tool(std::move(name)));
    return connection;
}

class HubCommands : public ::testing::Test {
protected:
    HubCommands()
    {
        auto providers = Providers::none();
        providers.codex_clear_task_slot = [cleared = m_cleared](LocalMcpState&) -> shared::async::Task<void> {
            ++*cleared;
            co_return;
        };
        providers.netease_tool_definitions = [] { return std::vector<Json> { tool("play_song") }; };
        providers.codex_tool_definitions = [] { return std::vector<Json> { tool("codex_submit_task") }; };
        LocalMcpContext context { .providers = std::move(providers), .keychain = keychain };
        context.upstream.ca_file = tls_server.ca_file();
        context.supervisor_config.refresh_budget = 15s;
        state = std::make_shared<LocalMcpState>(app.runtime().executor(), std::move(context));
        app.manage(state);
        m_changes.emplace(state->changes.subscribe());
    }

    ~HubCommands() override
    {
        if (state)
            run_task(app.runtime(), state->supervisor.stop_and_forget(kStdioId));
        for (auto pid : processes_with_marker(marker))
            ::kill(pid, SIGKILL);
        for (auto pid : zombie_children()) {
            int status = 0;
            ::waitpid(pid, &status, WNOHANG);
        }
    }

    // The page's answer: {"ok": resolved?, "value": the JSON it carried}.
    Json command(std::string name, Json arguments = Json::object())
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto reply = answer->get_future();
        EXPECT_TRUE(lib::invoke_handler(shell::Call(app, std::move(name), std::move(arguments), [answer](shell::Reply value) { answer->set_value(std::move(value)); })));
        if (reply.wait_for(60s) != std::future_status::ready)
            return Json { { "ok", false }, { "value", "no answer" } };
        auto value = reply.get();
        return Json { { "ok", value.outcome == shell::Outcome::Resolved }, { "value", Json::parse(value.json) } };
    }

    static Json rejected(std::string text) { return Json { { "ok", false }, { "value", std::move(text) } }; }
    static Json resolved(Json value) { return Json { { "ok", true }, { "value", std::move(value) } }; }

    // Whether `changes` was sent since the last look; the look marks it seen.
    bool changed()
    {
        if (!m_changes->has_changed())
            return false;
        return run_task(app.runtime(), m_changes->changed());
    }

    void write_connections(std::vector<Connection> const& connections) { ASSERT_TRUE(store::persist(app, connections).has_value()); }
    std::vector<Connection> stored() { return MUST(store::read_connections(app, state->providers())); }
    std::filesystem::path file() const { return data / "local-mcp.json"; }
    Json stored_json() { return Json::parse(kestrin::testing::read_file(file())); }

    std::optional<std::string> revision()
    {
        return run_task(app.runtime(), [](std::shared_ptr<LocalMcpState> state) -> shared::async::Task<std::optional<std::string>> {
            auto guard = co_await state->cloud.mutex.lock();
            co_return state->cloud.value.revision;
        }(state));
    }

    void set_pending_message(std::string connection_id)
    {
        run_task(app.runtime(), [](std::shared_ptr<LocalMcpState> state, std::string connection_id) -> shared::async::Task<void> {
            auto guard = co_await state->pending_message.mutex.lock();
            PendingMessage message;
            message.id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
            message.connection_id = std::move(connection_id);
            message.created = Clock::now();
            state->pending_message.value = std::move(message);
        }(state, std::move(connection_id)));
    }
    std::optional<std::string> pending_owner()
    {
        return run_task(app.runtime(), [](std::shared_ptr<LocalMcpState> state) -> shared::async::Task<std::optional<std::string>> {
            auto guard = co_await state->pending_message.mutex.lock();
            if (!state->pending_message.value)
                co_return std::nullopt;
            co_return state->pending_message.value->connection_id;
        }(state));
    }

    Connection stdio_connection(std::vector<std::string> args)
    {
        return fixture_connection(kStdioId, "Local server", marker, std::move(args));
    }
    bool server_runs() { return !processes_with_marker(marker).empty(); }

    FakeMcpServer server { FakeMcpServer::Options { .tools = { tool("search"), tool("read") } } };
    FakeMcpServer tls_server { FakeMcpServer::Options { .tls = true, .tools = { tool("lookup") } } };
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    kestrin::testing::TempDir data;
    shell::testing::FakeApp app { shell::testing::FakeApp::Options { .app_data_dir = data.path() } };
    std::shared_ptr<LocalMcpState> state;
    std::string marker = "hub-commands-test-" + std::to_string(::getpid());

private:
    std::shared_ptr<int> m_cleared = std::make_shared<int>(0);

protected:
    int const& clears = *m_cleared;

private:
    std::optional<shared::async::WatchReceiver> m_changes;
};

TEST_F(HubCommands, adding_refuses_a_blank_name_and_a_bad_private_endpoint_before_any_probe)
{
    struct Case {
        std::string name;
        std::string endpoint;
        Json is_private;
        std::string error;
    };
    std::vector<Case> const cases = {
        { " \t\u3000", server.url(), nullptr, "A connection name is required" },
        { "", "not a url", true, "A connection name is required" },
        { "Remote", server.url(), true, "A private MCP service URL must use HTTPS" },
        { "Remote", "not a url", true, "Invalid MCP endpoint URL" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name + " " + each.endpoint);
        EXPECT_EQ(command("local_mcp_add", { { "name", each.name }, { "endpoint", each.endpoint }, { "privateEndpoint", each.is_private } }),
            rejected(each.error));
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_THAT(keychain->calls(), IsEmpty());
    EXPECT_FALSE(changed());
}

TEST_F(HubCommands, probing_lists_the_tools_and_stores_nothing)
{
    EXPECT_EQ(command("local_mcp_probe", { { "endpoint", server.url() }, { "token", "t0k" }, { "privateEndpoint", nullptr } }),
        resolved(Json { tool("search"), tool("read") }));
    EXPECT_EQ(server.requests().front().authorization, "Bearer t0k");
    // A private probe goes to the full address, query included.
    auto private_url = tls_server.url("/mcp?key=secret");
    EXPECT_EQ(command("local_mcp_probe", { { "endpoint", private_url }, { "privateEndpoint", true } }), resolved(Json::array({ tool("lookup") })));
    EXPECT_EQ(tls_server.requests().front().target, "/mcp?key=secret");
    EXPECT_EQ(command("local_mcp_probe", { { "endpoint", server.url() }, { "privateEndpoint", true } }),
        rejected("A private MCP service URL must use HTTPS"));
    EXPECT_EQ(server.count("initialize"), 1u);
    EXPECT_EQ(server.count("DELETE"), 1u);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_THAT(keychain->calls(), IsEmpty());
    EXPECT_FALSE(changed());
}

TEST_F(HubCommands, a_private_endpoint_keeps_only_its_origin_in_the_file_and_the_whole_address_in_the_keychain)
{
    auto const full = tls_server.url("/mcp/v1?key=abc");
    auto added = command("local_mcp_add", { { "name", "  Home lab " }, { "endpoint", "  " + full + "\n" }, { "privateEndpoint", true } });
    ASSERT_EQ(added["ok"], true) << added;
    auto const& view = added["value"];
    auto const origin = "https://127.0.0.1:" + std::to_string(tls_server.port());
    EXPECT_EQ(view["name"], "Home lab");
    EXPECT_EQ(view["endpoint"], origin);
    EXPECT_EQ(view["hasToken"], true);
    EXPECT_EQ(view["privateEndpoint"], true);
    EXPECT_EQ(view["enabled"], true);
    EXPECT_EQ(view["tools"], Json::array({ tool("lookup") }));
    EXPECT_EQ(tls_server.requests().front().target, "/mcp/v1?key=abc");
    EXPECT_FALSE(tls_server.requests().front().authorization.has_value());

    auto const id = view["id"].get<std::string>();
    EXPECT_EQ(shared::ids::parse_uuid(id), id);
    auto record = stored_json().at(0);
    EXPECT_EQ(record["endpoint"], origin);
    EXPECT_EQ(kestrin::testing::read_file(file()).find("key=abc"), std::string::npos);
    auto const items = keychain->items(kCredentialService);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(Json::parse(items.at(id)), (Json { { "endpoint", full }, { "token", nullptr } }));
    EXPECT_TRUE(changed());
    EXPECT_EQ(revision(), std::nullopt) << "adding does not renew the catalogue revision";
}

TEST_F(HubCommands, one_endpoint_added_twice_gives_two_connections_with_their_own_secrets)
{
    Json const arguments = { { "name", "Search" }, { "endpoint", server.url() }, { "token", "t0k" }, { "preset", "fetch" } };
    auto first = command("local_mcp_add", arguments);
    ASSERT_EQ(first["ok"], true) << first;
    EXPECT_TRUE(changed());
    auto second = command("local_mcp_add", arguments);
    ASSERT_EQ(second["ok"], true) << second;
    EXPECT_TRUE(changed());
    EXPECT_NE(first["value"]["id"], second["value"]["id"]);
    EXPECT_EQ(first["value"]["endpoint"], server.url());
    EXPECT_EQ(first["value"]["preset"], "fetch");

    auto list = command("local_mcp_list");
    ASSERT_EQ(list["ok"], true);
    ASSERT_EQ(list["value"].size(), 2u);
    EXPECT_EQ(list["value"][0], first["value"]);
    EXPECT_EQ(list["value"][1], second["value"]);
    auto const items = keychain->items(kCredentialService);
    EXPECT_EQ(items.size(), 2u);
    EXPECT_EQ(items.at(first["value"]["id"].get<std::string>()), "t0k");
    EXPECT_FALSE(changed()) << "listing changes nothing";

    // Without a token nothing goes to the keychain.
    auto plain = command("local_mcp_add", { { "name", "Plain" }, { "endpoint", server.url() } });
    ASSERT_EQ(plain["ok"], true) << plain;
    EXPECT_FALSE(plain["value"].contains("hasToken"));
    EXPECT_EQ(keychain->items(kCredentialService).size(), 2u);
}

TEST_F(HubCommands, a_netease_server_is_added_only_when_its_playback_is_ready)
{
    server.set_tools({ tool("check_environment"), tool("play_song"), tool("lyrics") });
    auto logged_in = std::make_shared<Json>(false);
    server.set_call_handler([logged_in](std::string const&, Json const&) {
        return Json { { "content", Json::array() },
            { "structuredContent",
                { { "success", true }, { "environment", { { "mpvAvailable", true }, { "neteaseCliInstalled", true } } },
                    { "auth", { { "success", *logged_in } } } } } };
    });
    Json const arguments = { { "name", "Music" }, { "endpoint", server.url() }, { "token", "t0k" }, { "preset", "netease" } };
    EXPECT_EQ(command("local_mcp_add", arguments), rejected("NetEase Music playback is not ready"));
    EXPECT_EQ(server.count("tools/call"), 1u);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_THAT(keychain->calls(), IsEmpty());
    EXPECT_FALSE(changed());

    *logged_in = true;
    auto added = command("local_mcp_add", arguments);
    ASSERT_EQ(added["ok"], true) << added;
    EXPECT_EQ(added["value"]["preset"], "netease");
    EXPECT_EQ(added["value"]["tools"], Json::array({ tool("play_song") })) << "only the playback tools are kept";
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_TRUE(changed());
}

TEST_F(HubCommands, a_failed_save_leaves_no_secret_in_the_keychain)
{
    write_connections({ http_connection(kHttpId, "Old") });
    auto const kept = data / "kept.json";
    // The list is read before the secret is stored; once it is, a directory takes the file's place, so the save
    // that follows fails.
    keychain->fail_when([&](FakeKeychain::Call const& call) {
        if (call.operation == FakeKeychain::Operation::Set) {
            std::filesystem::rename(file(), kept);
            std::filesystem::create_directories(file() / "in-the-way");
        }
        return false;
    });
    EXPECT_EQ(command("local_mcp_add", { { "name", "Search" }, { "endpoint", server.url() }, { "token", "t0k" } }),
        rejected("Cannot save MCP configuration"));
    EXPECT_TRUE(keychain->items(kCredentialService).empty());
    EXPECT_FALSE(changed());

    // A keychain that refuses the secret fails the add with its own text and stores nothing.
    std::filesystem::remove_all(file());
    std::filesystem::rename(kept, file());
    auto const before = identity_of(file());
    keychain->fail_when([](FakeKeychain::Call const& call) { return call.operation == FakeKeychain::Operation::Set; });
    EXPECT_EQ(command("local_mcp_add", { { "name", "Search" }, { "endpoint", server.url() }, { "token", "t0k" } }),
        rejected("Cannot save the MCP credentials"));
    keychain->set_unavailable(true);
    EXPECT_EQ(command("local_mcp_add", { { "name", "Search" }, { "endpoint", server.url() }, { "token", "t0k" } }),
        rejected("Cannot save the MCP credentials"));
    EXPECT_EQ(identity_of(file()), before);
    EXPECT_FALSE(changed());
}

TEST_F(HubCommands, keychain_writes_and_deletes_run_on_the_blocking_pool)
{
    std::mutex seen_mutex;
    std::vector<std::pair<FakeKeychain::Operation, bool>> seen;
    keychain->fail_when([&](FakeKeychain::Call const& call) {
        std::lock_guard lock(seen_mutex);
        seen.emplace_back(call.operation, app.runtime().context().get_executor().running_in_this_thread());
        return false;
    });
    auto added = command("local_mcp_add", { { "name", "Search" }, { "endpoint", server.url() }, { "token", "t0k" } });
    ASSERT_EQ(added["ok"], true) << added;
    ASSERT_EQ(command("local_mcp_remove", { { "id", added["value"]["id"] } }), resolved(true));
    EXPECT_TRUE(keychain->items(kCredentialService).empty());

    std::lock_guard lock(seen_mutex);
    EXPECT_THAT(seen, ElementsAre(std::pair(FakeKeychain::Operation::Set, false), std::pair(FakeKeychain::Operation::Remove, false)))
        << "true: the call ran on one of the runtime's workers";
}

TEST_F(HubCommands, switching_on_and_off_follows_the_provider)
{
    auto netease = connection_of(Provider::NeteaseManaged, kNeteaseId, "NetEase Cloud Music");
    auto codex = connection_of(Provider::CodexManaged, kCodexId, "Codex");
    auto feishu = connection_of(Provider::FeishuCli, kFeishuId, "Feishu");
    write_connections({ http_connection(kHttpId, "Search"), netease, codex, feishu });

    struct Case {
        std::string id;
        std::string error; // empty: accepted
    };
    std::vector<Case> const cases = {
        { kNeteaseId, "Use the NetEase Cloud Music card to change its status" },
        { kCodexId, "Use the Codex card to change its status" },
        { "7d6c5b4a-3928-4716-a5b4-c3d2e1f0a9b8", "MCP connection no longer exists" },
        { kFeishuId, "" },
        { kHttpId, "" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.id);
        auto const before = identity_of(file());
        auto answer = command("local_mcp_set_enabled", { { "id", braced_upper(each.id) }, { "enabled", false } });
        if (!each.error.empty()) {
            EXPECT_EQ(answer, rejected(each.error));
            EXPECT_EQ(identity_of(file()), before);
            EXPECT_FALSE(changed());
            continue;
        }
        ASSERT_EQ(answer["ok"], true) << answer;
        EXPECT_EQ(answer["value"]["id"], each.id);
        EXPECT_EQ(answer["value"]["enabled"], false);
        EXPECT_TRUE(changed());
    }
    auto const list = stored();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_FALSE(list[0].enabled);
    EXPECT_TRUE(list[1].enabled);
    EXPECT_TRUE(list[2].enabled);
    EXPECT_FALSE(list[3].enabled);
    EXPECT_EQ(revision(), std::nullopt) << "switching does not renew the catalogue revision";

    // Setting the value it already has still writes and notifies.
    EXPECT_EQ(command("local_mcp_set_enabled", { { "id", kHttpId }, { "enabled", false } })["ok"], true);
    EXPECT_TRUE(changed());
    EXPECT_EQ(command("local_mcp_set_enabled", { { "id", "not-a-uuid" }, { "enabled", true } })["ok"], false);
}

TEST_F(HubCommands, the_disabled_tool_selection_is_stored_normalised_or_removed)
{
    write_connections({ http_connection(kHttpId, "Search", { "search", "read", "write" }) });
    auto const before = revision();

    auto chosen = command("local_mcp_set_disabled_tools", { { "id", kHttpId }, { "disabledTools", { "  read ", "", "read", "write", " " } } });
    ASSERT_EQ(chosen["ok"], true) << chosen;
    EXPECT_EQ(chosen["value"]["disabledTools"], Json({ "read", "write" }));
    EXPECT_EQ(chosen["value"]["customizedToolSelection"], true);
    EXPECT_EQ(chosen["value"]["enabledToolCount"], 1);
    EXPECT_EQ(stored_json().at(0)["disabledTools"], Json({ "read", "write" }));
    EXPECT_TRUE(changed());
    auto const renewed = revision();
    ASSERT_TRUE(renewed.has_value());
    EXPECT_NE(renewed, before);

    auto cleared = command("local_mcp_set_disabled_tools", { { "id", kHttpId }, { "disabledTools", nullptr } });
    ASSERT_EQ(cleared["ok"], true) << cleared;
    EXPECT_EQ(cleared["value"]["customizedToolSelection"], false);
    EXPECT_EQ(cleared["value"]["enabledToolCount"], 3);
    EXPECT_FALSE(stored_json().at(0).contains("disabledTools"));
    EXPECT_TRUE(changed());
    EXPECT_NE(revision(), renewed);

    auto const unchanged = identity_of(file());
    auto const last = revision();
    EXPECT_EQ(command("local_mcp_set_disabled_tools", { { "id", kFeishuId }, { "disabledTools", Json::array() } }),
        rejected("MCP connection no longer exists"));
    EXPECT_EQ(identity_of(file()), unchanged);
    EXPECT_EQ(revision(), last);
    EXPECT_FALSE(changed());
}

TEST_F(HubCommands, the_pending_message_goes_only_with_its_own_connection)
{
    write_connections({ connection_of(Provider::FeishuCli, kFeishuId, "Work"), connection_of(Provider::FeishuCli, kOtherFeishuId, "Home") });
    set_pending_message(kOtherFeishuId);

    // Another connection's change leaves the message; a selection that keeps the message tool leaves it too.
    ASSERT_EQ(command("local_mcp_set_disabled_tools", { { "id", kFeishuId }, { "disabledTools", { "request_send_message" } } })["ok"], true);
    ASSERT_EQ(command("local_mcp_set_disabled_tools", { { "id", kOtherFeishuId }, { "disabledTools", { "search_documents" } } })["ok"], true);
    ASSERT_EQ(command("local_mcp_set_enabled", { { "id", kFeishuId }, { "enabled", false } })["ok"], true);
    EXPECT_EQ(pending_owner(), kOtherFeishuId);

    ASSERT_EQ(command("local_mcp_set_disabled_tools", { { "id", kOtherFeishuId }, { "disabledTools", { " request_send_message" } } })["ok"], true);
    EXPECT_EQ(pending_owner(), std::nullopt);

    set_pending_message(kOtherFeishuId);
    ASSERT_EQ(command("local_mcp_set_enabled", { { "id", kOtherFeishuId }, { "enabled", false } })["ok"], true);
    EXPECT_EQ(pending_owner(), std::nullopt);

    set_pending_message(kFeishuId);
    EXPECT_EQ(command("local_mcp_remove", { { "id", kFeishuId } }), resolved(true));
    EXPECT_EQ(pending_owner(), std::nullopt);
}

TEST_F(HubCommands, removing_an_unknown_id_or_one_twice_succeeds_without_touching_the_file)
{
    auto with_token = http_connection(kHttpId, "Search");
    with_token.has_token = true;
    keychain->put(kCredentialService, kHttpId, "t0k");
    write_connections({ connection_of(Provider::FeishuCli, kFeishuId, "Work"), with_token, http_connection(kStdioId, "Other") });

    auto const before = identity_of(file());
    EXPECT_EQ(command("local_mcp_remove", { { "id", "7d6c5b4a-3928-4716-a5b4-c3d2e1f0a9b8" } }), resolved(true));
    EXPECT_EQ(identity_of(file()), before);
    EXPECT_FALSE(changed());

    EXPECT_EQ(command("local_mcp_remove", { { "id", braced_upper(kHttpId) } }), resolved(true));
    EXPECT_TRUE(changed());
    auto const list = stored();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, kFeishuId);
    EXPECT_EQ(list[1].id, kStdioId);
    EXPECT_TRUE(keychain->items(kCredentialService).empty());

    auto const after = identity_of(file());
    EXPECT_EQ(command("local_mcp_remove", { { "id", kHttpId } }), resolved(true));
    EXPECT_EQ(identity_of(file()), after);
    EXPECT_FALSE(changed());

    // A connection without a secret leaves the keychain alone.
    auto const calls = keychain->calls().size();
    EXPECT_EQ(command("local_mcp_remove", { { "id", kStdioId } }), resolved(true));
    EXPECT_EQ(keychain->calls().size(), calls);
    EXPECT_EQ(clears, 0);
}

TEST_F(HubCommands, removing_the_codex_connection_clears_its_task_and_a_stuck_secret_is_only_noted)
{
    auto with_token = http_connection(kHttpId, "Search");
    with_token.has_token = true;
    keychain->put(kCredentialService, kHttpId, "t0k");
    write_connections({ connection_of(Provider::CodexManaged, kCodexId, "Codex"), with_token });

    EXPECT_EQ(command("local_mcp_remove", { { "id", kCodexId } }), resolved(true));
    EXPECT_EQ(clears, 1);
    EXPECT_TRUE(changed());

    std::vector<std::string> lines;
    std::mutex lines_mutex;
    shared::log::CaptureForTesting capture([&](shared::log::Level, std::string_view line) {
        std::lock_guard lock(lines_mutex);
        lines.emplace_back(line);
    });
    keychain->fail_when([](FakeKeychain::Call const& call) { return call.operation == FakeKeychain::Operation::Remove; });
    EXPECT_EQ(command("local_mcp_remove", { { "id", kHttpId } }), resolved(true));
    EXPECT_TRUE(stored().empty());
    EXPECT_TRUE(changed());
    EXPECT_EQ(keychain->items(kCredentialService).size(), 1u);
    std::lock_guard lock(lines_mutex);
    EXPECT_THAT(lines, ElementsAre("[kestrin_desktop_lib::modules::local_mcp::commands] A removed MCP connection still has a system credential"));
}

TEST_F(HubCommands, list_routing_and_cloud_status_read_the_file_and_change_nothing)
{
    EXPECT_EQ(command("local_mcp_list"), resolved(Json::array()));
    EXPECT_EQ(command("local_mcp_cloud_status"), resolved("waiting"));

    auto off = http_connection(kHttpId, "Off", { "hidden" });
    off.enabled = false;
    write_connections({ http_connection(kStdioId, "Search"), off, connection_of(Provider::CodexManaged, kCodexId, "Codex") });
    auto list = command("local_mcp_list");
    ASSERT_EQ(list["ok"], true) << list;
    ASSERT_EQ(list["value"].size(), 3u);
    EXPECT_EQ(list["value"][0]["name"], "Search");
    EXPECT_EQ(list["value"][1]["enabled"], false);
    EXPECT_EQ(list["value"][2]["tools"], Json::array({ tool("codex_submit_task") })) << "built-in tools come from their provider";

    auto routing = command("local_mcp_routing_status");
    ASSERT_EQ(routing["ok"], true) << routing;
    EXPECT_EQ(routing["value"]["mode"], "direct");
    EXPECT_EQ(routing["value"]["totalEnabledTools"], 3);
    EXPECT_EQ(routing["value"]["wireToolCount"], 3);

    // The robot confirms the version of the current list: synced; another one: pending.
    auto const version = catalog::current_catalog(stored(), revision()).version;
    auto observe = [&](std::string confirmed) {
        run_task(app.runtime(), [](std::shared_ptr<LocalMcpState> state, std::string confirmed) -> shared::async::Task<void> {
            auto guard = co_await state->cloud.mutex.lock();
            state->cloud.value.receipt.observe(confirmed, Clock::now());
        }(state, std::move(confirmed)));
    };
    observe(version);
    EXPECT_EQ(command("local_mcp_cloud_status"), resolved("synced"));
    ASSERT_EQ(command("local_mcp_set_disabled_tools", { { "id", kStdioId }, { "disabledTools", { "read" } } })["ok"], true);
    EXPECT_EQ(command("local_mcp_cloud_status"), resolved("pending"));
    EXPECT_TRUE(changed());

    kestrin::testing::write_file(file(), "{\"not\": \"a list\"}");
    for (auto name : { "local_mcp_list", "local_mcp_routing_status", "local_mcp_cloud_status" })
        EXPECT_EQ(command(name), rejected("Invalid MCP configuration")) << name;
    EXPECT_FALSE(changed());
}

TEST_F(HubCommands, switching_a_stdio_connection_stops_its_server_and_clears_its_backoff)
{
    write_connections({ stdio_connection({ "serve" }) });
    // A refresh of the connection leaves its server warm.
    auto refreshed = command("local_mcp_refresh_catalog", { { "connectionId", braced_upper(kStdioId) } });
    ASSERT_EQ(refreshed["ok"], true) << refreshed;
    EXPECT_EQ(refreshed["value"]["failures"], Json::array());
    ASSERT_TRUE(server_runs());
    EXPECT_TRUE(changed());

    auto off = command("local_mcp_set_enabled", { { "id", kStdioId }, { "enabled", false } });
    ASSERT_EQ(off["ok"], true) << off;
    EXPECT_TRUE(eventually([&] { return !server_runs(); }));
    EXPECT_TRUE(changed());

    auto& inner = state->supervisor.inner();
    inner.record_handshake_failure(kStdioId, inner.current_generation(kStdioId));
    ASSERT_TRUE(inner.check_backoff(kStdioId).has_value());
    ASSERT_EQ(command("local_mcp_set_enabled", { { "id", kStdioId }, { "enabled", true } })["ok"], true);
    EXPECT_FALSE(inner.check_backoff(kStdioId).has_value());
    EXPECT_TRUE(changed());

    // Removing it stops the server again and forgets the connection's lines and back-off; its keychain entry
    // (which may hold its variables) goes with it.
    ASSERT_EQ(command("local_mcp_refresh_catalog", { { "connectionId", kStdioId } })["ok"], true);
    ASSERT_TRUE(server_runs());
    EXPECT_EQ(command("local_mcp_remove", { { "id", kStdioId } }), resolved(true));
    EXPECT_TRUE(eventually([&] { return !server_runs(); }));
    EXPECT_EQ(inner.known_stderr_ring(kStdioId), nullptr);
    auto const calls = keychain->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().operation, FakeKeychain::Operation::Remove);
    EXPECT_EQ(calls.back().account, kStdioId);
}

}
}
