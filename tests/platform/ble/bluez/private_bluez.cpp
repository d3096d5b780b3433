#include "private_bluez.h"
#include "support/test_command.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <set>
#include <signal.h>
#include <stdexcept>

namespace kestrin::platform::ble::bluez::testing {

namespace {

using namespace std::chrono_literals;

constexpr char const* kSystemBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";

// Process groups of the running children, for the watchdog.
std::mutex g_children_mutex;
std::set<pid_t> g_children;

void track(pid_t pid)
{
    std::lock_guard lock(g_children_mutex);
    g_children.insert(pid);
}

void untrack(pid_t pid)
{
    std::lock_guard lock(g_children_mutex);
    g_children.erase(pid);
}

std::unique_ptr<shared::process::Child> start_child(std::vector<std::string> argv, std::shared_ptr<Lines> output)
{
    auto command = kestrin::testing::test_command(std::move(argv));
    auto child = shared::process::Child::start(command);
    if (!child)
        throw std::runtime_error(fmt::format("cannot start {}: {}", command.argv.front(), child.error().message));
    track((*child)->pid());
    (*child)->read_stdout_lines([output](std::string_view line) { output->add(std::string(line)); });
    (*child)->read_stderr([](std::string_view line) { std::fprintf(stderr, "[child] %.*s\n", static_cast<int>(line.size()), line.data()); });
    return std::move(*child);
}

void end_child(std::unique_ptr<shared::process::Child>& child)
{
    if (!child)
        return;
    child->kill();
    child->wait();
    untrack(child->pid());
    child.reset();
}

}

void Lines::add(std::string line)
{
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    m_changed.notify_all();
}

std::vector<std::string> Lines::all() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool Lines::wait_for(std::function<bool(std::string const&)> predicate, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return std::any_of(m_lines.begin(), m_lines.end(), predicate); });
}

bool Lines::wait_for_line(std::string const& line, std::chrono::milliseconds limit) const
{
    return wait_for([&](std::string const& candidate) { return candidate == line; }, limit);
}

PrivateBus::PrivateBus()
{
    auto const socket = m_directory / "system_bus_socket";
    auto const configuration = kestrin::testing::write_file(m_directory / "bus.conf", fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)", socket.string()));
    m_daemon = start_child({ "dbus-daemon", "--config-file=" + configuration.string(), "--nofork", "--nopidfile", "--print-address" }, m_output);
    // The daemon prints its address once it listens.
    if (!m_output->wait_for([](std::string const& line) { return line.starts_with("unix:"); }, 10s)) {
        end_child(m_daemon);
        throw std::runtime_error("dbus-daemon did not start");
    }
    m_address = m_output->all().front();
    ::setenv(kSystemBusVariable, m_address.c_str(), 1);
}

PrivateBus::~PrivateBus()
{
    ::unsetenv(kSystemBusVariable);
    end_child(m_daemon);
}

FakeBluetoothd::FakeBluetoothd(std::string const& bus_address, std::vector<std::string> options)
{
    std::vector<std::string> argv { "/usr/bin/python3", (kestrin::testing::fixtures_dir() / "bluez" / "fake_bluetoothd.py").string(),
        "--address", bus_address };
    argv.insert(argv.end(), options.begin(), options.end());
    m_process = start_child(std::move(argv), m_output);
    if (!m_output->wait_for_line("ready", 20s)) {
        end_child(m_process);
        throw std::runtime_error("the fake bluetoothd did not start");
    }
}

FakeBluetoothd::~FakeBluetoothd() { end_child(m_process); }

void FakeBluetoothd::kill() { end_child(m_process); }

Watchdog::Watchdog(std::chrono::seconds limit)
    : m_thread([this, limit] {
        std::unique_lock lock(m_mutex);
        if (m_done.wait_for(lock, limit, [this] { return m_finished; }))
            return;
        std::fprintf(stderr, "watchdog: the test did not end within %lld s\n", static_cast<long long>(limit.count()));
        {
            std::lock_guard children(g_children_mutex);
            for (auto pid : g_children)
                ::killpg(pid, SIGKILL);
        }
        std::abort();
    })
{
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_done.notify_all();
    m_thread.join();
}

}
