#include "platform/ble/simulator.h"

#include "shared/file.h"
#include "shared/json.h"
#include "shared/text.h"

#include <fmt/format.h>
#include <charconv>
#include <set>

namespace kestrin::platform::ble {

namespace {

using shared::json::Json;
using namespace std::chrono_literals;

struct Behaviour {
    Duration delay { 0 };
    std::optional<std::string> failure;
    bool hang { false };
};
using Behaviours = std::map<std::string, Behaviour, std::less<>>;

struct RobotStep {
    enum class Kind { Send, SendText, SendBytes, Disconnect };
    Kind kind { Kind::Send };
    Duration after { 0 };
    Json message;
    Bytes bytes;
    bool to_notify { true };
    bool to_value { false };
    std::optional<Uuid> characteristic;
};

struct RobotScript {
    Uuid characteristic = Uuid::from_u16(0xff01);
    std::size_t chunk_size { 0 };
    bool echo { false };
    Bytes initial_value;
    std::map<std::string, std::vector<RobotStep>, std::less<>> on;
};

struct PeripheralPlan {
    Address address;
    PeripheralProperties properties;
    bool has_properties { true };
    Duration appear_after { 0 };
    std::vector<CentralEvent::Kind> events { CentralEvent::Kind::Discovered };
    bool listed { true };
    bool connected { false };
    Behaviours behaviour;
    std::vector<Characteristic> gatt;
    std::optional<RobotScript> robot;
};

struct AdapterPlan {
    AdapterState state { AdapterState::PoweredOn };
    Behaviours behaviour;
    bool events_end { false };
    std::vector<PeripheralPlan> peripherals;
};

struct Scenario {
    Behaviours behaviour;
    std::vector<AdapterPlan> adapters;
};

// ---- scenario reading ----

struct ScenarioError {
    std::string message;
};

[[noreturn]] void refuse(std::string const& where, std::string const& problem)
{
    throw ScenarioError { where + ": " + problem };
}

void allow_keys(Json const& object, std::string const& where, std::initializer_list<std::string_view> keys)
{
    if (!object.is_object())
        refuse(where, "expected an object");
    for (auto const& [key, value] : object.items()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            refuse(where, fmt::format("unknown key \"{}\"", key));
    }
}

std::string read_string(Json const& value, std::string const& where)
{
    if (!value.is_string())
        refuse(where, "expected a string");
    return value.get<std::string>();
}

std::int64_t read_integer(Json const& value, std::string const& where)
{
    if (!value.is_number_integer())
        refuse(where, "expected an integer");
    return value.get<std::int64_t>();
}

Duration read_millis(Json const& value, std::string const& where)
{
    auto millis = read_integer(value, where);
    if (millis < 0)
        refuse(where, "expected a non-negative number of milliseconds");
    return Duration(millis);
}

bool read_bool(Json const& value, std::string const& where)
{
    if (!value.is_boolean())
        refuse(where, "expected true or false");
    return value.get<bool>();
}

Uuid read_uuid(Json const& value, std::string const& where)
{
    auto text = read_string(value, where);
    if (text.size() == 4) {
        unsigned short_uuid = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + 4, short_uuid, 16);
        if (error == std::errc {} && end == text.data() + 4)
            return Uuid::from_u16(static_cast<std::uint16_t>(short_uuid));
    }
    auto uuid = Uuid::parse(text);
    if (!uuid)
        refuse(where, fmt::format("\"{}\" is not a UUID", text));
    return *uuid;
}

Bytes read_hex(Json const& value, std::string const& where)
{
    auto text = read_string(value, where);
    std::erase(text, ' ');
    Bytes bytes;
    if (text.size() % 2 != 0)
        refuse(where, "expected pairs of hexadecimal digits");
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned byte = 0;
        auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (error != std::errc {} || end != text.data() + i + 2)
            refuse(where, "expected hexadecimal digits");
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return bytes;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

constexpr std::string_view kCentralOperations[] = { "create_manager", "adapters" };
constexpr std::string_view kAdapterOperations[] = { "state", "events", "start_scan", "stop_scan", "clear_peripherals", "peripherals" };
constexpr std::string_view kPeripheralOperations[] = { "lookup", "properties", "is_connected", "connect", "discover_services",
    "disconnect", "subscribe", "unsubscribe", "notifications", "read", "write" };

template<std::size_t N>
Behaviours read_behaviours(Json const& value, std::string const& where, std::string_view const (&operations)[N])
{
    if (!value.is_object())
        refuse(where, "expected an object");
    Behaviours behaviours;
    for (auto const& [operation, plan] : value.items()) {
        auto const here = where + "." + operation;
        if (std::find(std::begin(operations), std::end(operations), operation) == std::end(operations))
            refuse(where, fmt::format("unknown operation \"{}\"", operation));
        allow_keys(plan, here, { "delay_ms", "fail", "hang" });
        Behaviour behaviour;
        if (plan.contains("delay_ms"))
            behaviour.delay = read_millis(plan["delay_ms"], here + ".delay_ms");
        if (plan.contains("fail"))
            behaviour.failure = read_string(plan["fail"], here + ".fail");
        if (plan.contains("hang"))
            behaviour.hang = read_bool(plan["hang"], here + ".hang");
        behaviours.emplace(operation, std::move(behaviour));
    }
    return behaviours;
}

std::uint8_t read_property_flags(Json const& value, std::string const& where)
{
    if (!value.is_array())
        refuse(where, "expected a list of property names");
    std::uint8_t bits = 0;
    for (auto const& name : value) {
        auto text = read_string(name, where);
        auto bit = property::from_name(text);
        if (!bit)
            refuse(where, fmt::format("unknown property \"{}\"", text));
        bits |= *bit;
    }
    return bits;
}

std::vector<Characteristic> read_gatt(Json const& value, std::string const& where)
{
    if (!value.is_array())
        refuse(where, "expected a list of services");
    std::vector<Characteristic> characteristics;
    for (std::size_t s = 0; s < value.size(); ++s) {
        auto const service_where = fmt::format("{}[{}]", where, s);
        auto const& service = value[s];
        allow_keys(service, service_where, { "uuid", "characteristics" });
        auto service_uuid = service.contains("uuid") ? read_uuid(service["uuid"], service_where + ".uuid") : Uuid {};
        if (!service.contains("characteristics") || !service["characteristics"].is_array())
            refuse(service_where, "expected a list of characteristics");
        for (std::size_t c = 0; c < service["characteristics"].size(); ++c) {
            auto const here = fmt::format("{}.characteristics[{}]", service_where, c);
            auto const& plan = service["characteristics"][c];
            allow_keys(plan, here, { "uuid", "properties", "descriptors" });
            if (!plan.contains("uuid"))
                refuse(here, "missing uuid");
            Characteristic characteristic { read_uuid(plan["uuid"], here + ".uuid"), service_uuid, 0, {} };
            if (plan.contains("properties"))
                characteristic.properties = read_property_flags(plan["properties"], here + ".properties");
            if (plan.contains("descriptors")) {
                if (!plan["descriptors"].is_array())
                    refuse(here + ".descriptors", "expected a list of UUIDs");
                for (auto const& descriptor : plan["descriptors"])
                    characteristic.descriptors.push_back(read_uuid(descriptor, here + ".descriptors"));
            }
            characteristics.push_back(std::move(characteristic));
        }
    }
    return characteristics;
}

RobotStep read_step(Json const& value, std::string const& where)
{
    allow_keys(value, where, { "after_ms", "send", "send_text", "send_hex", "disconnect", "to", "characteristic" });
    RobotStep step;
    if (value.contains("after_ms"))
        step.after = read_millis(value["after_ms"], where + ".after_ms");
    int kinds = 0;
    if (value.contains("send")) {
        step.kind = RobotStep::Kind::Send;
        step.message = value["send"];
        ++kinds;
    }
    if (value.contains("send_text")) {
        step.kind = RobotStep::Kind::SendText;
        step.bytes = bytes_of(read_string(value["send_text"], where + ".send_text"));
        ++kinds;
    }
    if (value.contains("send_hex")) {
        step.kind = RobotStep::Kind::SendBytes;
        step.bytes = read_hex(value["send_hex"], where + ".send_hex");
        ++kinds;
    }
    if (value.contains("disconnect")) {
        if (!read_bool(value["disconnect"], where + ".disconnect"))
            refuse(where + ".disconnect", "only true is meaningful");
        step.kind = RobotStep::Kind::Disconnect;
        ++kinds;
    }
    if (kinds != 1)
        refuse(where, "expected exactly one of send, send_text, send_hex, disconnect");
    if (value.contains("to")) {
        auto to = read_string(value["to"], where + ".to");
        if (to == "notify")
            step.to_notify = true, step.to_value = false;
        else if (to == "value")
            step.to_notify = false, step.to_value = true;
        else if (to == "both")
            step.to_notify = true, step.to_value = true;
        else
            refuse(where + ".to", "expected notify, value or both");
    }
    if (value.contains("characteristic"))
        step.characteristic = read_uuid(value["characteristic"], where + ".characteristic");
    return step;
}

RobotScript read_robot(Json const& value, std::string const& where)
{
    allow_keys(value, where, { "characteristic", "chunk_size", "echo", "initial_value", "on" });
    RobotScript robot;
    if (value.contains("characteristic"))
        robot.characteristic = read_uuid(value["characteristic"], where + ".characteristic");
    if (value.contains("chunk_size")) {
        auto size = read_integer(value["chunk_size"], where + ".chunk_size");
        if (size < 0)
            refuse(where + ".chunk_size", "expected a non-negative size");
        robot.chunk_size = static_cast<std::size_t>(size);
    }
    if (value.contains("echo"))
        robot.echo = read_bool(value["echo"], where + ".echo");
    if (value.contains("initial_value"))
        robot.initial_value = bytes_of(read_string(value["initial_value"], where + ".initial_value"));
    if (value.contains("on")) {
        if (!value["on"].is_object())
            refuse(where + ".on", "expected an object of request types");
        for (auto const& [type, steps] : value["on"].items()) {
            auto const here = where + ".on." + type;
            if (!steps.is_array())
                refuse(here, "expected a list of steps");
            auto& list = robot.on[type];
            for (std::size_t i = 0; i < steps.size(); ++i)
                list.push_back(read_step(steps[i], fmt::format("{}[{}]", here, i)));
        }
    }
    return robot;
}

std::optional<CentralEvent::Kind> event_kind_named(std::string_view name)
{
    using Kind = CentralEvent::Kind;
    static std::map<std::string_view, Kind> const kinds {
        { "Discovered", Kind::Discovered },
        { "Updated", Kind::Updated },
        { "Connected", Kind::Connected },
        { "Disconnected", Kind::Disconnected },
        { "ServicesModified", Kind::ServicesModified },
        { "ManufacturerData", Kind::ManufacturerData },
        { "ServiceData", Kind::ServiceData },
        { "Services", Kind::Services },
        { "Rssi", Kind::Rssi },
    };
    auto found = kinds.find(name);
    if (found == kinds.end())
        return std::nullopt;
    return found->second;
}

PeripheralPlan read_peripheral(Json const& value, std::string const& where)
{
    allow_keys(value, where,
        { "address", "name", "local_name", "rssi", "services", "service_data", "manufacturer_data", "properties",
            "appear_after_ms", "events", "listed", "connected", "behaviour", "gatt", "robot" });
    PeripheralPlan plan;
    if (!value.contains("address"))
        refuse(where, "missing address");
    auto address_text = read_string(value["address"], where + ".address");
    auto address = Address::parse(address_text);
    if (!address)
        refuse(where + ".address", fmt::format("\"{}\" is not a device address", address_text));
    plan.address = *address;
    auto& properties = plan.properties;
    if (value.contains("name"))
        properties.device_name = read_string(value["name"], where + ".name");
    if (value.contains("local_name"))
        properties.local_name = read_string(value["local_name"], where + ".local_name");
    if (value.contains("rssi")) {
        auto rssi = read_integer(value["rssi"], where + ".rssi");
        if (rssi < INT16_MIN || rssi > INT16_MAX)
            refuse(where + ".rssi", "out of range");
        properties.rssi = static_cast<std::int16_t>(rssi);
    }
    if (value.contains("services")) {
        if (!value["services"].is_array())
            refuse(where + ".services", "expected a list of UUIDs");
        for (auto const& service : value["services"])
            properties.services.push_back(read_uuid(service, where + ".services"));
    }
    if (value.contains("service_data")) {
        if (!value["service_data"].is_object())
            refuse(where + ".service_data", "expected an object");
        for (auto const& [uuid, data] : value["service_data"].items())
            properties.service_data[read_uuid(uuid, where + ".service_data")] = read_hex(data, where + ".service_data." + uuid);
    }
    if (value.contains("manufacturer_data")) {
        if (!value["manufacturer_data"].is_object())
            refuse(where + ".manufacturer_data", "expected an object");
        for (auto const& [company, data] : value["manufacturer_data"].items()) {
            unsigned id = 0;
            auto [end, error] = std::from_chars(company.data(), company.data() + company.size(), id, 16);
            if (error != std::errc {} || end != company.data() + company.size() || id > 0xffff)
                refuse(where + ".manufacturer_data", fmt::format("\"{}\" is not a 16-bit company id", company));
            properties.manufacturer_data[static_cast<std::uint16_t>(id)] = read_hex(data, where + ".manufacturer_data." + company);
        }
    }
    if (value.contains("properties"))
        plan.has_properties = read_bool(value["properties"], where + ".properties");
    if (value.contains("appear_after_ms"))
        plan.appear_after = read_millis(value["appear_after_ms"], where + ".appear_after_ms");
    if (value.contains("events")) {
        if (!value["events"].is_array())
            refuse(where + ".events", "expected a list of event names");
        plan.events.clear();
        for (auto const& event : value["events"]) {
            auto name = read_string(event, where + ".events");
            auto kind = event_kind_named(name);
            if (!kind)
                refuse(where + ".events", fmt::format("unknown event \"{}\"", name));
            plan.events.push_back(*kind);
        }
    }
    if (value.contains("listed"))
        plan.listed = read_bool(value["listed"], where + ".listed");
    if (value.contains("connected"))
        plan.connected = read_bool(value["connected"], where + ".connected");
    if (value.contains("behaviour"))
        plan.behaviour = read_behaviours(value["behaviour"], where + ".behaviour", kPeripheralOperations);
    if (value.contains("robot"))
        plan.robot = read_robot(value["robot"], where + ".robot");
    if (value.contains("gatt"))
        plan.gatt = read_gatt(value["gatt"], where + ".gatt");
    else if (plan.robot)
        plan.gatt.push_back(Characteristic { plan.robot->characteristic, Uuid::from_u16(0x00ff),
            property::read | property::write | property::notify, {} });
    return plan;
}

Scenario read_scenario(Json const& value)
{
    allow_keys(value, "scenario", { "behaviour", "adapters" });
    Scenario scenario;
    if (value.contains("behaviour"))
        scenario.behaviour = read_behaviours(value["behaviour"], "behaviour", kCentralOperations);
    if (!value.contains("adapters") || !value["adapters"].is_array())
        refuse("scenario", "expected a list of adapters");
    std::set<Address> addresses;
    for (std::size_t a = 0; a < value["adapters"].size(); ++a) {
        auto const where = fmt::format("adapters[{}]", a);
        auto const& adapter_value = value["adapters"][a];
        allow_keys(adapter_value, where, { "state", "behaviour", "events_end", "peripherals" });
        AdapterPlan adapter;
        if (adapter_value.contains("state")) {
            auto state = read_string(adapter_value["state"], where + ".state");
            if (state == "PoweredOn")
                adapter.state = AdapterState::PoweredOn;
            else if (state == "PoweredOff")
                adapter.state = AdapterState::PoweredOff;
            else if (state == "Unknown")
                adapter.state = AdapterState::Unknown;
            else
                refuse(where + ".state", "expected PoweredOn, PoweredOff or Unknown");
        }
        if (adapter_value.contains("behaviour"))
            adapter.behaviour = read_behaviours(adapter_value["behaviour"], where + ".behaviour", kAdapterOperations);
        if (adapter_value.contains("events_end"))
            adapter.events_end = read_bool(adapter_value["events_end"], where + ".events_end");
        if (adapter_value.contains("peripherals")) {
            if (!adapter_value["peripherals"].is_array())
                refuse(where + ".peripherals", "expected a list");
            for (std::size_t p = 0; p < adapter_value["peripherals"].size(); ++p) {
                auto const here = fmt::format("{}.peripherals[{}]", where, p);
                auto peripheral = read_peripheral(adapter_value["peripherals"][p], here);
                if (!addresses.insert(peripheral.address).second)
                    refuse(here + ".address", "repeated");
                adapter.peripherals.push_back(std::move(peripheral));
            }
        }
        scenario.adapters.push_back(std::move(adapter));
    }
    return scenario;
}

Json substitute(Json const& value, Json const& command_id, Json const& ssid)
{
    if (value.is_string()) {
        if (value == "$command_id")
            return command_id;
        if (value == "$ssid")
            return ssid;
        return value;
    }
    if (value.is_structured()) {
        Json copy = value;
        for (auto& [key, member] : copy.items())
            member = substitute(member, command_id, ssid);
        return copy;
    }
    return value;
}

std::string text_of(Bytes const& bytes) { return shared::text::decode_lossy_utf8(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size())); }

}

