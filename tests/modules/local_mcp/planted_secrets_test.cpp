// Secrets planted in every hub connection (a bearer token, a private endpoint's query, a stdio server's
// environment value, and what that server itself prints) must stay in the keychain: through the page's
// commands, the robot's tool calls over TLS, refreshes and their failures, none of them reaches the connection
// file, the audit log, the diagnostics, the process's standard error, or anything handed to the page or robot.

#include "lib/invoke_handler.h"
#include "lib/subsystems.h"

#include "modules/local_mcp/catalog/catalog.h"
#include "modules/local_mcp/lan/bridge.h"
#include "modules/local_mcp/store/credentials.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shared/log.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"
#include "support_hub/hub_fixture.h"
#include "support_mcp/mcp_server.h"

#include <fcntl.h>
#include <future>
#include <mutex>
#include <unistd.h>

namespace kestrin::modules::local_mcp {

using store::Connection;
using store::LocalMcpContext;
using store::LocalMcpState;
using store::kCredentialService;

namespace {

namespace fs = std::filesystem;
using kestrin::testing::FakeDaemon;
using kestrin::testing::FakeMcpServer;
using kestrin::testing::RobotClient;
using namespace std::chrono_literals;
using shared::json::Json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Every planted value starts with this; it must show up nowhere but in the keychain.
constexpr std::string_view kMarker = "CANARY";
std::string const kToken = "CANARY_T";
std::string const kQuery = "CANARY_Q";
std::string const kEnvValue = "CANARY_E";
std::string const kEnvName = "LEAKY_API_KEY";
// A key of several lines, each too short for the sanitizer's rule on long opaque words to hide it.
std::string const kKeyValue = "-----BEGIN CANARY KEY-----\nCANARY_K1 x9\r\nCANARY_K2\n-----END CANARY KEY-----";
std::string const kKeyName = "LEAKY_PEM_KEY";

// The process's standard error (file descriptor 2) goes to a file while this lives.
class StderrCapture {
public:
    explicit StderrCapture(fs::path file)
        : m_file(std::move(file))
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        int const fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(StderrCapture const&) = delete;
    StderrCapture& operator=(StderrCapture const&) = delete;

    // Puts standard error back and gives what was written meanwhile.
    std::string finish()
    {
        restore();
        return kestrin::testing::read_file(m_file);
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    fs::path m_file;
    int m_saved { -1 };
};

// Where a planted value was seen: a line for the failure message.
class Sightings {
public:
    void look(std::string const& where, std::string_view text)
    {
        auto const at = text.find(kMarker);
        if (at == std::string_view::npos)
            return;
        auto const from = at < 60 ? 0 : at - 60;
        std::lock_guard lock(m_mutex);
        m_seen.push_back(where + ": ..." + std::string(text.substr(from, 140)) + "...");
    }
    std::vector<std::string> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

class PlantedSecrets : public ::testing::Test {
protected:
    PlantedSecrets()
        : m_stderr(m_scratch / "stderr.txt")
        , m_log([this](shared::log::Level, std::string_view line) {
            std::lock_guard lock(m_log_mutex);
            m_log_lines.emplace_back(line);
        })
    {
        // The server's certificate outlives the server, so calls to a stopped server fail on the network.
        fs::copy_file(m_server->ca_file(), m_scratch / "server-ca.pem");
        m_state = std::make_shared<LocalMcpState>(m_app.runtime().executor(),
            LocalMcpContext {
                .keychain = m_keychain,
                .supervisor_config = { .backoff_base = 20ms, .backoff_cap = 40ms },
                .upstream = { .ca_file = m_scratch / "server-ca.pem" },
            });
        m_app.manage(m_state);
    }

    ~PlantedSecrets() override { lib::default_subsystems().tool_hub.stop_servers(m_app); }

    static std::vector<Json> server_tools()
    {
        return { Json { { "name", "search" }, { "description", "Searches" }, { "inputSchema", { { "type", "object" } } } } };
    }

