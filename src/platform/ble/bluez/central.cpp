#include "platform/ble/bluez/bluez_central.h"

#include "platform/ble/bluez/bus.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>

namespace kestrin::platform::ble::bluez {

namespace {

// Turns a call's reply (or its D-Bus error) into the result, on the D-Bus thread.
template<typename T>
using Finish = std::function<ErrorOr<T>(sdbus::MethodReply*, sdbus::Error const*)>;

template<typename T>
Task<ErrorOr<T>> call(Session& session, Target target, ArgumentWriter write, Finish<T> finish)
{
    auto start = [target = std::move(target), write = std::move(write), finish = std::move(finish)](Bus& bus, std::shared_ptr<Promise<T>> promise) {
        bus.call(target, write, [promise, finish](sdbus::MethodReply* reply, sdbus::Error const* error) {
            try {
                promise->settle(finish(reply, error));
            } catch (sdbus::Error const& failure) {
                promise->settle(Error::from_message(describe(failure)));
            }
        });
    };
    return session.run<T>(std::move(start));
}

ErrorOr<void> expect_success(sdbus::MethodReply*, sdbus::Error const* error)
{
    if (error)
        return Error::from_message(describe(*error));
    return {};
}

// A property's value through org.freedesktop.DBus.Properties.Get.
template<typename T>
Task<ErrorOr<T>> get_property(Session& session, std::string path, std::string interface, std::string name)
{
    Target target { std::move(path), kPropertiesInterface, "Get" };
    ArgumentWriter write = [interface = std::move(interface), name](sdbus::MethodCall& message) { message << interface << name; };
    Finish<T> finish = [name](sdbus::MethodReply* reply, sdbus::Error const* error) -> ErrorOr<T> {
        if (error)
            return Error::from_message(describe(*error));
        sdbus::Variant value;
        *reply >> value;
        if (!value.containsValueOfType<T>())
            return Error::from_message(fmt::format("BlueZ reported {} with the type \"{}\"", name, value.peekValueType()));
        return value.get<T>();
    };
    return call<T>(session, std::move(target), std::move(write), std::move(finish));
}

void write_no_options(sdbus::MethodCall& message) { message << std::map<std::string, sdbus::Variant> {}; }

bool is_timeout(sdbus::Error const& error)
{
    return error.getName() == "org.freedesktop.DBus.Error.NoReply" || error.getName() == "org.freedesktop.DBus.Error.Timeout";
}

void start_notify(Bus& bus, std::string const& path, std::shared_ptr<Promise<void>> promise)
{
    Target target { path, kGattCharacteristicInterface, "StartNotify" };
    bus.call(target, {}, [&bus, path, promise](sdbus::MethodReply*, sdbus::Error const* error) {
        if (error) {
            promise->settle(Error::from_message(describe(*error)));
            return;
        }
        bus.add_started(path);
        promise->settle({});
    });
}

// Prefers AcquireNotify: its socket carries every notification once, while the Value property that StartNotify
// reports also changes after reads and may fold equal consecutive values. Characteristics that only indicate,
// or whose notifications someone else already started, fall back to StartNotify.
void subscribe_on_bus(Bus& bus, std::string const& path, bool can_acquire, std::shared_ptr<Promise<void>> promise)
{
    if (bus.is_subscribed(path)) {
        promise->settle({});
        return;
    }
    if (!can_acquire) {
        start_notify(bus, path, std::move(promise));
        return;
    }
    Target target { path, kGattCharacteristicInterface, "AcquireNotify" };
    bus.call(target, write_no_options, [&bus, path, promise](sdbus::MethodReply* reply, sdbus::Error const* error) {
        if (error) {
            start_notify(bus, path, promise);
            return;
        }
        try {
            sdbus::UnixFd socket;
            std::uint16_t mtu = 0;
            *reply >> socket >> mtu;
            int owned = ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 3);
            if (owned < 0) {
                promise->settle(Error::from_message(fmt::format("cannot keep the notification socket: {}", std::strerror(errno))));
                return;
            }
            bus.add_acquired(path, owned);
            promise->settle({});
        } catch (sdbus::Error const& failure) {
            promise->settle(Error::from_message(describe(failure)));
        }
    });
}

struct CharacteristicTarget {
    std::string path;
    std::uint8_t properties { 0 };
};

class BluezPeripheral final : public BlePeripheral {
public:
    BluezPeripheral(std::shared_ptr<Session> session, std::string path, Address address)
        : m_session(std::move(session))
        , m_path(std::move(path))
        , m_address(address)
    {
    }