// ---- the simulated world ----

struct SimCentral::World : std::enable_shared_from_this<World> {
    struct PeripheralState {
        bool appeared { false };
        bool connected { false };
        bool discovered { false };
        std::set<Uuid> subscribed;
        Bytes value;
        std::vector<std::weak_ptr<Stream<Notification>>> streams;
    };
    struct AdapterState_ {
        AdapterState state { AdapterState::PoweredOn };
        bool scanning { false };
        std::uint64_t scan_epoch { 0 };
        std::size_t appearances_due { 0 };
        std::vector<std::weak_ptr<Stream<CentralEvent>>> event_streams;
        std::vector<PeripheralState> peripherals;
    };

    explicit World(Scenario scenario_)
        : scenario(std::move(scenario_))
    {
        for (auto const& adapter : scenario.adapters) {
            AdapterState_ state;
            state.state = adapter.state;
            for (auto const& peripheral : adapter.peripherals) {
                PeripheralState peripheral_state;
                peripheral_state.connected = peripheral.connected;
                if (peripheral.robot)
                    peripheral_state.value = peripheral.robot->initial_value;
                state.peripherals.push_back(std::move(peripheral_state));
            }
            adapters.push_back(std::move(state));
        }
    }

    // Records the call and returns the behaviour scripted for it.
    Behaviour record(Behaviours const& behaviours, std::string operation, std::string target, std::string detail = {})
    {
        std::lock_guard lock(mutex);
        auto found = behaviours.find(operation);
        calls.push_back(SimCall { std::move(operation), std::move(target), std::move(detail) });
        return found == behaviours.end() ? Behaviour {} : found->second;
    }

