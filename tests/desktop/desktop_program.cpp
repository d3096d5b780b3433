#include "desktop_program.h"

#include "support/test_command.h"
#include "support/test_support.h"
#include "support_http/http_fixture.h"

#include <gtest/gtest.h>

namespace kestrin::desktop::testing {

std::unique_ptr<shared::process::Child> start_program(std::filesystem::path const& scratch, std::string const& program,
    lib::testing::EnvironmentChanges changes, std::function<void(std::string_view)> on_stderr_line,
    std::chrono::steady_clock::duration deadline)
{
    for (auto const& [variable, folder] : { std::pair { "HOME", "home" }, { "XDG_DATA_HOME", "data" },
             { "XDG_STATE_HOME", "state" }, { "XDG_CONFIG_HOME", "config" }, { "XDG_CACHE_HOME", "cache" } })
        changes.try_emplace(variable, (scratch / folder).string());
    changes.try_emplace("KESTRIN_DAEMON_DISABLE_AUTO_START", "1");
    // The exit looks for a daemon to stop: never at the port of a daemon this machine may run.
    changes.try_emplace("KESTRIN_RUNTIME_CONTROL_PORT", std::to_string(kestrin::testing::closed_loopback_port()));
    // No session bus: without this address, GLib spends seconds launching one for every new home.
    changes.try_emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "no-session-bus").string());
    auto command = kestrin::testing::test_command({ program });
    command.environment = lib::testing::environment_with(lib::testing::program_environment(scratch / "instance", changes));
    command.deadline = std::chrono::steady_clock::now() + deadline;
    auto child = shared::process::Child::start(command);
    EXPECT_THAT(child, kestrin::testing::IsOk());
    if (!child)
        return nullptr;
    (*child)->read_stdout_lines({});
    (*child)->read_stderr(std::move(on_stderr_line));
    return std::move(*child);
}

std::string percent_decoded(std::string_view text)
{
    std::string decoded;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '%' && index + 2 < text.size()) {
            decoded += static_cast<char>(std::stoi(std::string(text.substr(index + 1, 2)), nullptr, 16));
            index += 2;
        } else {
            decoded += text[index];
        }
    }
    return decoded;
}

}
