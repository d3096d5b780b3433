#include "platform/ble/bluez/bus.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrin::platform::ble::bluez {

namespace {

constexpr char const* kObjectManagerMatch
    = "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',path='/'";
constexpr char const* kPropertiesMatch
    = "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
      "path_namespace='/org/bluez'";
constexpr char const* kNameOwnerMatch
    = "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
      "arg0='org.bluez'";

// Larger than any ATT payload.
constexpr std::size_t kNotificationBuffer = 1024;

// How long after its reply a read's announcement is still awaited. BlueZ sends it right after the reply; the
// limit only keeps an announcement that never comes from hiding a later notification of the same value, or
// changes held back while it is not known whether the announcement came already.
constexpr std::chrono::milliseconds kReadEchoWindow { 500 };

template<typename T>
void push_to(std::vector<std::pair<std::string, std::weak_ptr<Stream<T>>>>& streams, std::string const& key, T const& item)
{
    std::erase_if(streams, [](auto const& entry) { return entry.second.expired(); });
    for (auto const& [owner, weak] : streams) {
        if (owner != key)
            continue;
        if (auto stream = weak.lock())
            stream->push(item);
    }
}

template<typename T>
void close_streams(std::vector<std::pair<std::string, std::weak_ptr<Stream<T>>>>& streams, std::optional<std::string> const& key)
{
    std::erase_if(streams, [&](auto const& entry) {
        if (key && entry.first != *key)
            return false;
        if (auto stream = entry.second.lock())
            stream->close();
        return true;
    });
}

}

std::string describe(sdbus::Error const& error)
{
    if (error.getMessage().empty())
        return error.getName();
    return error.getMessage() + " (" + error.getName() + ")";
}

std::shared_ptr<Bus> Bus::start()
{
    auto bus = std::make_shared<Bus>();
    // The thread holds the bus until it ends, so a bus released on that thread is not destroyed under it.
    bus->m_thread = std::thread([bus] { bus->main(); });
    return bus;
}

Bus::Bus()
    : m_wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Bus::~Bus()
{
    if (m_thread.joinable())
        m_thread.detach();
    if (m_wake_fd >= 0)
        ::close(m_wake_fd);
}

void Bus::post(Job job)
{
    {
        std::lock_guard lock(m_jobs_mutex);
        if (!m_closed) {
            m_jobs.push_back(std::move(job));
            wake();
            return;
        }
    }
    Error const closed = Error::from_message(kConnectionClosedText);
    job(nullptr, &closed);
}

