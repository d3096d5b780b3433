#include "modules/local_mcp/stdio/probe.h"

#include "stdio_test_support.h"
#include "support/test_support.h"

#include <csignal>
#include <unistd.h>

namespace kestrin::modules::local_mcp::stdio {
namespace {

using namespace std::chrono_literals;
using namespace kestrin::modules::local_mcp::stdio::testing;
using ::testing::EndsWith;

// The server prints a line of its key, which its next bytes could still carry on, or the whole key of two lines
// with no line feed after it, and fails its handshake; a daemon it started keeps its standard error open, so only
// the close of the pipe decides that line. The failure text is read as soon as the start has failed, and must
// carry it.
TEST(StdioProbe, a_failed_start_shows_the_line_its_close_decides)
{
    shared::async::Runtime runtime(2);
    std::string const marker = "stdio-probe-test-" + std::to_string(::getpid());
    ProcessSweep sweep(marker);
    Environment const env { { "API_KEY", "sk-live-0123456789ab\nsecond-line" } };
    std::vector<std::string> const line_of_the_key { "--marker", marker, "--daemon", "stderr-exit", "starting", "error: sk-live-0123456789ab" };
    std::vector<std::string> const key_last { "--marker", marker, "--daemon", "stderr-write-exit", "starting", "error: {API_KEY}" };
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto const& args = round % 2 == 0 ? line_of_the_key : key_last;
        auto launch = MUST(prepare_approved_spec(true, fixture_server().native(), args, env, std::nullopt));
        auto probed = run_task(runtime, probe_server(std::move(launch), 20s));
        ASSERT_FALSE(probed);
        EXPECT_THAT(probed.error().message, EndsWith(": error: [redacted]"));
        for (auto pid : processes_with_marker(marker))
            ::kill(pid, SIGKILL);
        EXPECT_TRUE(eventually([&] { return processes_with_marker(marker).empty(); }));
    }
}

}
}
