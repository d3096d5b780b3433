#pragma once
// One connection to the D-Bus system bus, served by a thread of its own: every sdbus-c++ call happens there.
// Coroutines post jobs to that thread and await their promises, so no D-Bus I/O runs on the caller's threads.
// The thread keeps a mirror of BlueZ's objects current from BlueZ's signals, hands central events and
// notifications to the streams that asked for them, and reads the notification sockets of acquired
// characteristics.

#include "platform/ble/bluez/objects.h"
#include "platform/ble/bluez/promise.h"
#include "platform/ble/stream.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrin::platform::ble::bluez {

class Bus;
// Runs on the D-Bus thread with the bus, or with the reason there is none (then the bus is null).
using Job = std::move_only_function<void(Bus*, Error const*)>;
// Receives the reply or the error of a method call, on the D-Bus thread.
using ReplyHandler = std::function<void(sdbus::MethodReply*, sdbus::Error const*)>;
using ArgumentWriter = std::function<void(sdbus::MethodCall&)>;

struct Target {
    std::string path;
    std::string interface;
    std::string method;
    std::chrono::microseconds timeout { 0 }; // 0: the bus library's default
};

// The text of a D-Bus error: its message and, in parentheses, its name.
std::string describe(sdbus::Error const&);

// What the D-Bus thread and the callers share, under one lock.
struct SharedState {
    ObjectTree tree;
    // Per adapter, the devices seen since the peripherals were last cleared, in first-seen order.
    std::map<std::string, std::vector<std::string>> seen;
    // Per device, the characteristics found by its last service discovery.
    std::map<std::string, std::vector<Characteristic>> discovered;
    std::vector<std::pair<std::string, std::weak_ptr<Stream<CentralEvent>>>> event_streams;        // by adapter
    std::vector<std::pair<std::string, std::weak_ptr<Stream<Notification>>>> notification_streams; // by device
};

class Bus {
public:
    // Starts the thread, which connects to the system bus; a failure is the reason every job then receives.
    static std::shared_ptr<Bus> start();
    Bus();
    ~Bus();
    Bus(Bus const&) = delete;
    Bus& operator=(Bus const&) = delete;

    // Any thread. Once the thread has ended, the job runs at once with the closed-connection reason.
    void post(Job);
    // Any thread: queued jobs receive the closed-connection reason and the thread ends.
    void stop();

    // Any thread: every device of `adapter` that BlueZ hears now counts as discovered again. BlueZ announces a
    // device only when it changes, and another client's discovery may keep one heard across our scans.
    void announce_heard(std::string const& adapter);

    template<typename F>
    auto with_state(F function)
    {
        std::lock_guard lock(m_state_mutex);
        return function(m_state);
    }

    // The rest is for the D-Bus thread only.

    void call(Target const&, ArgumentWriter const&, ReplyHandler);
    // Takes over the objects that GetManagedObjects returned.
    void replace_objects(ObjectTree);
    // Settled when the device's services are resolved, or with a failure when it is not connected or disconnects.
    void wait_for_services(std::string const& device, std::shared_ptr<Promise<void>>);

    bool is_subscribed(std::string const& characteristic) const;
    // Notifications of an acquired characteristic arrive on `fd` (owned from now on), one per datagram.
    void add_acquired(std::string const& characteristic, int fd);
    // Notifications of a started characteristic arrive as changes of its Value property.
    void add_started(std::string const& characteristic);
    // A read of a characteristic begins and ends (with the value read, when it succeeded). BlueZ announces every
    // value it reads as a change of Value, before or after its reply; for a characteristic started for
    // notifications that change is our own read's, not a notification, and is left out of the stream. Changes
    // are delivered in BlueZ's order; one that may be the announcement is held back until the read tells.
    void begin_read(std::string const& characteristic);
    void end_read(std::string const& characteristic, std::optional<Bytes> const& value);
    enum class Subscription { None, Acquired, Started };
    // Ends the subscription's bookkeeping (an acquired socket is closed) and says what it was.
    Subscription forget_subscription(std::string const& characteristic);

private:
    struct Acquired {
        int fd { -1 };
        std::string device;
        Uuid uuid;
    };

