#include "modules/daemon/identity.h"

#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::modules::daemon::service {
namespace {

using Json = shared::json::Json;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOkAndHolds;
using kestrin::testing::TempDir;
using kestrin::testing::write_file;

constexpr char const* kInvalid = "检测到旧版或不完整的 Lumivox Daemon：运行实例身份无效。请先正常退出或升级该 Daemon，桌面端不会覆盖、结束它或启动第二个进程。";

Json status_with(Json runtime_changes)
{
    Json runtime = {
        { "sdk_version", "1.2.0" },
        { "instance_group", "default" },
        { "instance_id", "sha256:" + std::string(64, 'a') },
        { "external_url", "ws://127.0.0.1:8765/ws" },
        { "pid", 4242 },
        { "started_at", 1700000000.5 },
    };
    for (auto const& [key, value] : runtime_changes.items()) {
        if (value.is_null())
            runtime.erase(key);
        else
            runtime[key] = value;
    }
    return Json { { "application", Json::object() }, { "runtime", runtime } };
}

TEST(RuntimeIdentity, reads_the_pid_and_external_port_of_a_well_formed_identity)
{
    struct Case {
        Json changes;
        std::optional<RuntimeIdentity> identity;
    };
    Case const cases[] = {
        { Json::object(), RuntimeIdentity { 4242, 8765 } },
        { { { "external_url", "ws://[::1]:9000" } }, RuntimeIdentity { 4242, 9000 } },
        { { { "external_url", "wss://robot.local:+9001/a/b" } }, RuntimeIdentity { 4242, 9001 } },
        { { { "instance_id", "sha256:" + std::string(64, 'F') } }, RuntimeIdentity { 4242, 8765 } },
        { { { "pid", 4294967295u }, { "started_at", 1.5 } }, RuntimeIdentity { 4294967295u, 8765 } },
        { { { "external_url", "ws://127.0.0.1/ws" } }, std::nullopt },
        { { { "external_url", "http://127.0.0.1:8765" } }, std::nullopt },
        { { { "external_url", "ws://:8765" } }, std::nullopt },
        { { { "external_url", "ws://[]:8765" } }, std::nullopt },
        { { { "external_url", "ws://h:70000" } }, std::nullopt },
        { { { "instance_id", "sha256:" + std::string(63, 'a') } }, std::nullopt },
        { { { "instance_id", "SHA256:" + std::string(64, 'a') } }, std::nullopt },
        { { { "instance_id", "sha256:" + std::string(63, 'a') + "g" } }, std::nullopt },
        { { { "instance_group", "shared" } }, std::nullopt },
        { { { "sdk_version", "  " } }, std::nullopt },
        { { { "sdk_version", 1 } }, std::nullopt },
        { { { "pid", 0 } }, std::nullopt },
        { { { "pid", -1 } }, std::nullopt },
        { { { "pid", 1.5 } }, std::nullopt },
        { { { "pid", 4294967296u } }, std::nullopt },
        { { { "pid", "4242" } }, std::nullopt },
        { { { "started_at", 0 } }, std::nullopt },
        { { { "started_at", nullptr } }, std::nullopt },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.changes.dump());
        auto identity = daemon_runtime_identity(status_with(each.changes));
        if (each.identity)
            EXPECT_THAT(identity, IsOkAndHolds(*each.identity));
        else
            EXPECT_THAT(identity, ErrorMessage(kInvalid));
    }
}

TEST(RuntimeIdentity, an_answer_without_application_or_runtime_is_refused_with_its_own_text)
{
    EXPECT_THAT(daemon_runtime_identity(Json { { "runtime", status_with({})["runtime"] } }),
        ErrorMessage("Daemon 管理响应缺少 Application 状态，拒绝复用或覆盖该服务"));
    EXPECT_THAT(daemon_runtime_identity(Json::array()), ErrorMessage("Daemon 管理响应缺少 Application 状态，拒绝复用或覆盖该服务"));
    EXPECT_THAT(daemon_runtime_identity(Json { { "application", Json::object() }, { "runtime", "old" } }),
        ErrorMessage("检测到旧版或不完整的 Lumivox Daemon：缺少运行实例身份。请先正常退出或升级该 Daemon，桌面端不会覆盖、结束它或启动第二个进程。"));
}

