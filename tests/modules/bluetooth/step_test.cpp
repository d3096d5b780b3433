#include "modules/bluetooth/operations.h"
#include "modules/bluetooth/step.h"

#include "harness.h"

namespace kestrin::modules::bluetooth::testing {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kNoAdapter = R"({"adapters": []})";

// What a scripted step did.
struct Probe {
    std::atomic<bool> started { false };
    std::atomic<bool> finished { false };
    std::atomic<bool> told_to_stop { false };
};

// Empty `failure`: the step succeeds.
Task<ErrorOr<int>> scripted_step(std::shared_ptr<Probe> probe, Duration delay, std::string failure)
{
    probe->started = true;
    shared::async::Timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    auto [error] = co_await timer.async_wait(shared::async::use_tuple);
    if (error) {
        probe->told_to_stop = true;
        co_return Error::from_message("stopped");
    }
    probe->finished = true;
    if (!failure.empty())
        co_return Error::from_message(failure);
    co_return 42;
}

// Moves the generation on after `delay`, as a newer operation or a cancel would.
Task<void> cancel_later(BluetoothState state, Duration delay)
{
    shared::async::Timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(shared::async::use_tuple);
    state.begin_operation();
}

struct StepScript {
    Duration step_delay;
    std::string failure;
    bool stale_before_start { false };
    std::optional<Duration> cancel_after;
};

Task<ErrorOr<int>> run_script(BluetoothState state, std::shared_ptr<Probe> probe, StepScript script)
{
    auto operation = state.begin_operation();
    if (script.stale_before_start)
        state.begin_operation();
    if (script.cancel_after)
        shared::async::spawn_detached(co_await asio::this_coro::executor, cancel_later(state, *script.cancel_after), "cancel");
    auto step = [probe, script] { return scripted_step(probe, script.step_delay, script.failure); };
    co_return co_await run_bluetooth_step(operation, steps::check_connection_state, step);
}

TEST(BluetoothStep, EndsWithTheValueTheFailureTheTimeOutOrTheCancellation)
{
    struct Case {
        char const* situation;
        StepScript script;
        std::variant<int, std::string> outcome;
        bool started;
        bool finished;
    };
    Case const cases[] = {
        { "value", { 5ms }, 42, true, true },
        { "library failure", { 5ms, "link lost" }, "Failed to read BLE connection state: link lost", true, true },
        { "no answer", { 60s }, "Bluetooth connection state check timed out.", true, false },
        { "stale before the step", { 5ms, "", true }, "Bluetooth operation cancelled.", false, false },
        { "cancelled while waiting", { 60s, "", false, 30ms }, "Bluetooth operation cancelled.", true, false },
    };
    for (auto const& [situation, script, outcome, started, finished] : cases) {
        Harness harness(kNoAdapter);
        auto probe = std::make_shared<Probe>();
        auto result = harness.run(run_script(harness.state, probe, script));
        if (auto const* value = std::get_if<int>(&outcome))
            EXPECT_THAT(result, IsOkAndHolds(*value)) << situation;
        else
            EXPECT_THAT(result, ErrorMessage(std::get<std::string>(outcome))) << situation;
        EXPECT_EQ(probe->started, started) << situation;
        EXPECT_EQ(probe->finished, finished) << situation;
        // An abandoned step is asked to stop rather than left running.
        if (started && !finished)
            harness.wait_until([&] { return probe->told_to_stop.load(); });
    }
}

TEST(BluetoothStep, AValueThatArrivesAfterACancelIsDropped)
{
    auto timings = short_timings();
    timings.cancellation_poll = 60s; // the cancel can only be seen when the step ends
    Harness harness(kNoAdapter, timings);
    auto probe = std::make_shared<Probe>();
    auto result = harness.run(run_script(harness.state, probe, { 80ms, "", false, 10ms }));
    EXPECT_THAT(result, ErrorMessage("Bluetooth operation cancelled."));
    EXPECT_TRUE(probe->finished);
}

Task<ActiveBluetoothConnection> connect_first_peripheral(std::shared_ptr<platform::ble::BleCentral> central)
{
    auto manager = co_await central->create_manager();
    auto adapter = ok(co_await manager->adapters()).front();
    ok(co_await adapter->start_scan());
    auto peripheral = ok(co_await adapter->peripherals()).front();
    ok(co_await peripheral->connect(1s));
    co_return ActiveBluetoothConnection { peripheral, {}, {} };
}

Task<std::optional<ActiveBluetoothConnection>> store_then_cancel(BluetoothState state, ActiveBluetoothConnection connection)
{
    auto previous = co_await state.active_connection->replace(connection);
    co_await commands::bluetooth_cancel_operation(state);
    co_return co_await state.active_connection->take();
}

TEST(CancelCommand, DisconnectsTheStoredRobotAndAdvancesTheGeneration)
{
    Harness harness(R"({"adapters": [{"peripherals": [{"address": "C0:FF:EE:00:00:01", "name": "REZ_AVIDE_01"}]}]})");
    auto connection = harness.run(connect_first_peripheral(harness.central));
    auto older = harness.state.begin_operation();

    auto left = harness.run(store_then_cancel(harness.state, connection));
    EXPECT_EQ(left, std::nullopt);
    EXPECT_FALSE(older.is_current());
    EXPECT_EQ(harness.state.operation_generation->load(), 2u);
    EXPECT_THAT(harness.operations_on("C0:FF:EE:00:00:01"), ElementsAre("connect", "disconnect"));

    // With nothing stored only the counter moves.
    harness.run(commands::bluetooth_cancel_operation(harness.state));
    EXPECT_EQ(harness.state.operation_generation->load(), 3u);
    EXPECT_THAT(harness.operations_on("C0:FF:EE:00:00:01"), ElementsAre("connect", "disconnect"));
    EXPECT_THAT(harness.log(), IsEmpty());
}

// A platform that grants Bluetooth only to application bundles, refusing this test program.
class BundleOnlyCentral final : public platform::ble::BleCentral {
public:
    explicit BundleOnlyCentral(std::shared_ptr<platform::ble::BleCentral> inner)
        : m_inner(std::move(inner))
    {
    }
    ErrorOr<void> privacy_context() const override { return platform::ble::application_bundle_privacy_rule("/usr/bin/kestrin-desktop"); }
    Task<std::shared_ptr<platform::ble::BleManager>> create_manager() override { return m_inner->create_manager(); }

private:
    std::shared_ptr<platform::ble::BleCentral> m_inner;
};

Task<ErrorOr<void>> initialize(BluetoothState state)
{
    CO_TRY(co_await commands::initialize_adapter(state.begin_operation()));
    co_return ErrorOr<void> {};
}

TEST(PrivacyContext, ThePlatformsRefusalStandsUnlessTheSwitchIsSetAtAll)
{
    auto simulator = ok(platform::ble::SimCentral::from_json(R"({"adapters": [{}]})"));
    Harness refused(std::make_shared<BundleOnlyCentral>(simulator));
    auto outcome = refused.run(initialize(refused.state));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_THAT(outcome.error().message,
        ::testing::StartsWith("Bluetooth scanning must run from a macOS .app bundle so the system can read NSBluetoothAlwaysUsageDescription. "));
    EXPECT_THAT(refused.log(), IsEmpty());

    Harness allowed(std::make_shared<BundleOnlyCentral>(simulator));
    allowed.environment.set(std::string(commands::allow_unbundled_variable), "");
    EXPECT_THAT(allowed.run(initialize(allowed.state)), IsOk());
    EXPECT_THAT(allowed.log(), ElementsAre("[KestrinBluetooth] initializing Bluetooth manager", "[KestrinBluetooth] found 1 Bluetooth adapter(s)"));
}

TEST(RequestDurations, ZeroOrAbsentMeansTheDefault)
{
    EXPECT_EQ(effective_duration(std::nullopt, default_scan_duration), 4500ms);
    EXPECT_EQ(effective_duration(0, default_connect_timeout), 12000ms);
    EXPECT_EQ(effective_duration(1, default_scan_duration), 1ms);
    EXPECT_EQ(effective_duration(UINT64_MAX, default_status_timeout), std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365 * 100)));
}

}
}