void Bus::stop()
{
    {
        std::lock_guard lock(m_jobs_mutex);
        m_stopping = true;
    }
    wake();
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void Bus::wake()
{
    std::uint64_t one = 1;
    auto written = ::write(m_wake_fd, &one, sizeof one);
    (void)written; // a full counter already wakes the thread
}

void Bus::main()
{
    open();
    while (true) {
        {
            std::lock_guard lock(m_jobs_mutex);
            if (m_stopping)
                break;
        }
        run_jobs();
        process();
        wait();
        settle_expired_reads();
    }
    drop_connection(Error::from_message(kConnectionClosedText));
    std::deque<Job> left;
    {
        std::lock_guard lock(m_jobs_mutex);
        m_closed = true;
        left.swap(m_jobs);
    }
    Error const closed = Error::from_message(kConnectionClosedText);
    for (auto& job : left)
        job(nullptr, &closed);
}

void Bus::open()
{
    try {
        m_connection = sdbus::createSystemBusConnection();
        // Subscribed before anything is read, so no change falls between a read and the signals.
        m_matches.push_back(m_connection->addMatch(kObjectManagerMatch, [this](sdbus::Message& message) { on_object_manager_signal(message); }));
        m_matches.push_back(m_connection->addMatch(kPropertiesMatch, [this](sdbus::Message& message) { on_properties_changed(message); }));
        m_matches.push_back(m_connection->addMatch(kNameOwnerMatch, [this](sdbus::Message& message) { on_name_owner_changed(message); }));
    } catch (sdbus::Error const& error) {
        m_matches.clear();
        m_connection.reset();
        m_failure = Error::from_message("cannot connect to the D-Bus system bus: " + describe(error));
    }
}

void Bus::run_jobs()
{
    std::deque<Job> jobs;
    {
        std::lock_guard lock(m_jobs_mutex);
        jobs.swap(m_jobs);
    }
    for (auto& job : jobs) {
        try {
            if (m_connection)
                job(this, nullptr);
            else
                job(nullptr, &*m_failure);
        } catch (std::exception const&) {
            // The job's promise, dropped with it, reports the failure.
        }
    }
}

void Bus::process()
{
    if (!m_connection)
        return;
    try {
        while (m_connection->processPendingRequest()) {
        }
    } catch (sdbus::Error const& error) {
        drop_connection(Error::from_message("the D-Bus system bus connection was lost: " + describe(error)));
    }
}

void Bus::wait()
{
    std::vector<pollfd> descriptors { pollfd { m_wake_fd, POLLIN, 0 } };
    int timeout = -1;
    if (m_connection) {
        try {
            auto data = m_connection->getEventLoopPollData();
            descriptors.push_back(pollfd { data.fd, data.events, 0 });
            timeout = data.getPollTimeout();
        } catch (sdbus::Error const& error) {
            drop_connection(Error::from_message("the D-Bus system bus connection was lost: " + describe(error)));
        }
    }
    if (auto undecided = undecided_timeout(); undecided >= 0 && (timeout < 0 || undecided < timeout))
        timeout = undecided;
    std::vector<std::string> sockets;
    for (auto const& [characteristic, acquired] : m_acquired) {
        descriptors.push_back(pollfd { acquired.fd, POLLIN, 0 });
        sockets.push_back(characteristic);
    }
    if (::poll(descriptors.data(), descriptors.size(), timeout) <= 0)
        return;
    if (descriptors[0].revents) {
        std::uint64_t count = 0;
        auto read = ::read(m_wake_fd, &count, sizeof count);
        (void)read;
    }
    auto const first_socket = descriptors.size() - sockets.size();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (auto events = descriptors[first_socket + i].revents)
            read_notification(sockets[i], events);
    }
}