    void emit(std::size_t adapter, CentralEvent event)
    {
        auto& streams = adapters[adapter].event_streams;
        std::erase_if(streams, [](auto const& weak) { return weak.expired(); });
        for (auto const& weak : streams) {
            if (auto stream = weak.lock())
                stream->push(event);
        }
    }

    // With "events_end", a scan whose last peripheral has appeared closes its event streams, so that a scan in a
    // test ends on what it has seen rather than on a duration a loaded machine may overrun.
    void end_events_when_all_appeared(std::size_t adapter)
    {
        auto& state = adapters[adapter];
        if (!scenario.adapters[adapter].events_end || state.appearances_due != 0)
            return;
        for (auto const& weak : state.event_streams) {
            if (auto stream = weak.lock())
                stream->close();
        }
        state.event_streams.clear();
    }

    void appear(std::size_t adapter, std::size_t peripheral)
    {
        adapters[adapter].peripherals[peripheral].appeared = true;
        auto const& plan = scenario.adapters[adapter].peripherals[peripheral];
        for (auto kind : plan.events)
            emit(adapter, CentralEvent { kind, peripheral_id_for_address(plan.address), std::nullopt });
    }

    void drop_connection(std::size_t adapter, std::size_t peripheral)
    {
        auto& state = adapters[adapter].peripherals[peripheral];
        bool was_connected = std::exchange(state.connected, false);
        state.discovered = false;
        state.subscribed.clear();
        for (auto const& weak : state.streams) {
            if (auto stream = weak.lock())
                stream->close();
        }
        state.streams.clear();
        if (was_connected)
            emit(adapter, CentralEvent { CentralEvent::Kind::Disconnected,
                              peripheral_id_for_address(scenario.adapters[adapter].peripherals[peripheral].address), std::nullopt });
    }

