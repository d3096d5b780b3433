#include "modules/wifi/commands.h"

#include "platform/wifi/fake_nmcli.h"
#include "platform/wifi/fake_source.h"
#include "support/test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>
#include <limits>
#include <stdexcept>

namespace kestrin::modules::wifi::commands {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::FakeNmcli;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using platform::wifi::FakeWifiSource;
using platform::wifi::NetworkSource;
using platform::wifi::RawNetwork;
using platform::wifi::Security;
using platform::wifi::SourceResult;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Json = shared::json::Json;
using OrderedJson = shared::json::OrderedJson;
using Clock = std::chrono::steady_clock;

constexpr auto Current = NetworkSource::Current;
constexpr auto Scan = NetworkSource::Scan;
constexpr auto Saved = NetworkSource::Saved;

RawNetwork raw(std::string ssid, NetworkSource source, std::optional<std::string> channel = {},
    std::optional<std::int16_t> signal = {}, std::optional<std::uint8_t> percent = {})
{
    return RawNetwork { std::move(ssid), signal, percent, {}, std::move(channel), source };
}

// "ssid|channel|source|signal|signalPercent", "-" for nothing.
std::string describe(WifiNetworkSummary const& network)
{
    auto or_dash = [](auto const& value) { return value ? fmt::format("{}", *value) : std::string("-"); };
    return fmt::format("{}|{}|{}|{}|{}", network.ssid, or_dash(network.channel), network.source, or_dash(network.signal),
        or_dash(network.signal_percent));
}

std::vector<std::string> describe_all(ErrorOr<std::vector<WifiNetworkSummary>> const& list)
{
    std::vector<std::string> lines;
    if (list.has_value()) {
        for (auto const& network : *list)
            lines.push_back(describe(network));
    }
    return lines;
}

std::string as_json(std::vector<WifiNetworkSummary> const& list)
{
    return shared::json::dump_compact(OrderedJson(list));
}

TEST(WifiNames, refused_and_trimmed)
{
    struct Case {
        std::string_view name;
        std::optional<std::string> normalized;
    };
    Case const cases[] {
        { "  Home\t", "Home" },
        { "\xE3\x80\x80" "Cafe\xC2\xA0", "Cafe" },
        { "   ", std::nullopt },
        { "", std::nullopt },
        { "(NULL)", std::nullopt },
        { " null ", std::nullopt },
        { "<Redacted>", std::nullopt },
        { "nullable", "nullable" },
        { "Two  Spaces", "Two  Spaces" },
    };
    for (auto const& row : cases)
        EXPECT_EQ(normalize_ssid(row.name), row.normalized) << row.name;
}

TEST(WifiSecurity, labels_of_every_value)
{
    std::vector<std::string_view> labels;
    for (int value = 0; value < 16; ++value)
        labels.push_back(security_name(value).value_or("?"));
    EXPECT_THAT(labels,
        ElementsAre("Open", "WEP", "WPA Personal", "WPA/WPA2 Personal", "WPA2 Personal", "Personal", "Dynamic WEP",
            "WPA Enterprise", "WPA/WPA2 Enterprise", "WPA2 Enterprise", "Enterprise", "WPA3 Personal", "WPA3 Enterprise",
            "WPA3 Transition", "OWE", "OWE Transition"));
    EXPECT_EQ(security_name(-1), std::nullopt);
    EXPECT_EQ(security_name(16), std::nullopt);
}

TEST(WifiSecurity, the_strongest_supported_mode_names_the_network)
{
    // Each row lists modes weakest first; the label is the one the preference order picks.
    struct Case {
        std::vector<Security> supported;
        std::optional<std::string> label;
    };
    Case const cases[] {
        { { Security::Open, Security::OweTransition }, "OWE Transition" },
        { { Security::OweTransition, Security::Wpa3Enterprise }, "WPA3 Enterprise" },
        { { Security::Wpa3Enterprise, Security::Wpa3Personal }, "WPA3 Personal" },
        { { Security::Wpa3Personal, Security::Wpa3Transition }, "WPA3 Transition" },
        { { Security::Owe, Security::OweTransition }, "OWE Transition" },
        { { Security::Wpa2Personal, Security::Personal, Security::Owe }, "OWE" },
        { { Security::Enterprise, Security::Personal }, "Personal" },
        { { Security::Wpa2Personal, Security::Enterprise }, "Enterprise" },
        { { Security::Wpa2Enterprise, Security::Wpa2Personal }, "WPA2 Personal" },
        { { Security::WpaPersonalMixed, Security::Wpa2Enterprise }, "WPA2 Enterprise" },
        { { Security::WpaEnterpriseMixed, Security::WpaPersonalMixed }, "WPA/WPA2 Personal" },
        { { Security::WpaPersonal, Security::WpaEnterpriseMixed }, "WPA/WPA2 Enterprise" },
        { { Security::WpaEnterprise, Security::WpaPersonal }, "WPA Personal" },
        { { Security::DynamicWep, Security::WpaEnterprise }, "WPA Enterprise" },
        { { Security::Wep, Security::DynamicWep }, "Dynamic WEP" },
        { { Security::Open, Security::Wep }, "WEP" },
        { { Security::Open }, "Open" },
        { {}, std::nullopt },
    };
    for (auto const& row : cases)
        EXPECT_EQ(preferred_security_label(row.supported), row.label) << row.label.value_or("none");
}

TEST(WifiSecurity, nmcli_columns_get_the_page_labels)
{
    struct Case {
        std::string_view column;
        std::optional<std::string> label;
    };
    Case const cases[] {
        { "", "Open" },
        { "WEP", "WEP" },
        { "WPA1", "WPA Personal" },
        { "WPA2", "WPA2 Personal" },
        { "WPA1 WPA2", "WPA2 Personal" },
        { "WPA3", "WPA3 Personal" },
        { "WPA2 WPA3", "WPA3 Transition" },
        { "WPA1 802.1X", "WPA Enterprise" },
        { "WPA1 WPA2 802.1X", "WPA2 Enterprise" },
        { "WPA3 802.1X", "WPA3 Enterprise" },
        { "OWE", "OWE" },
        { "WPA2 WPA9", std::nullopt },
    };
    for (auto const& row : cases)
        EXPECT_EQ(preferred_security_label(platform::wifi::security_from_nmcli(row.column)), row.label) << row.column;
}

struct ListCase {
    char const* name;
    std::vector<RawNetwork> networks;
    std::vector<std::string> expected;