void Bus::read_notification(std::string const& characteristic, short events)
{
    auto found = m_acquired.find(characteristic);
    if (found == m_acquired.end())
        return;
    std::array<std::uint8_t, kNotificationBuffer> buffer;
    auto size = ::recv(found->second.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (size < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        close_acquired(characteristic);
        return;
    }
    // On a sequenced-packet socket an empty read is either an empty notification or the end of the socket.
    if (size == 0 && (events & (POLLHUP | POLLERR))) {
        close_acquired(characteristic);
        return;
    }
    Notification notification { found->second.uuid, Bytes(buffer.begin(), buffer.begin() + size) };
    std::lock_guard lock(m_state_mutex);
    push_to(m_state.notification_streams, found->second.device, notification);
}

void Bus::begin_read(std::string const& characteristic)
{
    if (m_started.contains(characteristic))
        ++m_reads[characteristic].in_flight;
}

void Bus::end_read(std::string const& characteristic, std::optional<Bytes> const& value)
{
    auto found = m_reads.find(characteristic);
    if (found == m_reads.end() || found->second.in_flight == 0)
        return;
    auto& reads = found->second;
    --reads.in_flight;
    if (value) {
        auto const held = std::find(reads.held.rbegin(), reads.held.rend(), *value);
        if (reads.announced > 0)
            --reads.announced;
        else if (held != reads.held.rend() && !reads.undecided)
            reads.undecided = ReadEchoes::Undecided { *value, static_cast<std::size_t>(reads.held.rend() - held - 1),
                std::chrono::steady_clock::now() + kReadEchoWindow };
        else
            reads.expected.emplace_back(*value, std::chrono::steady_clock::now() + kReadEchoWindow);
    }
    if (reads.in_flight == 0)
        reads.announced = 0;
    std::lock_guard lock(m_state_mutex);
    release_decided(m_state, characteristic);
}

void Bus::value_changed(SharedState& state, std::string const& characteristic, Bytes const& value, bool repeated)
{
    auto started = m_started.find(characteristic);
    if (started == m_started.end())
        return;
    // A read returns the value the characteristic holds, mostly the one it notified last. So an announcement
    // before the reply repeats the cached value, while a piece that crossed the read and reached us after we asked
    // changes it; an announcement after the reply is the next change to the value read, even when other pieces
    // come first. A change that repeats nothing while a read is under way may also be the announcement of a value
    // the cache did not hold (the first read, a value the robot set without notifying): it is held back until the
    // read's reply tells.
    auto& reads = m_reads[characteristic];
    auto const now = std::chrono::steady_clock::now();
    settle_expired(state, characteristic, now);
    if (reads.undecided && value == reads.undecided->value) {
        // The announcement came after the reply: the held change of that value was a notification.
        reads.undecided.reset();
        release_decided(state, characteristic);
        return;
    }
    if (reads.in_flight > reads.announced) {
        if (repeated)
            ++reads.announced;
        else
            reads.held.push_back(value);
        release_decided(state, characteristic);
        return;
    }
    if (!reads.held.empty()) {
        reads.held.push_back(value);
        return;
    }
    std::erase_if(reads.expected, [now](auto const& entry) { return entry.second <= now; });
    auto echo = std::find_if(reads.expected.begin(), reads.expected.end(), [&](auto const& entry) { return entry.first == value; });
    if (echo != reads.expected.end()) {
        reads.expected.erase(echo);
        return;
    }
    deliver(state, characteristic, value);
}

void Bus::deliver(SharedState& state, std::string const& characteristic, Bytes value)
{
    auto started = m_started.find(characteristic);
    if (started == m_started.end())
        return;
    auto const uuid = state.tree.characteristics[characteristic].uuid;
    push_to(state.notification_streams, started->second, Notification { uuid, std::move(value) });
}

void Bus::release_decided(SharedState& state, std::string const& characteristic)
{
    auto found = m_reads.find(characteristic);
    if (found == m_reads.end())
        return;
    auto& reads = found->second;
    if (reads.in_flight > reads.announced || reads.undecided)
        return;
    for (auto& value : std::exchange(reads.held, {}))
        deliver(state, characteristic, std::move(value));
}

void Bus::settle_expired(SharedState& state, std::string const& characteristic, std::chrono::steady_clock::time_point now)
{
    auto found = m_reads.find(characteristic);
    if (found == m_reads.end() || !found->second.undecided || now < found->second.undecided->until)
        return;
    // No announcement after the reply: the held change of the value read was it.
    auto& reads = found->second;
    reads.held.erase(reads.held.begin() + static_cast<std::ptrdiff_t>(reads.undecided->held_at));
    reads.undecided.reset();
    release_decided(state, characteristic);
}

void Bus::settle_expired_reads()
{
    auto const now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_state_mutex);
    for (auto const& [characteristic, reads] : m_reads)
        settle_expired(m_state, characteristic, now);
}