    void deliver(std::size_t adapter, std::size_t peripheral, RobotStep const& step, Bytes const& bytes)
    {
        auto const& robot = *scenario.adapters[adapter].peripherals[peripheral].robot;
        auto& state = adapters[adapter].peripherals[peripheral];
        auto characteristic = step.characteristic.value_or(robot.characteristic);
        if (step.to_value && characteristic == robot.characteristic)
            state.value = bytes;
        if (!step.to_notify || !state.subscribed.contains(characteristic))
            return;
        std::size_t chunk = robot.chunk_size == 0 ? std::max<std::size_t>(bytes.size(), 1) : robot.chunk_size;
        std::erase_if(state.streams, [](auto const& weak) { return weak.expired(); });
        for (std::size_t offset = 0; offset < bytes.size() || offset == 0; offset += chunk) {
            Bytes piece(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(offset, bytes.size())),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(offset + chunk, bytes.size())));
            for (auto const& weak : state.streams) {
                if (auto stream = weak.lock())
                    stream->push(Notification { characteristic, piece });
            }
            if (bytes.empty())
                break;
        }
    }

    std::mutex mutex;
    Scenario scenario;
    std::vector<AdapterState_> adapters;
    std::vector<SimCall> calls;
};

namespace {

using World = SimCentral::World;

// Waits as the behaviour says, then fails as it says. A hang lasts until abandoned or, given a limit, until the
// limit passes (then the back end's time-out text).
Task<ErrorOr<void>> perform(Behaviour behaviour, std::optional<Duration> limit = std::nullopt)
{
    shared::async::Timer timer(co_await asio::this_coro::executor);
    auto wait = behaviour.hang ? std::chrono::duration_cast<Duration>(std::chrono::hours(24)) : behaviour.delay;
    bool timed_out = limit && wait > *limit;
    if (timed_out)
        wait = *limit;
    if (wait > Duration::zero()) {
        timer.expires_after(wait);
        auto [error] = co_await timer.async_wait(shared::async::use_tuple);
        if (error)
            co_return Error::from_message("operation abandoned");
    }
    if (timed_out)
        co_return Error::from_message(fmt::format("operation timed out after {} ms", limit->count()));
    if (behaviour.hang)
        co_return Error::from_message("operation abandoned");
    if (behaviour.failure)
        co_return Error::from_message(*behaviour.failure);
    co_return ErrorOr<void> {};
}

std::string adapter_name(std::size_t index) { return fmt::format("adapter{}", index); }

Task<void> run_robot_script(std::shared_ptr<World> world, std::size_t adapter, std::size_t peripheral,
    std::vector<RobotStep> steps, Json command_id, Json ssid)
{
    shared::async::Timer timer(co_await asio::this_coro::executor);
    for (auto const& step : steps) {
        if (step.after > Duration::zero()) {
            timer.expires_after(step.after);
            auto [error] = co_await timer.async_wait(shared::async::use_tuple);
            if (error)
                co_return;
        }
        std::lock_guard lock(world->mutex);
        if (!world->adapters[adapter].peripherals[peripheral].connected)
            co_return;
        switch (step.kind) {
        case RobotStep::Kind::Disconnect:
            world->drop_connection(adapter, peripheral);
            co_return;
        case RobotStep::Kind::Send: {
            auto message = shared::json::dump_compact(substitute(step.message, command_id, ssid));
            world->deliver(adapter, peripheral, step, bytes_of(message));
            break;
        }
        case RobotStep::Kind::SendText:
        case RobotStep::Kind::SendBytes:
            world->deliver(adapter, peripheral, step, step.bytes);
            break;
        }
    }
}

class SimPeripheral final : public BlePeripheral {
public:
    SimPeripheral(std::shared_ptr<World> world, std::size_t adapter, std::size_t index)
        : m_world(std::move(world))
        , m_adapter(adapter)
        , m_index(index)
    {
    }