    friend void PrintTo(ListCase const& row, std::ostream* out) { *out << row.name; }
};

class WifiList : public ::testing::TestWithParam<ListCase> { };

TEST_P(WifiList, is_merged_filtered_and_sorted)
{
    auto const& row = GetParam();
    auto list = build_network_list(row.networks, {});
    ASSERT_THAT(list, IsOk());
    EXPECT_THAT(describe_all(list), ElementsAreArray(row.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, WifiList,
    ::testing::Values(
        ListCase { "lower_source_class_wins_ignoring_ascii_case",
            { raw("HOME", Scan, "6", -40), raw("home", Current, "6", -70), raw("Home", Saved) },
            { "home|6|current|-70|-" } },
        ListCase { "within_a_class_the_strictly_stronger_signal_wins",
            { raw("Cafe", Scan, "11", -60), raw("CAFE", Scan, "11", -50), raw("cafe", Scan, "11", -50) },
            { "CAFE|11|scan|-50|-" } },
        ListCase { "percent_counts_before_dbm", { raw("Cafe", Scan, "11", -20), raw("cafe", Scan, "11", {}, 10) },
            { "cafe|11|scan|-|10" } },
        ListCase { "channels_are_compared_as_trimmed_texts",
            { raw("Lab", Scan, "6", -60), raw("Lab", Scan, "149", -60), raw("Lab", Scan, " 6 ", -50), raw("Lab", Scan, "006", -70) },
            { "Lab|6|scan|-50|-", "Lab|149|scan|-60|-", "Lab|006|scan|-70|-" } },
        ListCase { "saved_networks_in_range_are_dropped_and_the_rest_come_last",
            { raw("Attic", Saved), raw("Office", Saved, {}, -10), raw("home", Saved), raw("Home", Scan, "1", -80),
                raw("Garden", Scan, "1") },
            { "Home|1|scan|-80|-", "Garden|1|scan|-|-", "Office|-|saved|-10|-", "Attic|-|saved|-|-" } },
        ListCase { "refused_names_never_reach_the_list",
            { raw("  ", Scan, "1", -30), raw("(Null)", Current, "1"), raw("<REDACTED>", Scan, "1"), raw(" Kept ", Scan, " 1 ", -30) },
            { "Kept|1|scan|-30|-" } },
        ListCase { "order_is_class_then_signal_then_lower_cased_name",
            { raw("beta", Scan, "1", -50), raw("Alpha", Scan, "2", -50), raw("zulu", Scan, "3", -40), raw("Mine", Current, "4", -90),
                raw("Quiet", Scan, "5") },
            { "Mine|4|current|-90|-", "zulu|3|scan|-40|-", "Alpha|2|scan|-50|-", "beta|1|scan|-50|-", "Quiet|5|scan|-|-" } }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(WifiList, failures_matter_only_when_nothing_was_found)
{
    EXPECT_THAT(build_network_list({}, { "first failed", "second failed" }),
        ErrorMessage("Failed to scan Wi-Fi networks: first failed; second failed"));
    EXPECT_THAT(build_network_list({ raw("null", Scan) }, { "only failure" }),
        ErrorMessage("Failed to scan Wi-Fi networks: only failure"));
    EXPECT_THAT(build_network_list({}, {}), IsOkAndHolds(IsEmpty()));
    EXPECT_THAT(describe_all(build_network_list({ raw("Home", Saved) }, { "scan failed" })), ElementsAre("Home|-|saved|-|-"));
}

TEST(WifiList, every_source_is_asked_and_failures_keep_source_order)
{
    std::vector<Clock::time_point> deadlines;
    auto failing = FakeWifiSource::returning(SourceResult { {}, { "first: a", "first: b" } });
    auto recording = std::make_shared<FakeWifiSource const>([&](Clock::time_point deadline) {
        deadlines.push_back(deadline);
        return SourceResult { {}, { "second: c" } };
    });
    auto deadline = Clock::now() + std::chrono::seconds(3);

    EXPECT_THAT(scan_networks_blocking({ failing, recording }, deadline),
        ErrorMessage("Failed to scan Wi-Fi networks: first: a; first: b; second: c"));
    EXPECT_THAT(deadlines, ElementsAre(deadline));

    auto saved = FakeWifiSource::returning(SourceResult { { raw("Home", Saved) }, {} });
    EXPECT_THAT(describe_all(scan_networks_blocking({ failing, saved }, deadline)), ElementsAre("Home|-|saved|-|-"));
}

TEST(WifiList, records_serialize_with_the_page_keys_in_order)
{
    WifiNetworkSummary full { "Home", -52, 80, "WPA2 Personal", "36", "current" };
    WifiNetworkSummary bare { "Attic", {}, {}, {}, {}, "saved" };
    EXPECT_EQ(as_json({ full, bare }),
        R"([{"ssid":"Home","signal":-52,"signalPercent":80,"security":"WPA2 Personal","channel":"36","source":"current"},)"
        R"({"ssid":"Attic","signal":null,"signalPercent":null,"security":null,"channel":null,"source":"saved"}])");
}

TEST(WifiList, built_from_network_manager)
{
    FakeNmcli nmcli(Json {
        { "access_points",
            Json::array({
                { { "in_use", false }, { "ssid", "Cafe:Guest" }, { "chan", 149 }, { "signal", 40 }, { "security", "WPA1 WPA2" } },
                { { "in_use", true }, { "ssid", "Home" }, { "chan", 6 }, { "signal", 70 }, { "security", "WPA2 WPA3" } },
                { { "in_use", false }, { "ssid", "" }, { "chan", 11 }, { "signal", 90 }, { "security", "WPA2" } },
                { { "in_use", false }, { "ssid", "Home" }, { "chan", 6 }, { "signal", 75 }, { "security", "WPA2 WPA3" } },
                { { "in_use", false }, { "ssid", "Lounge" }, { "chan", 1 }, { "signal", 55 }, { "security", "" } },
            }) },
        { "connections",
            Json::array({
                { { "name", "home profile" }, { "uuid", "9d2e8c71-3b4f-4a6e-b1c0-7e5f6a8b9c03" }, { "type", "802-11-wireless" }, { "ssid", "HOME" } },
                { { "name", "Office" }, { "uuid", "0b7c1f3e-5d3a-4c55-9a51-1f2d7e1c9a01" }, { "type", "802-11-wireless" }, { "ssid", "Office" } },
            }) },
    });
    platform::wifi::Sources sources { std::make_shared<platform::wifi::NetworkManagerSource const>(nmcli.source()) };

    auto list = scan_networks_blocking(sources, Clock::now() + std::chrono::seconds(20));

    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(as_json(*list),
        R"([{"ssid":"Home","signal":null,"signalPercent":70,"security":"WPA3 Transition","channel":"6","source":"current"},)"
        R"({"ssid":"Lounge","signal":null,"signalPercent":55,"security":"Open","channel":"1","source":"scan"},)"
        R"({"ssid":"Cafe:Guest","signal":null,"signalPercent":40,"security":"WPA2 Personal","channel":"149","source":"scan"},)"
        R"({"ssid":"Office","signal":null,"signalPercent":null,"security":null,"channel":null,"source":"saved"}])");
}

TEST(WifiList, a_failing_access_point_listing_still_yields_the_saved_networks)
{
    FakeNmcli nmcli(Json {
        { "connections",
            Json::array({ { { "name", "Office" }, { "uuid", "0b7c1f3e-5d3a-4c55-9a51-1f2d7e1c9a01" }, { "type", "802-11-wireless" },
                { "ssid", "Office" } } }) },
        { "fail", { { "query", "wifi-list" }, { "exit", 10 }, { "stderr", "Error: No Wi-Fi device found.\n" } } },
    });
    platform::wifi::Sources sources { std::make_shared<platform::wifi::NetworkManagerSource const>(nmcli.source()) };

    auto list = scan_networks_blocking(sources, Clock::now() + std::chrono::seconds(20));

    ASSERT_THAT(list, IsOk());
    EXPECT_EQ(as_json(*list), R"([{"ssid":"Office","signal":null,"signalPercent":null,"security":null,"channel":null,"source":"saved"}])");

    FakeNmcli broken(Json { { "fail", { { "query", "wifi-list" }, { "exit", 10 }, { "stderr", "Error: No Wi-Fi device found.\n" } } } });
    platform::wifi::Sources nothing_saved { std::make_shared<platform::wifi::NetworkManagerSource const>(broken.source()) };
    EXPECT_THAT(scan_networks_blocking(nothing_saved, Clock::now() + std::chrono::seconds(20)),
        ErrorMessage("Failed to scan Wi-Fi networks: nmcli exited with exit status: 10: Error: No Wi-Fi device found."));
}

TEST(WifiList, without_nmcli_the_failure_names_it)
{
    kestrin::testing::TempDir empty;
    platform::wifi::NetworkManagerSource::Options options;
    options.environment = std::map<std::string, std::string> { { "PATH", empty.path().string() } };
    platform::wifi::Sources sources { std::make_shared<platform::wifi::NetworkManagerSource const>(options) };

    EXPECT_THAT(scan_networks_blocking(sources, Clock::now() + std::chrono::seconds(20)),
        ErrorMessage("Failed to scan Wi-Fi networks: nmcli failed to start: No such file or directory"));
}

TEST(WifiScanTimeout, absent_or_zero_means_eight_seconds)
{
    using std::chrono::milliseconds;
    EXPECT_EQ(scan_timeout(std::nullopt), milliseconds(8000));
    EXPECT_EQ(scan_timeout(0), milliseconds(8000));
    EXPECT_EQ(scan_timeout(1), milliseconds(1));
    EXPECT_EQ(scan_timeout(std::numeric_limits<std::uint64_t>::max()), milliseconds::max());
}

class WifiScanCommand : public ::testing::Test {
protected:
    ErrorOr<std::vector<WifiNetworkSummary>> call(std::optional<std::uint64_t> timeout_ms, platform::wifi::Sources sources)
    {
        return boost::asio::co_spawn(shared::async::serialised(m_runtime.executor()), wifi_scan_networks(timeout_ms, std::move(sources)),
            boost::asio::use_future)
            .get();
    }

    shared::async::Runtime m_runtime { 2 };
};

TEST_F(WifiScanCommand, returns_the_list_and_gives_sources_the_deadline)
{
    std::vector<Clock::time_point> deadlines;
    auto source = std::make_shared<FakeWifiSource const>([&](Clock::time_point deadline) {
        deadlines.push_back(deadline);
        return SourceResult { { raw("Home", Current, "6", -40) }, {} };
    });

    auto before = Clock::now();
    EXPECT_THAT(describe_all(call(std::nullopt, { source })), ElementsAre("Home|6|current|-40|-"));
    EXPECT_THAT(describe_all(call(std::numeric_limits<std::uint64_t>::max(), { source })), ElementsAre("Home|6|current|-40|-"));

    ASSERT_EQ(deadlines.size(), 2u);
    EXPECT_GE(deadlines[0], before + std::chrono::milliseconds(8000));
    EXPECT_LE(deadlines[0], Clock::now() + std::chrono::milliseconds(8000));
    EXPECT_EQ(deadlines[1], Clock::time_point::max());
}

TEST_F(WifiScanCommand, a_late_scan_is_abandoned_and_its_result_dropped)
{
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto slow = std::make_shared<FakeWifiSource const>([released, finished](Clock::time_point) {
        released.wait();
        finished->store(true);
        return SourceResult { { raw("Late", Scan, "1") }, {} };
    });

    EXPECT_THAT(call(50, { slow }), ErrorMessage("Wi-Fi scan timed out."));
    EXPECT_FALSE(finished->load());
    release->set_value();
}

TEST_F(WifiScanCommand, a_hanging_tool_times_out_the_call_and_is_killed)
{
    FakeNmcli nmcli(Json { { "fail", { { "query", "wifi-list" }, { "hang", true } } } });
    platform::wifi::Sources sources { std::make_shared<platform::wifi::NetworkManagerSource const>(nmcli.source()) };

    EXPECT_THAT(call(2000, sources), ErrorMessage("Wi-Fi scan timed out."));

    auto pids = nmcli.hanging_pids();
    ASSERT_EQ(pids.size(), 2u);
    // The tool is killed at the call's deadline by the scan, which the call no longer waits for.
    EXPECT_TRUE(kestrin::testing::eventually([&] { return std::ranges::all_of(pids, testing::process_has_ended); }));
    for (auto pid : pids)
        EXPECT_TRUE(testing::process_has_ended(pid)) << pid;
}

TEST_F(WifiScanCommand, a_scan_that_throws_fails_the_task)
{
    auto broken = std::make_shared<FakeWifiSource const>(
        [](Clock::time_point) -> SourceResult { throw std::runtime_error("source crashed"); });

    EXPECT_THAT(call(1000, { broken }), ErrorMessage("Wi-Fi scan task failed: source crashed"));
}

}
}
