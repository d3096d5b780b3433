#include "platform/wifi/network_manager.h"

#include "platform/wifi/fake_nmcli.h"
#include "support/test_support.h"

#include <thread>

namespace kestrin::platform::wifi {
namespace {

using kestrin::testing::FakeNmcli;
using kestrin::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Json = shared::json::Json;
using Clock = std::chrono::steady_clock;

std::vector<std::string> const kListCall { "-t", "-f", "IN-USE,SSID,CHAN,SIGNAL,SECURITY", "device", "wifi", "list", "--rescan", "auto" };
std::vector<std::string> const kProfilesCall { "-t", "-f", "UUID,TYPE", "connection", "show" };

Clock::time_point soon() { return Clock::now() + std::chrono::seconds(20); }

RawNetwork network(std::string ssid, NetworkSource source, std::optional<std::string> channel = {},
    std::optional<std::uint8_t> percent = {}, std::vector<Security> security = {})
{
    return RawNetwork { std::move(ssid), std::nullopt, percent, std::move(security), std::move(channel), source };
}

Json const kAccessPoints = Json::array({
    { { "in_use", true }, { "ssid", "Home" }, { "chan", 6 }, { "signal", 70 }, { "security", "WPA2" } },
    { { "in_use", false }, { "ssid", "Cafe:Guest\\5G" }, { "chan", 149 }, { "signal", 40 }, { "security", "WPA1 WPA2" } },
    { { "in_use", false }, { "ssid", "" }, { "chan", 11 }, { "signal", 30 }, { "security", "WPA2" } },
    { { "in_use", false }, { "ssid", "Lounge" }, { "chan", 1 }, { "signal", 55 }, { "security", "" } },
});

Json const kConnections = Json::array({
    { { "name", "Office profile" }, { "uuid", "0b7c1f3e-5d3a-4c55-9a51-1f2d7e1c9a01" }, { "type", "802-11-wireless" }, { "ssid", "Office:Net\\2" } },
    { { "name", "Wired connection 1" }, { "uuid", "6a0f4b52-0c1e-4d7b-8f2e-2b9d3c4e5f02" }, { "type", "802-3-ethernet" } },
    { { "name", "Home" }, { "uuid", "9d2e8c71-3b4f-4a6e-b1c0-7e5f6a8b9c03" }, { "type", "802-11-wireless" }, { "ssid", "Home" } },
});

TEST(NetworkManagerSource, reports_access_points_then_the_ssids_of_saved_wifi_profiles)
{
    FakeNmcli nmcli(Json { { "access_points", kAccessPoints }, { "connections", kConnections } });

    auto result = nmcli.source().collect(soon());

    EXPECT_THAT(result.failures, IsEmpty());
    EXPECT_THAT(result.networks,
        ElementsAre(network("Home", NetworkSource::Current, "6", 70, { Security::Wpa2Personal }),
            network("Cafe:Guest\\5G", NetworkSource::Scan, "149", 40,
                { Security::WpaPersonal, Security::Wpa2Personal, Security::WpaPersonalMixed }),
            network("", NetworkSource::Scan, "11", 30, { Security::Wpa2Personal }),
            network("Lounge", NetworkSource::Scan, "1", 55, { Security::Open }),
            network("Office:Net\\2", NetworkSource::Saved), network("Home", NetworkSource::Saved)));
    EXPECT_THAT(nmcli.calls(),
        ElementsAre(kListCall, kProfilesCall,
            std::vector<std::string> { "-t", "-e", "no", "-f", "802-11-wireless.ssid", "connection", "show", "uuid",
                "0b7c1f3e-5d3a-4c55-9a51-1f2d7e1c9a01", "uuid", "9d2e8c71-3b4f-4a6e-b1c0-7e5f6a8b9c03" }));
}

TEST(NetworkManagerSource, asks_for_no_ssids_without_saved_wifi_profiles)
{
    FakeNmcli nmcli(Json { { "access_points", Json::array() }, { "connections", Json::array({ kConnections[1] }) } });

    auto result = nmcli.source().collect(soon());

    EXPECT_THAT(result.networks, IsEmpty());
    EXPECT_THAT(result.failures, IsEmpty());
    EXPECT_THAT(nmcli.calls(), ElementsAre(kListCall, kProfilesCall));
}

struct FailureCase {
    char const* name;
    Json fail;
    std::string failure;
    // Networks reported before the failing call.
    std::size_t networks;
    std::size_t calls;

