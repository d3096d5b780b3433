#pragma once
// A private system bus (dbus-daemon with a generated configuration) and the fake bluetoothd on it, as child
// processes of the test, with a watchdog that ends a hung test (and the children) instead of letting it run on.

#include "shared/spawn.h"
#include "support/test_support.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::platform::ble::bluez::testing {

// Output lines of a child, gathered on its reader thread.
class Lines {
public:
    void add(std::string line);
    std::vector<std::string> all() const;
    // True once some line satisfies `predicate`; false when `limit` passes first.
    bool wait_for(std::function<bool(std::string const&)> predicate, std::chrono::milliseconds limit) const;
    bool wait_for_line(std::string const& line, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// dbus-daemon on a socket in a fresh directory; DBUS_SYSTEM_BUS_ADDRESS names it while the object lives.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    std::string const& address() const { return m_address; }

private:
    kestrin::testing::TempDir m_directory;
    std::unique_ptr<shared::process::Child> m_daemon;
    std::shared_ptr<Lines> m_output { std::make_shared<Lines>() };
    std::string m_address;
};

// tests/fixtures/bluez/fake_bluetoothd.py on the bus, started with `options`; ready when constructed.
class FakeBluetoothd {
public:
    explicit FakeBluetoothd(std::string const& bus_address, std::vector<std::string> options = {});
    ~FakeBluetoothd();

    // The method calls it handled so far, in order ("call StartDiscovery", ...), and its other notes.
    Lines const& output() const { return *m_output; }
    void kill();

private:
    std::unique_ptr<shared::process::Child> m_process;
    std::shared_ptr<Lines> m_output { std::make_shared<Lines>() };
};

// Aborts the test program when the test has not ended within `limit`, after killing the children above.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit);
    ~Watchdog();

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished { false };
    std::thread m_thread;
};

}