    // One page call through the dispatcher; its answer is looked at.
    shell::Reply call(std::string const& name, Json arguments)
    {
        auto answer = std::make_shared<std::promise<shell::Reply>>();
        auto future = answer->get_future();
        EXPECT_TRUE(lib::invoke_handler(shell::Call(m_app, name, std::move(arguments),
            [answer](shell::Reply value) { answer->set_value(std::move(value)); })))
            << name;
        if (future.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << name << " gave no answer";
            return { shell::Outcome::Rejected, "\"no answer\"" };
        }
        auto reply = future.get();
        m_sightings.look("the answer to " + name, reply.json);
        return reply;
    }

    Json resolved(std::string const& name, Json arguments)
    {
        auto reply = call(name, std::move(arguments));
        EXPECT_EQ(reply.outcome, shell::Outcome::Resolved) << name << ": " << reply.json;
        return Json::parse(reply.json);
    }

    std::string rejected(std::string const& name, Json arguments)
    {
        auto reply = call(name, std::move(arguments));
        EXPECT_EQ(reply.outcome, shell::Outcome::Rejected) << name << ": " << reply.json;
        auto const text = Json::parse(reply.json);
        return text.is_string() ? text.get<std::string>() : reply.json;
    }

    void start_listeners()
    {
        auto environment = std::make_shared<shared::env::MapEnvironment>();
        environment->set("KESTRIN_RUNTIME_CONTROL_PORT", std::to_string(m_daemon.port()));
        lan::ServiceOptions options;
        options.control.environment = environment;
        options.bind_address = "127.0.0.1";
        options.certificate_port = 0;
        options.rpc_port = 0;
        auto started = lan::start_listeners(m_app, m_state->changes.subscribe(), options);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        m_listening = *started;
    }

    // One JSON-RPC request of the robot, on a connection of its own (a hub change closes kept-alive ones).
    Json robot(Json const& request)
    {
        RobotClient client(m_listening.rpc_port, m_listening.ca_pem);
        EXPECT_TRUE(client.connected());
        auto const reply = client.rpc(request, FakeDaemon::default_key());
        m_sightings.look("the robot's reply to " + request.dump(), reply.body);
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto parsed = Json::parse(reply.body, nullptr, false);
        return parsed.is_discarded() ? Json() : parsed;
    }

    // The robot calls `tool` of the connection `connection` by its catalogue alias; the tool result.
    Json robot_call(std::string const& connection, std::string const& tool, Json arguments = Json::object())
    {
        auto const connections = store::read_connections(m_app, m_state->providers());
        EXPECT_TRUE(connections.has_value());
        std::string alias;
        for (auto const& entry : catalog::resolved_catalog_entries(connections.value_or(std::vector<Connection> {}))) {
            if (entry.connection->name == connection && entry.tool.value("name", "") == tool)
                alias = entry.alias;
        }
        EXPECT_FALSE(alias.empty()) << connection << " / " << tool << " is not in the catalogue";
        auto reply = robot(Json { { "jsonrpc", "2.0" }, { "id", 7 }, { "method", "tools/call" },
            { "params", { { "name", alias }, { "arguments", std::move(arguments) } } } });
        return reply["result"];
    }

    std::string id_of(std::string const& name)
    {
        for (auto const& view : resolved("local_mcp_list", Json::object())) {
            if (view["name"] == name)
                return view["id"];
        }
        ADD_FAILURE() << name << " is not listed";
        return {};
    }

    // The recent standard-error lines of a stdio connection, as the page's list shows them, once at least
    // `count` are there.
    std::vector<std::string> recent_stderr(std::string const& name, std::size_t count)
    {
        std::vector<std::string> lines;
        static_cast<void>(kestrin::testing::eventually([&] {
            for (auto const& view : resolved("local_mcp_list", Json::object())) {
                if (view["name"] == name)
                    lines = view.value("recentStderr", std::vector<std::string> {});
            }
            return lines.size() >= count;
        }));
        return lines;
    }