    PeripheralId id() const override { return peripheral_id_for_address(plan().address); }
    Address address() const override { return plan().address; }

    Task<ErrorOr<std::optional<PeripheralProperties>>> properties() override
    {
        CO_TRY(co_await perform(record("properties")));
        if (!plan().has_properties)
            co_return std::optional<PeripheralProperties> {};
        co_return std::optional<PeripheralProperties> { plan().properties };
    }

    Task<ErrorOr<bool>> is_connected() override
    {
        CO_TRY(co_await perform(record("is_connected")));
        std::lock_guard lock(m_world->mutex);
        co_return state().connected;
    }

    Task<ErrorOr<void>> connect(Duration timeout) override
    {
        CO_TRY(co_await perform(record("connect"), timeout));
        std::lock_guard lock(m_world->mutex);
        if (!std::exchange(state().connected, true))
            m_world->emit(m_adapter, CentralEvent { CentralEvent::Kind::Connected, id(), std::nullopt });
        co_return ErrorOr<void> {};
    }

    Task<ErrorOr<void>> discover_services(Duration timeout) override
    {
        auto behaviour = record("discover_services");
        CO_TRY(require_connection());
        CO_TRY(co_await perform(behaviour, timeout));
        std::lock_guard lock(m_world->mutex);
        state().discovered = true;
        co_return ErrorOr<void> {};
    }