TEST(DaemonCommandLine, names_the_module_its_entry_file_or_the_executable_in_any_case)
{
    struct Case {
        char const* command_line;
        bool daemon;
        char const* mode;
    };
    Case const cases[] = {
        { "/opt/x/Kestrin-Runtime --y", true, "binary" },
        { "/usr/bin/python3 -m lumivox.runtime.daemon --control-port 8767", true, "python" },
        { "python C:\\sdk\\src\\Lumivox\\Runtime\\Daemon\\__main__.py", true, "python" },
        { "/usr/bin/python3 -m lumivox.runtime.other", false, "python" },
        { "/usr/bin/python3 -m  lumivox.runtime.daemon", false, "python" },
        { "nginx: master process", false, "python" },
    };
    for (auto const& each : cases) {
        EXPECT_EQ(is_daemon_command_line(each.command_line), each.daemon) << each.command_line;
        EXPECT_EQ(runtime_mode_from_command_line(each.command_line), each.mode) << each.command_line;
    }
}

// lsof and ps stand-ins on a PATH of their own.
struct FakeTools {
    FakeTools(std::string const& lsof, std::string const& ps)
    {
        std::filesystem::create_directories(bin);
        if (!lsof.empty())
            write_file(bin / "lsof", "#!/bin/sh\n" + lsof, 0755);
        write_file(bin / "ps", "#!/bin/sh\n" + ps, 0755);
        options.environment = std::map<std::string, std::string> { { "PATH", bin.string() } };
    }
    TempDir scratch;
    std::filesystem::path bin = scratch / "bin";
    shared::process::ToolOptions options;
};

TEST(ControlListener, is_nothing_the_daemon_or_a_refusal)
{
    struct Case {
        char const* lsof;
        char const* ps;
        std::optional<std::uint32_t> listener;
        std::string refusal;
        // Whether the refusal names one process that is not the daemon (kStrangerOnPort).
        bool stranger = false;
    };
    Case const cases[] = {
        { "exit 1\n", "", std::nullopt, "" },
        { "echo 77\n", "echo '/opt/kestrin-runtime --serve'\n", 77u, "" },
        { "echo 77; echo 78\n", "echo '/opt/kestrin-runtime'\n", std::nullopt, "端口 8767 存在多个监听进程，拒绝结束或覆盖任何进程" },
        { "echo 77\n", "echo 'nginx: worker'\n", std::nullopt, "端口 8767 已被非 Lumivox Daemon 进程 77 占用，拒绝覆盖或启动第二个进程", true },
        { "echo 77\n", "echo 'no such process' >&2; exit 1\n", std::nullopt, "无法读取端口 8767 监听进程 77：ps 执行失败: no such process" },
        { "", "", std::nullopt, "无法确认端口 8767 的监听进程：执行 lsof 失败: " },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.lsof);
        FakeTools tools(each.lsof, each.ps);
        auto listener = inspect_control_port_listener(8767, tools.options);
        if (each.refusal.empty()) {
            EXPECT_THAT(listener, IsOkAndHolds(each.listener));
        } else {
            EXPECT_THAT(listener, ErrorMessage(::testing::StartsWith(each.refusal)));
            if (!listener)
                EXPECT_EQ(listener.error().code == kStrangerOnPort, each.stranger);
            EXPECT_THAT(verify_control_listener(8767, tools.options), ErrorMessage(std::string(kIdentityMismatch)));
        }
        // The reported process is reused only when it is that one daemon listener.
        EXPECT_EQ(reusable_daemon_pid(8767, 77, tools.options), each.listener);
        EXPECT_EQ(reusable_daemon_pid(8767, 78, tools.options), std::nullopt);
    }
}

// A loopback socket that listens on a port of its own.
class Listener {
public:
    Listener()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 8) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "cannot listen on the loopback interface";
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    Listener(Listener const&) = delete;
    Listener& operator=(Listener const&) = delete;
    std::uint16_t port() const { return m_port; }

private:
    int m_fd { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) };
    std::uint16_t m_port { 0 };
};

TEST(ControlListener, before_a_secret_a_port_nobody_answers_is_a_daemon_that_is_down)
{
    FakeTools unseen("exit 1\n", "");
    FakeTools daemon("echo 77\n", "echo '/opt/kestrin-runtime'\n");
    Listener listener;
    std::uint16_t closed_port = 0;
    {
        Listener gone;
        closed_port = gone.port();
    }
    EXPECT_THAT(verify_control_listener(closed_port, unseen.options), IsOkAndHolds(false));
    EXPECT_THAT(verify_control_listener(listener.port(), daemon.options), IsOkAndHolds(true));
    // Something answers that lsof does not show (another user's process): no secret goes there.
    EXPECT_THAT(verify_control_listener(listener.port(), unseen.options), ErrorMessage(std::string(kIdentityMismatch)));
}

}
}
