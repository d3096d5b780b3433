#include "platform/ble/central.h"

#include "platform/ble/default/default_central.h"

#include "platform/ble/simulator.h"
#include "support/test_support.h"

#include <boost/asio/use_future.hpp>

namespace kestrin::platform::ble {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using ::testing::SizeIs;

template<typename T>
T run(shared::async::Runtime& runtime, Task<T> task)
{
    return asio::co_spawn(shared::async::serialised(runtime.executor()), std::move(task), asio::use_future).get();
}

Task<ErrorOr<std::vector<std::shared_ptr<BleAdapter>>>> list_adapters(std::shared_ptr<BleCentral> central)
{
    auto manager = co_await central->create_manager();
    co_return co_await manager->adapters();
}

constexpr char const* kBundleRefusal
    = "Bluetooth scanning must run from a macOS .app bundle so the system can read NSBluetoothAlwaysUsageDescription. "
      "Start it through the development command that runs it as an application bundle, or use a packaged application, "
      "instead of a plain development run.";

TEST(ApplicationBundleRule, GrantsOnlyExecutablesInsideABundle)
{
    struct Case {
        std::optional<std::filesystem::path> executable;
        bool granted;
    };
    Case const cases[] = {
        { "/Applications/Kestrin.app/Contents/MacOS/kestrin-desktop", true },
        { "/Users/dev/out/kestrin-desktop.app", true },
        { "/Applications/Kestrin.APP/Contents/MacOS/kestrin-desktop", false },
        { "/Users/dev/.app/kestrin-desktop", false },
        { "/Users/dev/kestrin.apps/kestrin-desktop", false },
        { "/usr/local/bin/kestrin-desktop", false },
        { "kestrin-desktop", false },
        { std::nullopt, false },
    };
    for (auto const& [executable, granted] : cases) {
        auto outcome = application_bundle_privacy_rule(executable);
        if (granted)
            EXPECT_THAT(outcome, IsOk()) << executable->string();
        else
            EXPECT_THAT(outcome, ErrorMessage(kBundleRefusal)) << (executable ? executable->string() : "unknown path");
    }
}

TEST(DefaultCentral, IsThePlatformCentralWithoutTheSimulator)
{
    for (auto setting : { std::optional<std::string> {}, std::optional<std::string> { "" }, std::optional<std::string> { "off" } }) {
        shared::env::MapEnvironment environment;
        if (setting)
            environment.set(std::string(simulator_variable), *setting);
        auto central = make_default_central(environment);
        EXPECT_EQ(std::dynamic_pointer_cast<SimCentral>(central), nullptr);
        EXPECT_THAT(central->privacy_context(), IsOk());
    }
}

TEST(DefaultCentral, TheSwitchSelectsABuiltInOrFileScenario)
{
    shared::async::Runtime runtime(2);
    struct Case {
        std::string setting;
        std::size_t adapters;
    };
    Case const cases[] = {
        { " Yes ", 1 },
        { "robot", 1 },
        { "no-adapter", 0 },
        { (kestrin::testing::fixtures_dir() / "ble-two-adapters.json").string(), 2 },
    };
    for (auto const& [setting, count] : cases) {
        shared::env::MapEnvironment environment { { std::string(simulator_variable), setting } };
        auto central = make_default_central(environment);
        ASSERT_NE(dynamic_cast<SimCentral*>(central.get()), nullptr) << setting;
        auto adapters = run(runtime, list_adapters(central));
        ASSERT_THAT(adapters, IsOk());
        EXPECT_THAT(*adapters, SizeIs(count)) << setting;
    }
}

TEST(DefaultCentral, AScenarioThatCannotBeLoadedIsReportedWhenAdaptersAreListed)
{
    shared::async::Runtime runtime(2);
    kestrin::testing::TempDir directory;
    auto broken = kestrin::testing::write_file(directory / "broken.json", R"({"adapters": [{"state": "Sideways"}]})");
    struct Case {
        std::string setting;
        std::string message;
    };
    Case const cases[] = {
        { broken.string(), "invalid simulator scenario: adapters[0].state: expected PoweredOn, PoweredOff or Unknown" },
        { (directory / "missing.json").string(), "cannot read simulator scenario " + (directory / "missing.json").string() },
    };
    for (auto const& [setting, message] : cases) {
        shared::env::MapEnvironment environment { { std::string(simulator_variable), setting } };
        auto adapters = run(runtime, list_adapters(make_default_central(environment)));
        EXPECT_THAT(adapters, ErrorMessage(message));
    }
}

}
}