    std::vector<Characteristic> characteristics() const override
    {
        std::lock_guard lock(m_world->mutex);
        return state().discovered ? plan().gatt : std::vector<Characteristic> {};
    }

    Task<ErrorOr<void>> disconnect() override
    {
        CO_TRY(co_await perform(record("disconnect")));
        std::lock_guard lock(m_world->mutex);
        m_world->drop_connection(m_adapter, m_index);
        co_return ErrorOr<void> {};
    }

    Task<ErrorOr<void>> subscribe(Characteristic characteristic) override
    {
        auto behaviour = record("subscribe", characteristic.uuid.text());
        CO_TRY(require_connection());
        CO_TRY(require_property(characteristic, property::notify | property::indicate, "notifications are not supported"));
        CO_TRY(co_await perform(behaviour));
        std::lock_guard lock(m_world->mutex);
        state().subscribed.insert(characteristic.uuid);
        co_return ErrorOr<void> {};
    }

    Task<ErrorOr<void>> unsubscribe(Characteristic characteristic) override
    {
        CO_TRY(co_await perform(record("unsubscribe", characteristic.uuid.text())));
        std::lock_guard lock(m_world->mutex);
        state().subscribed.erase(characteristic.uuid);
        co_return ErrorOr<void> {};
    }

    Task<ErrorOr<std::shared_ptr<Stream<Notification>>>> notifications() override
    {
        auto behaviour = record("notifications");
        CO_TRY(require_connection());
        CO_TRY(co_await perform(behaviour));
        auto stream = std::make_shared<Stream<Notification>>(co_await asio::this_coro::executor);
        std::lock_guard lock(m_world->mutex);
        if (!state().connected)
            stream->close();
        else
            state().streams.push_back(stream);
        co_return stream;
    }

    Task<ErrorOr<Bytes>> read(Characteristic characteristic) override
    {
        auto behaviour = record("read", characteristic.uuid.text());
        CO_TRY(require_connection());
        CO_TRY(require_property(characteristic, property::read, "reading is not permitted"));
        CO_TRY(co_await perform(behaviour));
        std::lock_guard lock(m_world->mutex);
        if (plan().robot && characteristic.uuid == plan().robot->characteristic)
            co_return state().value;
        co_return Bytes {};
    }