    PeripheralId id() const override { return peripheral_id_for_address(m_address); }
    Address address() const override { return m_address; }

    Task<ErrorOr<std::optional<PeripheralProperties>>> properties() override
    {
        co_return m_session->bus().with_state([&](SharedState& state) -> std::optional<PeripheralProperties> {
            auto found = state.tree.devices.find(m_path);
            if (found == state.tree.devices.end())
                return std::nullopt;
            return found->second.properties();
        });
    }

    Task<ErrorOr<bool>> is_connected() override
    {
        co_return co_await get_property<bool>(*m_session, m_path, kDeviceInterface, "Connected");
    }

    Task<ErrorOr<void>> connect(Duration timeout) override
    {
        Target target { m_path, kDeviceInterface, "Connect", timeout };
        Finish<void> finish = [timeout](sdbus::MethodReply*, sdbus::Error const* error) -> ErrorOr<void> {
            if (!error || error->getName() == "org.bluez.Error.AlreadyConnected")
                return {};
            if (is_timeout(*error))
                return Error::with_code("timeout", fmt::format("connection timed out after {} ms", timeout.count()));
            return Error::from_message(describe(*error));
        };
        auto outcome = co_await call<void>(*m_session, std::move(target), {}, std::move(finish));
        if (!outcome && outcome.error().code == "timeout") {
            // BlueZ goes on trying to connect until asked to stop.
            m_session->bus().post([path = m_path](Bus* bus, Error const*) {
                if (bus)
                    bus->call(Target { path, kDeviceInterface, "Disconnect" }, {}, [](sdbus::MethodReply*, sdbus::Error const*) {});
            });
        }
        co_return outcome;
    }

    Task<ErrorOr<void>> discover_services(Duration timeout) override
    {
        using namespace asio::experimental::awaitable_operators;
        auto wait = [path = m_path](Bus& bus, std::shared_ptr<Promise<void>> promise) { bus.wait_for_services(path, std::move(promise)); };
        shared::async::Timer timer(co_await asio::this_coro::executor);
        timer.expires_after(timeout);
        auto outcome = co_await (m_session->run<void>(std::move(wait)) || timer.async_wait(shared::async::use_tuple));
        if (outcome.index() == 1)
            co_return Error::from_message(fmt::format("service discovery timed out after {} ms", timeout.count()));
        CO_TRY(std::get<0>(outcome));
        m_session->bus().with_state([&](SharedState& state) { state.discovered[m_path] = state.tree.characteristics_of(m_path); });
        co_return ErrorOr<void> {};
    }

    std::vector<Characteristic> characteristics() const override
    {
        return m_session->bus().with_state([&](SharedState& state) {
            auto found = state.discovered.find(m_path);
            return found == state.discovered.end() ? std::vector<Characteristic> {} : found->second;
        });
    }

    Task<ErrorOr<void>> disconnect() override
    {
        Target target { m_path, kDeviceInterface, "Disconnect" };
        co_return co_await call<void>(*m_session, std::move(target), {}, expect_success);
    }

    Task<ErrorOr<void>> subscribe(Characteristic characteristic) override
    {
        CO_TRY_ASSIGN(auto target, find(characteristic));
        auto start = [path = target.path, can_acquire = (target.properties & property::notify) != 0](Bus& bus, std::shared_ptr<Promise<void>> promise) {
            subscribe_on_bus(bus, path, can_acquire, std::move(promise));
        };
        co_return co_await m_session->run<void>(std::move(start));
    }

    Task<ErrorOr<void>> unsubscribe(Characteristic characteristic) override
    {
        CO_TRY_ASSIGN(auto target, find(characteristic));
        auto start = [path = target.path](Bus& bus, std::shared_ptr<Promise<void>> promise) {
            // Closing an acquired socket is what ends its notifications.
            if (bus.forget_subscription(path) != Bus::Subscription::Started) {
                promise->settle({});
                return;
            }
            bus.call(Target { path, kGattCharacteristicInterface, "StopNotify" }, {}, [promise](sdbus::MethodReply* reply, sdbus::Error const* error) {
                promise->settle(expect_success(reply, error));
            });
        };
        co_return co_await m_session->run<void>(std::move(start));
    }

    Task<ErrorOr<std::shared_ptr<Stream<Notification>>>> notifications() override
    {
        auto stream = std::make_shared<Stream<Notification>>(co_await asio::this_coro::executor);
        auto connected = m_session->bus().with_state([&](SharedState& state) {
            auto found = state.tree.devices.find(m_path);
            if (found == state.tree.devices.end() || !found->second.connected)
                return false;
            state.notification_streams.emplace_back(m_path, stream);
            return true;
        });
        if (!connected)
            co_return Error::from_message("peripheral is not connected");
        co_return stream;
    }