    void main();
    void open();
    void run_jobs();
    void process();
    void wait();
    void wake();
    void read_notification(std::string const& characteristic, short events);
    // A change of Value of a started characteristic; under the state lock.
    void value_changed(SharedState&, std::string const& characteristic, Bytes const& value, bool repeated);
    void deliver(SharedState&, std::string const& characteristic, Bytes value);
    // Delivers the held changes once no read can claim one of them; under the state lock.
    void release_decided(SharedState&, std::string const& characteristic);
    // A read whose announcement did not follow its reply in time was announced by the held change.
    void settle_expired(SharedState&, std::string const& characteristic, std::chrono::steady_clock::time_point now);
    void settle_expired_reads();
    // Milliseconds until the earliest undecided read is settled, or -1.
    int undecided_timeout() const;
    void forget_reads(std::string const& characteristic);
    // Drops the connection: pending calls and waits fail, every stream closes.
    void drop_connection(Error const& reason);

    void on_object_manager_signal(sdbus::Message&);
    void on_properties_changed(sdbus::Message&);
    void on_name_owner_changed(sdbus::Message&);
    // Under the state lock.
    void emit(SharedState&, std::string const& device, CentralEvent::Kind);
    void device_disconnected(SharedState&, std::string const& device, std::string const& reason);
    void close_acquired(std::string const& characteristic);

    sdbus::IProxy& proxy_for(std::string const& path);

    std::thread m_thread;
    int m_wake_fd { -1 };

    std::mutex m_jobs_mutex;
    std::deque<Job> m_jobs;
    bool m_stopping { false };
    bool m_closed { false };

    std::mutex m_state_mutex;
    SharedState m_state;

    // D-Bus thread only.
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::optional<Error> m_failure;
    std::vector<sdbus::Slot> m_matches;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> m_proxies;
    std::map<std::string, Acquired> m_acquired;        // by characteristic
    std::map<std::string, std::string> m_started;      // characteristic -> device
    // Reads of started characteristics, whose announced values must not pass for notifications.
    struct ReadEchoes {
        int in_flight { 0 };
        // Announcements seen while reads were under way that no ended read has claimed yet.
        int announced { 0 };
        // Changes that repeated nothing while a read was under way, and those after them: notifications, or one
        // of them the announcement of a value the cache did not hold.
        std::vector<Bytes> held;
        // A read ended with a value among the held changes: that one was its announcement, unless the
        // announcement still follows the reply (then it was a notification crossing the read).
        struct Undecided {
            Bytes value;
            std::size_t held_at;
            std::chrono::steady_clock::time_point until;
        };
        std::optional<Undecided> undecided;
        // Values read whose announcement has not come yet, each with the time it is given up.
        std::deque<std::pair<Bytes, std::chrono::steady_clock::time_point>> expected;
    };
    std::map<std::string, ReadEchoes> m_reads; // by characteristic
    std::map<std::string, std::vector<std::shared_ptr<Promise<void>>>> m_service_waiters; // by device
};

// Owns a bus for its users: the last one gone stops the thread.
class Session {
public:
    Session()
        : m_bus(Bus::start())
    {
    }
    ~Session() { m_bus->stop(); }
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    Bus& bus() { return *m_bus; }

    // Runs `start(bus, promise)` on the D-Bus thread and awaits the promise.
    template<typename T, typename Start>
    Task<ErrorOr<T>> run(Start start)
    {
        auto submit = [bus = m_bus, start = std::move(start)](std::shared_ptr<Promise<T>> promise) mutable {
            bus->post([promise = std::move(promise), start = std::move(start)](Bus* bus, Error const* failure) mutable {
                if (!bus) {
                    promise->settle(*failure);
                    return;
                }
                start(*bus, std::move(promise));
            });
        };
        return await_promise<T>(std::move(submit));
    }

private:
    std::shared_ptr<Bus> m_bus;
};

}
