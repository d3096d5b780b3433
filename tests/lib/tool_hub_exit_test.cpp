#include "lib/subsystems.h"

#include "modules/local_mcp/stdio/process.h"
#include "modules/local_mcp/store/state.h"
#include "platform/keychain/fake_keychain.h"
#include "shell/testing/fake_app.h"
#include "support/test_support.h"

#include <sys/wait.h>

namespace kestrin::lib {
namespace {

using namespace std::chrono_literals;
namespace stdio = modules::local_mcp::stdio;

// Whether the child has ended, observed without reaping it.
bool ended_within(pid_t pid, std::chrono::milliseconds limit)
{
    return kestrin::testing::eventually(
        [pid] {
            siginfo_t info {};
            return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
        },
        limit);
}

TEST(ToolHubExit, stopping_the_servers_kills_supervised_and_registered_groups)
{
    shell::testing::FakeApp app;
    auto state = std::make_shared<modules::local_mcp::store::LocalMcpState>(app.runtime().executor(),
        modules::local_mcp::store::LocalMcpContext { .keychain = std::make_shared<platform::keychain::FakeKeychain>() });
    app.manage(state);
    auto server = kestrin::testing::fixtures_dir() / "mcp_stdio_server.py";

    // Known only to the supervisor (as a warm server whose registry entry is gone), and only to the registry
    // (as a probe's server).
    auto supervised = MUST(stdio::process::spawn_process_tree(app.runtime().executor(), server, { "wait" }, {}));
    supervised->unregister_once();
    ASSERT_TRUE(state->supervisor.inner().try_register_active_killer("a", 0, supervised->registration(), supervised->killer()));
    auto probed = MUST(stdio::process::spawn_process_tree(app.runtime().executor(), server, { "wait" }, {}));

    default_subsystems().tool_hub.stop_servers(app);
    EXPECT_TRUE(ended_within(supervised->pid(), 10s));
    EXPECT_TRUE(ended_within(probed->pid(), 10s));
    EXPECT_EQ(stdio::process::LIVE_CHILDREN().size(), 0u);
}

}
}