    Task<ErrorOr<Bytes>> read(Characteristic characteristic) override
    {
        CO_TRY_ASSIGN(auto target, find(characteristic));
        auto start = [path = target.path](Bus& bus, std::shared_ptr<Promise<Bytes>> promise) {
            // The bus is told of the read, so that BlueZ's announcement of the value read stays out of the
            // notifications.
            bus.begin_read(path);
            Target read_value { path, kGattCharacteristicInterface, "ReadValue" };
            bus.call(read_value, write_no_options, [&bus, path, promise](sdbus::MethodReply* reply, sdbus::Error const* error) {
                ErrorOr<Bytes> value = Error::from_message("");
                try {
                    if (error) {
                        value = Error::from_message(describe(*error));
                    } else {
                        Bytes bytes;
                        *reply >> bytes;
                        value = std::move(bytes);
                    }
                } catch (sdbus::Error const& failure) {
                    value = Error::from_message(describe(failure));
                }
                bus.end_read(path, value ? std::optional<Bytes>(*value) : std::nullopt);
                promise->settle(std::move(value));
            });
        };
        co_return co_await m_session->run<Bytes>(std::move(start));
    }

    // The value may hold a secret (a Wi-Fi password): it goes to BlueZ and nowhere else.
    Task<ErrorOr<void>> write(Characteristic characteristic, Bytes value, WriteType type) override
    {
        CO_TRY_ASSIGN(auto target, find(characteristic));
        Target write_value { target.path, kGattCharacteristicInterface, "WriteValue" };
        ArgumentWriter arguments = [value = std::move(value), type](sdbus::MethodCall& message) {
            std::map<std::string, sdbus::Variant> options { { "type", sdbus::Variant(std::string(type == WriteType::WithResponse ? "request" : "command")) } };
            message << value << options;
        };
        co_return co_await call<void>(*m_session, std::move(write_value), std::move(arguments), expect_success);
    }

private:
    ErrorOr<CharacteristicTarget> find(Characteristic const& characteristic) const
    {
        auto found = m_session->bus().with_state([&](SharedState& state) -> std::optional<CharacteristicTarget> {
            auto path = state.tree.characteristic_path(m_path, characteristic);
            if (!path)
                return std::nullopt;
            return CharacteristicTarget { *path, state.tree.characteristics[*path].properties };
        });
        if (!found)
            return Error::from_message(fmt::format("characteristic {} not found", characteristic.uuid.text()));
        return *found;
    }

    std::shared_ptr<Session> m_session;
    std::string m_path;
    Address m_address;
};

std::shared_ptr<BlePeripheral> peripheral_for(std::shared_ptr<Session> session, SharedState const& state, std::string const& path)
{
    auto found = state.tree.devices.find(path);
    if (found == state.tree.devices.end() || !found->second.address)
        return nullptr;
    return std::make_shared<BluezPeripheral>(std::move(session), path, *found->second.address);
}

class BluezAdapter final : public BleAdapter {
public:
    BluezAdapter(std::shared_ptr<Session> session, std::string path)
        : m_session(std::move(session))
        , m_path(std::move(path))
    {
    }

    Task<ErrorOr<AdapterState>> state() override
    {
        CO_TRY_ASSIGN(auto powered, co_await get_property<bool>(*m_session, m_path, kAdapterInterface, "Powered"));
        co_return powered ? AdapterState::PoweredOn : AdapterState::PoweredOff;
    }

    Task<ErrorOr<std::shared_ptr<Stream<CentralEvent>>>> events() override
    {
        auto stream = std::make_shared<Stream<CentralEvent>>(co_await asio::this_coro::executor);
        m_session->bus().with_state([&](SharedState& state) { state.event_streams.emplace_back(m_path, stream); });
        co_return stream;
    }

