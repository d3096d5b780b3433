#include "shared/process.h"

#include "support/test_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>

namespace kestrin::shared::process {
namespace {

using namespace std::chrono_literals;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using kestrin::testing::read_file;
using kestrin::testing::TempDir;
using kestrin::testing::write_file;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a stand-in tool prints and how it exits.
struct Answer {
    std::string out;
    std::string err;
    int status;
};

// A directory of stand-ins for lsof and ps that record their arguments and give their answer.
class FakeTools {
public:
    void install(std::string const& name, Answer const& answer)
    {
        write_file(m_directory / (name + ".out"), answer.out);
        write_file(m_directory / (name + ".err"), answer.err);
        write_file(m_directory / name, fmt::format(R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" > "$here/{0}.args"
cat "$here/{0}.out"
cat "$here/{0}.err" >&2
exit {1}
)", name, answer.status), 0755);
    }

    void install_hanging(std::string const& name) { write_file(m_directory / name, "#!/bin/sh\nsleep 30\n", 0755); }

    std::string arguments(std::string const& name) const { return read_file(m_directory / (name + ".args")); }

    ToolOptions options() const
    {
        ToolOptions options;
        options.environment = std::map<std::string, std::string> { { "PATH", m_directory.path().string() + ":/usr/bin:/bin" } };
        return options;
    }

private:
    TempDir m_directory;
};

TEST(Process, listening_pids_reads_lsof_output)
{
    using Pids = std::vector<std::uint32_t>;
    std::pair<Answer, std::variant<Pids, std::string>> const cases[] = {
        { { "123\n123\n456\n", "", 0 }, Pids { 123, 456 } },
        // lsof reports a port without listeners by failing silently.
        { { "", "", 1 }, Pids {} },
        { { "", "lsof: status error\n", 1 }, Pids {} },
        { { "abc\n-7\n99999999999\n+42\n 7 \r\n\n4294967295\n4294967296\n1 2\n", "", 0 }, Pids { 42, 7, 4294967295u } },
        { { "12\n", "  lsof: WARNING: can't stat()\n", 1 }, "lsof 执行失败: lsof: WARNING: can't stat()" },
        { { "12\n", "", 1 }, "lsof 执行失败: " },
    };
    for (auto const& [answer, expected_result] : cases) {
        SCOPED_TRACE(answer.out);
        FakeTools tools;
        tools.install("lsof", answer);
        auto pids = listening_pids(8080, tools.options());
        if (auto const* expected = std::get_if<Pids>(&expected_result))
            EXPECT_THAT(pids, IsOkAndHolds(*expected));
        else
            EXPECT_THAT(pids, ErrorMessage(std::get<std::string>(expected_result)));
        EXPECT_EQ(tools.arguments("lsof"), "-ti\nTCP:8080\n-sTCP:LISTEN\n");
    }
}

TEST(Process, lsof_output_past_the_cap_is_an_error_not_a_cut_number)
{
    // Cut after "123" the last line would read as process 123, which the caller would kill.
    FakeTools tools;
    tools.install("lsof", { "77\n123456\n", "", 0 });
    auto options = tools.options();
    options.output_cap = 6;
    EXPECT_THAT(listening_pids(8080, options), ErrorMessage("lsof 执行失败: output exceeded 6 bytes"));
    options.output_cap = 10;
    EXPECT_THAT(listening_pids(8080, options), IsOkAndHolds(std::vector<std::uint32_t> { 77, 123456 }));
}

TEST(Process, process_command_line_reads_ps_output)
{
    // The text is the command line when ps succeeds and the error otherwise.
    std::pair<Answer, std::string> const cases[] = {
        { { "  /usr/bin/node  server.js --port 1 \n", "", 0 }, "/usr/bin/node  server.js --port 1" },
        { { "", "", 0 }, "" },
        { { "", "", 1 }, "ps 执行失败: " },
        { { "", "\terror: process ID list syntax error\n", 1 }, "ps 执行失败: error: process ID list syntax error" },
    };
    for (auto const& [answer, text] : cases) {
        SCOPED_TRACE(answer.out);
        FakeTools tools;
        tools.install("ps", answer);
        auto command_line = process_command_line(4242, tools.options());
        if (answer.status == 0)
            EXPECT_THAT(command_line, IsOkAndHolds(text));
        else
            EXPECT_THAT(command_line, ErrorMessage(text));
        EXPECT_EQ(tools.arguments("ps"), "-p\n4242\n-o\ncommand=\n");
    }
}

TEST(Process, a_missing_tool_is_a_start_failure)
{
    TempDir empty;
    ToolOptions options;
    options.environment = std::map<std::string, std::string> { { "PATH", empty.path().string() } };
    EXPECT_THAT(listening_pids(1, options), ErrorMessage("执行 lsof 失败: No such file or directory"));
    EXPECT_THAT(process_command_line(1, options), ErrorMessage("执行 ps 失败: No such file or directory"));
}

TEST(Process, a_tool_that_hangs_is_killed_at_its_time_limit)
{
    FakeTools tools;
    tools.install_hanging("lsof");
    tools.install_hanging("ps");
    auto options = tools.options();
    options.time_limit = 200ms;
    auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(listening_pids(1, options), ErrorMessage("lsof 执行失败: timed out"));
    EXPECT_THAT(process_command_line(1, options), ErrorMessage("ps 执行失败: timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Process, the_real_tools_find_this_process)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    auto pids = listening_pids(ntohs(address.sin_port));
    ::close(listener);
    EXPECT_THAT(pids, IsOkAndHolds(Contains(static_cast<std::uint32_t>(::getpid()))));
    EXPECT_THAT(process_command_line(static_cast<std::uint32_t>(::getpid())), IsOkAndHolds(HasSubstr(program_invocation_short_name)));
    EXPECT_THAT(process_command_line(4'294'967'295u), ErrorMessage(StartsWith("ps 执行失败: ")));
}

TEST(Process, console_bytes_that_are_not_utf8_become_replacement_characters)
{
    EXPECT_EQ(decode_console_bytes("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(decode_console_bytes("电池 ok"), "电池 ok");
}

}
}