    // Every file below the data directory, the test's temporary folder and its home, when that is a scratch
    // folder as the house's test environment makes it, whose bytes hold a planted value.
    void look_at_files()
    {
        std::vector<fs::path> folders { m_data.path(), m_scratch.path() };
        char const* home = std::getenv("HOME");
        if (home && !fs::path(home).lexically_relative(fs::temp_directory_path()).native().starts_with(".."))
            folders.emplace_back(home);
        for (auto const& folder : folders) {
            std::error_code error;
            for (fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error), end; entry != end;
                 entry.increment(error)) {
                if (entry->is_regular_file())
                    m_sightings.look(entry->path().string(), kestrin::testing::read_file(entry->path()));
            }
            EXPECT_FALSE(error) << folder << ": " << error.message();
        }
    }

    std::vector<std::string> log_lines()
    {
        std::lock_guard lock(m_log_mutex);
        return m_log_lines;
    }

    kestrin::testing::TempDir m_scratch;
    kestrin::testing::TempDir m_data;
    StderrCapture m_stderr;
    std::mutex m_log_mutex;
    std::vector<std::string> m_log_lines;
    shared::log::CaptureForTesting m_log;
    Sightings m_sightings;
    std::unique_ptr<FakeMcpServer> m_server = std::make_unique<FakeMcpServer>(FakeMcpServer::Options { .tls = true, .tools = server_tools() });
    std::shared_ptr<platform::keychain::FakeKeychain> m_keychain = std::make_shared<platform::keychain::FakeKeychain>();
    shell::testing::FakeApp m_app { shell::testing::FakeApp::Options { .worker_count = 3, .app_data_dir = m_data.path() } };
    std::shared_ptr<LocalMcpState> m_state;
    FakeDaemon m_daemon;
    lan::Listening m_listening;
};

TEST_F(PlantedSecrets, stay_in_the_keychain)
{
    auto const token_endpoint = m_server->url("/mcp");
    auto const private_endpoint = m_server->url("/private/mcp?key=" + kQuery);
    auto const leaky_server = (kestrin::testing::fixtures_dir() / "mcp_stdio_leaky_server.py").string();
    auto const fail_file = m_scratch / "fail-at-start";
    Json const stdio_args = { kEnvName + "," + kKeyName, fail_file.string() };
    Json const stdio_env = { { kEnvName, kEnvValue }, { kKeyName, kKeyValue } };
    std::fputs("standard error is captured\n", stderr);

    // The audit log is close to its limit, so the robot's calls rotate it and both generations hold records.
    std::string filler;
    while (filler.size() < 1048576 - 1200)
        filler += Json { { "filler", std::string(200, 'f') } }.dump() + "\n";
    kestrin::testing::write_file(m_data / "runtime" / "logs" / "local-mcp.jsonl", filler);

    // Probing and adding: a token connection, a private endpoint, a stdio server with an environment value.
    resolved("local_mcp_list", Json::object());
    EXPECT_EQ(resolved("local_mcp_probe", { { "endpoint", token_endpoint }, { "token", kToken } }).size(), 1u);
    EXPECT_EQ(resolved("local_mcp_probe", { { "endpoint", private_endpoint }, { "privateEndpoint", true } }).size(), 1u);
    auto const notes = resolved("local_mcp_add", { { "name", "Notes" }, { "endpoint", token_endpoint }, { "token", kToken } });
    EXPECT_EQ(notes["hasToken"], true);
    auto const vault = resolved("local_mcp_add", { { "name", "Vault" }, { "endpoint", private_endpoint }, { "privateEndpoint", true } });
    EXPECT_EQ(vault["endpoint"], "https://127.0.0.1:" + std::to_string(m_server->port()));
    auto const probe = resolved("local_mcp_probe_stdio",
        { { "command", leaky_server }, { "args", stdio_args }, { "env", stdio_env }, { "consentConfirmed", true } });
    EXPECT_EQ(probe["tools"].size(), 3u);
    auto const leaky = resolved("local_mcp_add_stdio",
        { { "name", "Leaky" }, { "command", leaky_server }, { "args", stdio_args }, { "env", stdio_env }, { "consentConfirmed", true },
            { "approvedCommandHash", probe["approvedCommandHash"] } });
    EXPECT_EQ(leaky["hasToken"], true);

    // The robot lists the catalogue and calls every connection's tools over TLS.
    start_listeners();
    EXPECT_EQ(robot(Json { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/list" } })["result"]["tools"].size(), 5u);
    EXPECT_NE(robot_call("Notes", "search", { { "query", "weather" } }).value("isError", false), true);
    EXPECT_NE(robot_call("Vault", "search", { { "query", "weather" } }).value("isError", false), true);
    EXPECT_NE(robot_call("Leaky", "ping").value("isError", false), true);
    auto const lookup = robot_call("Leaky", "lookup").dump();
    EXPECT_THAT(lookup, HasSubstr("stdio_rpc_error"));
    EXPECT_THAT(lookup, HasSubstr("[redacted]"));
    EXPECT_EQ(robot_call("Leaky", "crash").value("isError", false), true);

    // The planted values did reach the servers, and what the stdio server printed is shown redacted.
    auto const requests = m_server->requests();
    EXPECT_TRUE(std::ranges::any_of(requests, [&](auto const& request) { return request.authorization == "Bearer " + kToken; }));
    EXPECT_TRUE(std::ranges::any_of(requests, [&](auto const& request) { return request.target.ends_with("key=" + kQuery); }));
    auto const lines = recent_stderr("Leaky", 4);
    EXPECT_GE(lines.size(), 4u);
    EXPECT_THAT(lines, Contains("loaded key [redacted]"));
    // The value that the 1024-byte cut split is redacted, not shown up to the cut.
    EXPECT_THAT(lines, Contains("cut: [redacted]"));

    // Refreshes, the page's other commands, and a stdio connection switched off and refreshed by id.
    auto const leaky_id = id_of("Leaky");
    auto const vault_id = id_of("Vault");
    EXPECT_TRUE(resolved("local_mcp_refresh_catalog", Json::object())["failures"].empty());
    resolved("local_mcp_routing_status", Json::object());
    resolved("local_mcp_cloud_status", Json::object());
    resolved("local_mcp_set_disabled_tools", { { "id", leaky_id }, { "disabledTools", { "crash" } } });
    resolved("local_mcp_set_enabled", { { "id", leaky_id }, { "enabled", false } });
    EXPECT_TRUE(resolved("local_mcp_refresh_catalog", { { "connectionId", leaky_id } })["failures"].empty());
    resolved("local_mcp_set_enabled", { { "id", leaky_id }, { "enabled", true } });

    // Failures: bad endpoints and tokens, a server that dies at start, a server that is gone.
    for (auto const& [arguments, message] : std::vector<std::pair<Json, std::string>> {
             { { { "endpoint", m_server->url("/mcp?key=" + kQuery) + "#CANARY_F" } }, "MCP endpoint must be an HTTP(S) URL without user information or a fragment" },
             { { { "endpoint", "https://user:" + kQuery + "@127.0.0.1:" + std::to_string(m_server->port()) + "/mcp" } },
                 "MCP endpoint must be an HTTP(S) URL without user information or a fragment" },
             { { { "endpoint", "http://127.0.0.1:9/mcp?key=" + kQuery }, { "privateEndpoint", true } }, "A private MCP service URL must use HTTPS" },
             { { { "endpoint", "key=" + kQuery }, { "privateEndpoint", true } }, "Invalid MCP endpoint URL" },
             { { { "endpoint", token_endpoint }, { "token", kToken + "\r\nX-Leak: 1" } }, "Invalid MCP bearer token" },
             { { { "endpoint", "https://127.0.0.1:9/mcp?key=" + kQuery }, { "token", kToken } }, "Could not connect to the MCP server" },
         }) {
        EXPECT_EQ(rejected("local_mcp_probe", arguments), message) << arguments.dump();
    }
    m_server->script("initialize", [](Json const&) { return kestrin::testing::McpReply { .status = 401 }; });
    EXPECT_EQ(rejected("local_mcp_add", { { "name", "Refused" }, { "endpoint", token_endpoint }, { "token", kToken } }),
        "MCP server returned HTTP 401");
    kestrin::testing::write_file(fail_file, "");
    EXPECT_THAT(rejected("local_mcp_probe_stdio",
                    { { "command", leaky_server }, { "args", stdio_args }, { "env", stdio_env }, { "consentConfirmed", true } }),
        HasSubstr("stdio_handshake_failed"));
    auto const dead_stdio = resolved("local_mcp_refresh_catalog", Json::object());
    ASSERT_EQ(dead_stdio["failures"].size(), 1u) << dead_stdio.dump();
    EXPECT_THAT(dead_stdio["failures"][0]["message"].get<std::string>(), HasSubstr("stdio_handshake_failed"));
    EXPECT_EQ(robot_call("Leaky", "ping").value("isError", false), true);
    m_server.reset();
    auto const dead_http = resolved("local_mcp_refresh_catalog", { { "connectionId", vault_id } });
    ASSERT_EQ(dead_http["failures"].size(), 1u) << dead_http.dump();
    EXPECT_EQ(dead_http["failures"][0]["message"], "Could not connect to the MCP server");
    EXPECT_EQ(robot_call("Notes", "search").value("isError", false), true);
    EXPECT_EQ(robot_call("Vault", "search").value("isError", false), true);

    // Only the keychain holds the values. Then two connections go, one while the keychain refuses the deletion
    // (only a warning).
    std::string keychain_text;
    for (auto const& [account, secret] : m_keychain->items(kCredentialService))
        keychain_text += secret + "\n";
    auto const key_in_json = Json(kKeyValue).dump();
    for (auto const& value : { kToken, kQuery, kEnvValue, key_in_json.substr(1, key_in_json.size() - 2) })
        EXPECT_THAT(keychain_text, HasSubstr(value));
    m_keychain->fail_when([](auto const& call) { return call.operation == platform::keychain::FakeKeychain::Operation::Remove; });
    EXPECT_EQ(resolved("local_mcp_remove", { { "id", vault_id } }), true);
    m_keychain->fail_when({});
    EXPECT_EQ(resolved("local_mcp_remove", { { "id", leaky_id } }), true);
    resolved("local_mcp_list", Json::object());

    // Both audit generations hold records of the robot's calls.
    auto const audit = m_data / "runtime" / "logs" / "local-mcp.jsonl";
    EXPECT_THAT(kestrin::testing::read_file(audit), HasSubstr("\"alias\""));
    EXPECT_THAT(kestrin::testing::read_file(audit.string() + ".1"), HasSubstr("\"alias\""));
    look_at_files();
    lib::default_subsystems().tool_hub.stop_servers(m_app);
    for (auto const& line : log_lines())
        m_sightings.look("the diagnostics", line);
    auto const standard_error = m_stderr.finish();
    m_sightings.look("standard error", standard_error);
    EXPECT_THAT(m_sightings.seen(), ::testing::IsEmpty());
    // Both captures did see what was written: the line of the harness, the failed deletion's warning.
    EXPECT_THAT(standard_error, HasSubstr("standard error is captured"));
    EXPECT_THAT(log_lines(), Not(::testing::IsEmpty()));
}

}
}