    Task<ErrorOr<void>> write(Characteristic characteristic, Bytes value, WriteType type) override
    {
        bool const with_response = type == WriteType::WithResponse;
        auto behaviour = record("write", fmt::format("{} {}", with_response ? "with_response" : "without_response", text_of(value)));
        CO_TRY(require_connection());
        CO_TRY(require_property(characteristic, with_response ? property::write : property::write_without_response,
            with_response ? "writing is not permitted" : "writing without response is not permitted"));
        CO_TRY(co_await perform(behaviour));
        // Started outside the lock: a script starts running inside spawn_detached, and its first step takes the lock.
        if (auto script = robot_script_for(characteristic, value))
            shared::async::spawn_detached(co_await asio::this_coro::executor, std::move(*script), "simulated robot");
        co_return ErrorOr<void> {};
    }

private:
    // What the robot does about a write to its protocol characteristic, if anything.
    std::optional<Task<void>> robot_script_for(Characteristic const& characteristic, Bytes const& value)
    {
        std::lock_guard lock(m_world->mutex);
        auto const& robot = plan().robot;
        if (!robot || characteristic.uuid != robot->characteristic)
            return std::nullopt;
        if (robot->echo)
            state().value = value;
        auto request = shared::json::parse(text_of(value));
        if (!request || !request->is_object() || !request->contains("type") || !(*request)["type"].is_string())
            return std::nullopt;
        auto script = robot->on.find((*request)["type"].get<std::string>());
        if (script == robot->on.end())
            return std::nullopt;
        Json command_id, ssid;
        if (auto data = request->find("data"); data != request->end() && data->is_object()) {
            if (auto found = data->find("command_id"); found != data->end() && found->is_string())
                command_id = *found;
            if (auto found = data->find("ssid"); found != data->end() && found->is_string())
                ssid = *found;
        }
        return run_robot_script(m_world, m_adapter, m_index, script->second, command_id, ssid);
    }

    PeripheralPlan const& plan() const { return m_world->scenario.adapters[m_adapter].peripherals[m_index]; }
    World::PeripheralState& state() const { return m_world->adapters[m_adapter].peripherals[m_index]; }

    Behaviour record(std::string operation, std::string detail = {})
    {
        return m_world->record(plan().behaviour, std::move(operation), plan().address.text(), std::move(detail));
    }

    ErrorOr<void> require_connection() const
    {
        std::lock_guard lock(m_world->mutex);
        if (!state().connected)
            return Error::from_message("peripheral is not connected");
        return {};
    }

    ErrorOr<void> require_property(Characteristic const& characteristic, std::uint8_t bits, std::string_view refusal) const
    {
        for (auto const& offered : plan().gatt) {
            if (offered.uuid == characteristic.uuid && offered.service_uuid == characteristic.service_uuid) {
                if (offered.properties & bits)
                    return {};
                return Error::from_message(std::string(refusal));
            }
        }
        return Error::from_message(fmt::format("characteristic {} not found", characteristic.uuid.text()));
    }

    std::shared_ptr<World> m_world;
    std::size_t m_adapter;
    std::size_t m_index;
};

class SimAdapter final : public BleAdapter {
public:
    SimAdapter(std::shared_ptr<World> world, std::size_t index)
        : m_world(std::move(world))
        , m_index(index)
    {
    }

    Task<ErrorOr<AdapterState>> state() override
    {
        CO_TRY(co_await perform(record("state")));
        std::lock_guard lock(m_world->mutex);
        co_return m_world->adapters[m_index].state;
    }

    Task<ErrorOr<std::shared_ptr<Stream<CentralEvent>>>> events() override
    {
        CO_TRY(co_await perform(record("events")));
        auto stream = std::make_shared<Stream<CentralEvent>>(co_await asio::this_coro::executor);
        std::lock_guard lock(m_world->mutex);
        m_world->adapters[m_index].event_streams.push_back(stream);
        co_return stream;
    }

    Task<ErrorOr<void>> start_scan() override
    {
        CO_TRY(co_await perform(record("start_scan")));
        CO_TRY_ASSIGN(auto later, begin_scan());
        auto executor = co_await asio::this_coro::executor;
        for (auto& advertisement : later)
            shared::async::spawn_detached(executor, std::move(advertisement), "simulated advertisement");
        co_return ErrorOr<void> {};
    }

    Task<ErrorOr<void>> stop_scan() override
    {
        CO_TRY(co_await perform(record("stop_scan")));
        std::lock_guard lock(m_world->mutex);
        m_world->adapters[m_index].scanning = false;
        co_return ErrorOr<void> {};
    }

    Task<ErrorOr<void>> clear_peripherals() override
    {
        CO_TRY(co_await perform(record("clear_peripherals")));
        std::lock_guard lock(m_world->mutex);
        for (auto& peripheral : m_world->adapters[m_index].peripherals)
            peripheral.appeared = false;
        co_return ErrorOr<void> {};
    }

    Task<ErrorOr<std::vector<std::shared_ptr<BlePeripheral>>>> peripherals() override
    {
        CO_TRY(co_await perform(record("peripherals")));
        std::lock_guard lock(m_world->mutex);
        std::vector<std::shared_ptr<BlePeripheral>> listed;
        auto const& plans = m_world->scenario.adapters[m_index].peripherals;
        for (std::size_t p = 0; p < plans.size(); ++p) {
            if (plans[p].listed && m_world->adapters[m_index].peripherals[p].appeared)
                listed.push_back(std::make_shared<SimPeripheral>(m_world, m_index, p));
        }
        co_return listed;
    }