int Bus::undecided_timeout() const
{
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (auto const& [characteristic, reads] : m_reads) {
        if (reads.undecided && (!earliest || reads.undecided->until < *earliest))
            earliest = reads.undecided->until;
    }
    if (!earliest)
        return -1;
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(*earliest - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void Bus::forget_reads(std::string const& characteristic) { m_reads.erase(characteristic); }

void Bus::close_acquired(std::string const& characteristic)
{
    auto found = m_acquired.find(characteristic);
    if (found == m_acquired.end())
        return;
    ::close(found->second.fd);
    m_acquired.erase(found);
}

void Bus::drop_connection(Error const& reason)
{
    m_failure = reason;
    for (auto& [device, waiters] : std::exchange(m_service_waiters, {})) {
        for (auto& waiter : waiters)
            waiter->settle(reason);
    }
    while (!m_acquired.empty())
        close_acquired(m_acquired.begin()->first);
    m_started.clear();
    m_reads.clear();
    {
        std::lock_guard lock(m_state_mutex);
        close_streams(m_state.event_streams, std::nullopt);
        close_streams(m_state.notification_streams, std::nullopt);
        m_state.discovered.clear();
        m_state.tree = ObjectTree {};
    }
    // Pending calls die with their proxies; their promises then report the closed connection.
    m_proxies.clear();
    m_matches.clear();
    m_connection.reset();
}

sdbus::IProxy& Bus::proxy_for(std::string const& path)
{
    auto& proxy = m_proxies[path];
    if (!proxy)
        proxy = sdbus::createProxy(*m_connection, kService, path);
    return *proxy;
}

void Bus::call(Target const& target, ArgumentWriter const& write, ReplyHandler done)
{
    try {
        auto& proxy = proxy_for(target.path);
        auto message = proxy.createMethodCall(target.interface, target.method);
        if (write)
            write(message);
        proxy.callMethod(message, [done](sdbus::MethodReply& reply, sdbus::Error const* error) {
            if (error)
                done(nullptr, error);
            else
                done(&reply, nullptr);
        }, target.timeout);
    } catch (sdbus::Error const& error) {
        done(nullptr, &error);
    }
}

void Bus::replace_objects(ObjectTree tree)
{
    std::lock_guard lock(m_state_mutex);
    m_state.tree = std::move(tree);
    for (auto const& [adapter, record] : m_state.tree.adapters) {
        if (m_state.seen.contains(adapter))
            continue;
        // A fresh session starts with the devices BlueZ currently hears.
        auto& seen = m_state.seen[adapter];
        for (auto const& [path, device] : m_state.tree.devices) {
            if (device.adapter == adapter && device.heard)
                seen.push_back(path);
        }
    }
}

void Bus::announce_heard(std::string const& adapter)
{
    std::lock_guard lock(m_state_mutex);
    std::vector<std::string> heard;
    for (auto const& [path, device] : m_state.tree.devices) {
        if (device.adapter == adapter && device.heard)
            heard.push_back(path);
    }
    for (auto const& path : heard)
        emit(m_state, path, CentralEvent::Kind::Discovered);
}

void Bus::wait_for_services(std::string const& device, std::shared_ptr<Promise<void>> promise)
{
    std::optional<char const*> refusal;
    bool resolved = false;
    {
        std::lock_guard lock(m_state_mutex);
        auto found = m_state.tree.devices.find(device);
        if (found == m_state.tree.devices.end())
            refusal = "peripheral is no longer known to BlueZ";
        else if (!found->second.connected)
            refusal = "peripheral is not connected";
        else
            resolved = found->second.services_resolved;
    }
    if (refusal)
        promise->settle(Error::from_message(*refusal));
    else if (resolved)
        promise->settle({});
    else
        m_service_waiters[device].push_back(std::move(promise));
}

bool Bus::is_subscribed(std::string const& characteristic) const
{
    return m_acquired.contains(characteristic) || m_started.contains(characteristic);
}

void Bus::add_acquired(std::string const& characteristic, int fd)
{
    Acquired acquired { fd, {}, {} };
    {
        std::lock_guard lock(m_state_mutex);
        acquired.device = m_state.tree.device_of(characteristic).value_or(std::string {});
        if (auto found = m_state.tree.characteristics.find(characteristic); found != m_state.tree.characteristics.end())
            acquired.uuid = found->second.uuid;
    }
    close_acquired(characteristic);
    m_acquired.emplace(characteristic, std::move(acquired));
}

void Bus::add_started(std::string const& characteristic)
{
    std::lock_guard lock(m_state_mutex);
    m_started[characteristic] = m_state.tree.device_of(characteristic).value_or(std::string {});
}

Bus::Subscription Bus::forget_subscription(std::string const& characteristic)
{
    if (m_acquired.contains(characteristic)) {
        close_acquired(characteristic);
        return Subscription::Acquired;
    }
    if (m_started.erase(characteristic)) {
        forget_reads(characteristic);
        return Subscription::Started;
    }
    return Subscription::None;
}

void Bus::emit(SharedState& state, std::string const& device, CentralEvent::Kind kind)
{
    auto found = state.tree.devices.find(device);
    if (found == state.tree.devices.end() || !found->second.address)
        return;
    auto const& adapter = found->second.adapter;
    auto& seen = state.seen[adapter];
    if (std::find(seen.begin(), seen.end(), device) == seen.end())
        seen.push_back(device);
    CentralEvent event { kind, peripheral_id_for_address(*found->second.address), std::nullopt };
    push_to(state.event_streams, adapter, event);
}

void Bus::device_disconnected(SharedState& state, std::string const& device, std::string const& reason)
{
    close_streams(state.notification_streams, device);
    state.discovered.erase(device);
    if (auto waiters = m_service_waiters.extract(device)) {
        for (auto& waiter : waiters.mapped())
            waiter->settle(Error::from_message(reason));
    }
    std::vector<std::string> sockets;
    for (auto const& [characteristic, acquired] : m_acquired) {
        if (acquired.device == device)
            sockets.push_back(characteristic);
    }
    for (auto const& characteristic : sockets)
        close_acquired(characteristic);
    std::erase_if(m_started, [&](auto const& entry) {
        if (entry.second != device)
            return false;
        forget_reads(entry.first);
        return true;
    });
}

void Bus::on_object_manager_signal(sdbus::Message& message)
{
    try {
        auto const member = message.getMemberName();
        sdbus::ObjectPath path;
        message >> path;
        std::lock_guard lock(m_state_mutex);
        if (member == "InterfacesAdded") {
            std::map<std::string, Properties> interfaces;
            message >> interfaces;
            for (auto const& [interface, properties] : interfaces) {
                auto change = m_state.tree.apply(path, interface, properties);
                if (interface == kDeviceInterface && change.created)
                    emit(m_state, path, CentralEvent::Kind::Discovered);
            }
        } else if (member == "InterfacesRemoved") {
            std::vector<std::string> interfaces;
            message >> interfaces;
            for (auto const& interface : interfaces) {
                if (interface == kDeviceInterface) {
                    device_disconnected(m_state, path, "peripheral was removed");
                    for (auto& [adapter, seen] : m_state.seen)
                        std::erase(seen, path);
                }
                m_state.tree.remove(path, interface);
            }
        }
    } catch (sdbus::Error const&) {
        // A malformed signal changes nothing.
    }
}

void Bus::on_properties_changed(sdbus::Message& message)
{
    try {
        std::string interface;
        Properties changed;
        std::vector<std::string> invalidated;
        message >> interface >> changed >> invalidated;
        std::string const path = message.getPath();
        std::lock_guard lock(m_state_mutex);
        // Objects appear through InterfacesAdded or GetManagedObjects; a change of an unknown one is stale.
        if (!m_state.tree.knows(path, interface))
            return;
        auto change = m_state.tree.apply(path, interface, changed, invalidated);
        if (interface == kAdapterInterface && changed.contains("Powered")) {
            auto const state = !change.powered ? AdapterState::Unknown : *change.powered ? AdapterState::PoweredOn : AdapterState::PoweredOff;
            CentralEvent event { CentralEvent::Kind::StateUpdate, std::nullopt, state };
            push_to(m_state.event_streams, path, event);
        }
        if (interface == kDeviceInterface) {
            for (auto kind : change.events)
                emit(m_state, path, kind);
            if (change.connected == false)
                device_disconnected(m_state, path, "peripheral disconnected");
            if (change.services_resolved == true) {
                if (auto waiters = m_service_waiters.extract(path)) {
                    for (auto& waiter : waiters.mapped())
                        waiter->settle({});
                }
            }
        }
        // Only a characteristic started for notifications counts a change of Value as one, and not the change
        // that announces our own read. Acquired characteristics deliver theirs on their socket instead.
        if (interface == kGattCharacteristicInterface && change.value && m_started.contains(path))
            value_changed(m_state, path, *change.value, change.value_repeated);
    } catch (sdbus::Error const&) {
        // A malformed signal changes nothing.
    }
}

void Bus::on_name_owner_changed(sdbus::Message& message)
{
    try {
        std::string name, old_owner, new_owner;
        message >> name >> old_owner >> new_owner;
        if (name != kService || !new_owner.empty())
            return;
        // BlueZ is gone, and with it every connection and object it held.
        std::lock_guard lock(m_state_mutex);
        std::vector<std::string> devices;
        for (auto const& [path, device] : m_state.tree.devices)
            devices.push_back(path);
        for (auto const& device : devices)
            device_disconnected(m_state, device, "BlueZ stopped");
        m_state.tree = ObjectTree {};
        m_state.seen.clear();
    } catch (sdbus::Error const&) {
    }
}

}