    Task<ErrorOr<void>> start_scan() override
    {
        // Low energy only; an adapter that refuses the filter still scans, and reports its own trouble below.
        Target filter { m_path, kAdapterInterface, "SetDiscoveryFilter" };
        ArgumentWriter transport = [](sdbus::MethodCall& message) {
            message << std::map<std::string, sdbus::Variant> { { "Transport", sdbus::Variant(std::string("le")) } };
        };
        auto filtered = co_await call<void>(*m_session, std::move(filter), std::move(transport), expect_success);
        (void)filtered;
        Target start { m_path, kAdapterInterface, "StartDiscovery" };
        Finish<void> finish = [](sdbus::MethodReply*, sdbus::Error const* error) -> ErrorOr<void> {
            // BlueZ keeps one discovery per client; a second start finds it running.
            if (!error || error->getName() == "org.bluez.Error.InProgress")
                return {};
            return Error::from_message(describe(*error));
        };
        CO_TRY(co_await call<void>(*m_session, std::move(start), {}, std::move(finish)));
        m_session->bus().announce_heard(m_path);
        co_return ErrorOr<void> {};
    }

    Task<ErrorOr<void>> stop_scan() override
    {
        Target stop { m_path, kAdapterInterface, "StopDiscovery" };
        Finish<void> finish = [](sdbus::MethodReply*, sdbus::Error const* error) -> ErrorOr<void> {
            // Stopping what this client never started leaves nothing running, which is what was asked.
            if (!error || error->getMessage() == "No discovery started")
                return {};
            return Error::from_message(describe(*error));
        };
        co_return co_await call<void>(*m_session, std::move(stop), {}, std::move(finish));
    }

    // BlueZ keeps devices across scans (paired ones even when far away), and removing them would drop their
    // pairing; the session forgets them instead, and the scan refills the list with what it hears.
    Task<ErrorOr<void>> clear_peripherals() override
    {
        m_session->bus().with_state([&](SharedState& state) { state.seen[m_path].clear(); });
        co_return ErrorOr<void> {};
    }

    Task<ErrorOr<std::vector<std::shared_ptr<BlePeripheral>>>> peripherals() override
    {
        co_return m_session->bus().with_state([&](SharedState& state) {
            std::vector<std::shared_ptr<BlePeripheral>> listed;
            for (auto const& path : state.seen[m_path]) {
                if (auto peripheral = peripheral_for(m_session, state, path))
                    listed.push_back(std::move(peripheral));
            }
            return listed;
        });
    }

    Task<ErrorOr<std::shared_ptr<BlePeripheral>>> peripheral(PeripheralId id) override
    {
        auto found = m_session->bus().with_state([&](SharedState& state) -> std::shared_ptr<BlePeripheral> {
            auto path = state.tree.device_with_id(m_path, id);
            return path ? peripheral_for(m_session, state, *path) : nullptr;
        });
        if (!found)
            co_return Error::from_message(fmt::format("peripheral {} not found", id.text()));
        co_return found;
    }

private:
    std::shared_ptr<Session> m_session;
    std::string m_path;
};

class BluezManager final : public BleManager {
public:
    explicit BluezManager(std::shared_ptr<Session> session)
        : m_session(std::move(session))
    {
    }

    Task<ErrorOr<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override
    {
        auto load = [](Bus& bus, std::shared_ptr<Promise<std::vector<std::string>>> promise) {
            Target target { "/", kObjectManagerInterface, "GetManagedObjects" };
            bus.call(target, {}, [&bus, promise](sdbus::MethodReply* reply, sdbus::Error const* error) {
                if (error) {
                    promise->settle(Error::from_message("cannot reach BlueZ: " + describe(*error)));
                    return;
                }
                try {
                    ManagedObjects objects;
                    *reply >> objects;
                    auto tree = ObjectTree::from(objects);
                    std::vector<std::string> paths;
                    for (auto const& [path, adapter] : tree.adapters)
                        paths.push_back(path);
                    bus.replace_objects(std::move(tree));
                    promise->settle(std::move(paths));
                } catch (sdbus::Error const& failure) {
                    promise->settle(Error::from_message("cannot read BlueZ's objects: " + describe(failure)));
                }
            });
        };
        CO_TRY_ASSIGN(auto paths, co_await m_session->run<std::vector<std::string>>(std::move(load)));
        std::vector<std::shared_ptr<BleAdapter>> adapters;
        for (auto& path : paths)
            adapters.push_back(std::make_shared<BluezAdapter>(m_session, std::move(path)));
        co_return adapters;
    }

private:
    std::shared_ptr<Session> m_session;
};

class BluezCentral final : public BleCentral {
public:
    // Linux grants Bluetooth through BlueZ's D-Bus policy, which every call meets or fails with its own text.
    ErrorOr<void> privacy_context() const override { return {}; }

    Task<std::shared_ptr<BleManager>> create_manager() override
    {
        co_return std::make_shared<BluezManager>(std::make_shared<Session>());
    }
};

}

std::shared_ptr<BleCentral> make_central() { return std::make_shared<BluezCentral>(); }

}