    friend void PrintTo(FailureCase const& row, std::ostream* out) { *out << row.name; }
};

class NetworkManagerFailure : public ::testing::TestWithParam<FailureCase> { };

TEST_P(NetworkManagerFailure, is_recorded_and_ends_the_queries_that_would_fail_the_same_way)
{
    auto const& row = GetParam();
    FakeNmcli nmcli(Json { { "access_points", kAccessPoints }, { "connections", kConnections }, { "fail", row.fail } });

    auto result = nmcli.source().collect(soon());

    EXPECT_THAT(result.failures, ElementsAre(row.failure));
    EXPECT_THAT(result.networks, SizeIs(row.networks));
    EXPECT_THAT(nmcli.calls(), SizeIs(row.calls));
}

INSTANTIATE_TEST_SUITE_P(Runs, NetworkManagerFailure,
    ::testing::Values(
        FailureCase { "not_running",
            { { "query", "wifi-list" }, { "exit", 8 }, { "stderr", "Error: NetworkManager is not running.\n" } },
            "nmcli exited with exit status: 8: Error: NetworkManager is not running.", 0, 1 },
        FailureCase { "silent_exit", { { "query", "connections" }, { "exit", 1 }, { "stderr", " \n" } },
            "nmcli exited with exit status: 1", 4, 2 },
        FailureCase { "killed", { { "query", "ssids" }, { "signal", 9 } }, "nmcli exited with signal: 9 (SIGKILL)", 4, 3 },
        // Only the radio's listing failed: the saved profiles are still listed.
        FailureCase { "not_utf8", { { "query", "wifi-list" }, { "stdout_hex", "ff3a486f6d650a" } },
            "nmcli returned non-UTF-8 output: invalid UTF-8 sequence", 2, 3 },
        FailureCase { "no_wifi_device", { { "query", "wifi-list" }, { "exit", 10 }, { "stderr", "Error: No Wi-Fi device found.\n" } },
            "nmcli exited with exit status: 10: Error: No Wi-Fi device found.", 2, 3 },
        FailureCase { "access_points_killed", { { "query", "wifi-list" }, { "signal", 15 } }, "nmcli exited with signal: 15 (SIGTERM)", 2, 3 },
        FailureCase { "stderr_not_utf8", { { "query", "connections" }, { "exit", 3 }, { "stderr_hex", "62616420ff2062797465" } },
            "nmcli exited with exit status: 3: bad \xEF\xBF\xBD byte", 4, 2 }),
    [](auto const& info) { return std::string(info.param.name); });

TEST(NetworkManagerSource, a_missing_tool_is_a_start_failure)
{
    TempDir empty;
    NetworkManagerSource source({ .environment = std::map<std::string, std::string> { { "PATH", empty.path().string() } } });

    auto result = source.collect(soon());

    EXPECT_THAT(result.networks, IsEmpty());
    EXPECT_THAT(result.failures, ElementsAre("nmcli failed to start: No such file or directory"));
}

TEST(NetworkManagerSource, a_hanging_tool_is_killed_with_its_children_at_the_deadline)
{
    FakeNmcli nmcli(Json { { "access_points", kAccessPoints }, { "fail", { { "query", "wifi-list" }, { "hang", true } } } });

    auto result = nmcli.source().collect(Clock::now() + std::chrono::milliseconds(2000));

    EXPECT_THAT(result.networks, IsEmpty());
    EXPECT_THAT(result.failures, ElementsAre("nmcli timed out"));
    auto pids = nmcli.hanging_pids();
    ASSERT_THAT(pids, SizeIs(2));
    for (auto pid : pids)
        EXPECT_TRUE(testing::process_has_ended(pid)) << pid;
}

TEST(NetworkManagerSource, starts_nothing_once_the_deadline_has_passed)
{
    FakeNmcli nmcli(Json { { "access_points", kAccessPoints } });

    auto result = nmcli.source().collect(Clock::now() - std::chrono::milliseconds(1));

    EXPECT_THAT(result.failures, ElementsAre("nmcli timed out"));
    EXPECT_THAT(nmcli.calls(), IsEmpty());
}

TEST(TerseOutput, fields_split_at_unescaped_colons)
{
    struct Case {
        std::string_view line;
        std::vector<std::string> fields;
    };
    Case const cases[] {
        { "*:Home:6", { "*", "Home", "6" } },
        { R"( :Cafe\:Guest:149)", { " ", "Cafe:Guest", "149" } },
        { R"(back\\slash:x)", { R"(back\slash)", "x" } },
        { R"(ends\\:)", { R"(ends\)", "" } },
        { R"(a\\\:b)", { R"(a\:b)" } },
        { "::", { "", "", "" } },
        { "", { "" } },
        { R"(lone\x:tail\)", { R"(lone\x)", R"(tail\)" } },
    };
    for (auto const& row : cases)
        EXPECT_EQ(split_terse_line(row.line), row.fields) << row.line;
}

TEST(TerseOutput, security_column_names_the_supported_modes)
{
    struct Case {
        std::string_view column;
        std::vector<Security> modes;
    };
    Case const cases[] {
        { "", { Security::Open } },
        { "--", { Security::Open } },
        { "WEP", { Security::Wep } },
        { "WPA1", { Security::WpaPersonal } },
        { "WPA2 WPA3", { Security::Wpa2Personal, Security::Wpa3Personal, Security::Wpa3Transition } },
        { "WPA3", { Security::Wpa3Personal } },
        { "WPA2 802.1X", { Security::Wpa2Enterprise } },
        { "WPA1 WPA2 802.1X", { Security::WpaEnterprise, Security::Wpa2Enterprise, Security::WpaEnterpriseMixed } },
        { "WPA3 802.1X", { Security::Wpa3Enterprise } },
        { "802.1X", { Security::Enterprise } },
        { "OWE", { Security::Owe } },
        { "WPA2 WPA9", {} },
    };
    for (auto const& row : cases)
        EXPECT_EQ(security_from_nmcli(row.column), row.modes) << row.column;
}

}
}