    Task<ErrorOr<std::shared_ptr<BlePeripheral>>> peripheral(PeripheralId id) override
    {
        auto const& plans = m_world->scenario.adapters[m_index].peripherals;
        for (std::size_t p = 0; p < plans.size(); ++p) {
            if (peripheral_id_for_address(plans[p].address) != id)
                continue;
            CO_TRY(co_await perform(m_world->record(plans[p].behaviour, "lookup", plans[p].address.text())));
            std::lock_guard lock(m_world->mutex);
            if (!m_world->adapters[m_index].peripherals[p].appeared)
                break;
            co_return std::shared_ptr<BlePeripheral>(std::make_shared<SimPeripheral>(m_world, m_index, p));
        }
        co_return Error::from_message(fmt::format("peripheral {} not found", id.text()));
    }

private:
    // Peripherals without a delay appear at once; the others are returned as tasks that make them appear later.
    ErrorOr<std::vector<Task<void>>> begin_scan()
    {
        std::lock_guard lock(m_world->mutex);
        auto& adapter = m_world->adapters[m_index];
        if (adapter.state != AdapterState::PoweredOn)
            return Error::from_message("adapter is not powered");
        adapter.scanning = true;
        auto const epoch = ++adapter.scan_epoch;
        std::vector<Task<void>> later;
        auto const& peripherals = m_world->scenario.adapters[m_index].peripherals;
        for (std::size_t p = 0; p < peripherals.size(); ++p) {
            if (peripherals[p].appear_after == Duration::zero())
                m_world->appear(m_index, p);
            else
                later.push_back(appear_later(m_world, m_index, p, epoch, peripherals[p].appear_after));
        }
        adapter.appearances_due = later.size();
        m_world->end_events_when_all_appeared(m_index);
        return later;
    }

    static Task<void> appear_later(std::shared_ptr<World> world, std::size_t adapter, std::size_t peripheral, std::uint64_t epoch, Duration after)
    {
        shared::async::Timer timer(co_await asio::this_coro::executor);
        timer.expires_after(after);
        auto [error] = co_await timer.async_wait(shared::async::use_tuple);
        std::lock_guard lock(world->mutex);
        auto& state = world->adapters[adapter];
        if (error || !state.scanning || state.scan_epoch != epoch)
            co_return;
        world->appear(adapter, peripheral);
        --state.appearances_due;
        world->end_events_when_all_appeared(adapter);
    }

    Behaviour record(std::string operation)
    {
        return m_world->record(m_world->scenario.adapters[m_index].behaviour, std::move(operation), adapter_name(m_index));
    }

    std::shared_ptr<World> m_world;
    std::size_t m_index;
};

class SimManager final : public BleManager {
public:
    explicit SimManager(std::shared_ptr<World> world)
        : m_world(std::move(world))
    {
    }

    Task<ErrorOr<std::vector<std::shared_ptr<BleAdapter>>>> adapters() override
    {
        CO_TRY(co_await perform(m_world->record(m_world->scenario.behaviour, "adapters", "central")));
        std::vector<std::shared_ptr<BleAdapter>> adapters;
        for (std::size_t a = 0; a < m_world->scenario.adapters.size(); ++a)
            adapters.push_back(std::make_shared<SimAdapter>(m_world, a));
        co_return adapters;
    }

private:
    std::shared_ptr<World> m_world;
};

}

SimCentral::SimCentral(std::shared_ptr<World> world)
    : m_world(std::move(world))
{
}

ErrorOr<std::shared_ptr<SimCentral>> SimCentral::from_json(std::string_view text)
{
    auto parsed = shared::json::parse(text, shared::json::DuplicateKeys::Refuse);
    if (!parsed)
        return Error::from_message("invalid simulator scenario: " + parsed.error().message);
    try {
        return std::make_shared<SimCentral>(std::make_shared<World>(read_scenario(*parsed)));
    } catch (ScenarioError const& error) {
        return Error::from_message("invalid simulator scenario: " + error.message);
    }
}

ErrorOr<std::shared_ptr<SimCentral>> SimCentral::from_file(std::filesystem::path const& path)
{
    auto contents = shared::file::read_whole(path);
    if (!contents)
        return Error::from_message(fmt::format("cannot read simulator scenario {}", path.string()));
    return from_json(*contents);
}

ErrorOr<void> SimCentral::privacy_context() const { return {}; }

Task<std::shared_ptr<BleManager>> SimCentral::create_manager()
{
    auto outcome = co_await perform(m_world->record(m_world->scenario.behaviour, "create_manager", "central"));
    (void)outcome; // creating a session cannot fail; a scripted delay or hang is all that applies
    co_return std::make_shared<SimManager>(m_world);
}

std::vector<SimCall> SimCentral::calls() const
{
    std::lock_guard lock(m_world->mutex);
    return m_world->calls;
}

std::size_t SimCentral::count(std::string_view operation) const
{
    std::lock_guard lock(m_world->mutex);
    return static_cast<std::size_t>(std::count_if(m_world->calls.begin(), m_world->calls.end(),
        [&](SimCall const& call) { return call.operation == operation; }));
}

}
