#include "modules/bluetooth/device.h"

#include "support/test_support.h"

#include <algorithm>

namespace kestrin::modules::bluetooth {
namespace {

using namespace commands;
using platform::ble::Address;
using platform::ble::PeripheralProperties;
using platform::ble::Uuid;

TEST(RobotDetection, NamesMatchTrimmedWithoutAsciiCase)
{
    struct Case {
        std::string_view name;
        std::string_view pattern;
        bool matches;
    };
    Case const cases[] = {
        { " rez_avide ", "REZ_AVIDE", true },
        { "REZ_AVIDE_12", "avide", true },
        { "REZ_AVIDE_12", " AVIDE\t", true },
        { "REZ-AVIDE", "REZ_AVIDE", false },
        { "ÄREZ_AVIDE", "ärez", false },
        { "Speaker", "", false },
        { "Speaker", "   ", false },
    };
    for (auto const& [name, pattern, matches] : cases)
        EXPECT_EQ(kestrin_name_matches(name, pattern), matches) << name << " / " << pattern;
}

PeripheralProperties with_service_data(platform::ble::Bytes data, std::uint16_t service = 0x00ff)
{
    PeripheralProperties properties;
    properties.service_data[Uuid::from_u16(service)] = std::move(data);
    return properties;
}

TEST(RobotDetection, TheDeviceIdComesFromTenBytesOfServiceData)
{
    struct Case {
        std::optional<PeripheralProperties> properties;
        std::optional<std::string> id;
    };
    Case const cases[] = {
        { with_service_data({ 0x01, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18 }), "LV-A1B2-C3D4-E5F6-0718" },
        { with_service_data({ 0x01, 0x77, 0x0a, 0x0b, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff }), "LV-0A0B-0000-0000-FFFF" },
        { with_service_data({ 0x01, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07 }), std::nullopt },
        { with_service_data({ 0x01, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29 }), std::nullopt },
        { with_service_data({ 0x02, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18 }), std::nullopt },
        { with_service_data({ 0x01, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18 }, 0x00fe), std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (auto const& [properties, id] : cases)
        EXPECT_EQ(parse_kestrin_device_id(properties), id);
}

TEST(RobotDetection, ARobotIsNamedSoOrAdvertisesItsService)
{
    auto const id = platform::ble::peripheral_id_for_address(*Address::parse("C0:FF:EE:00:00:01"));
    auto const address = *Address::parse("C0:FF:EE:00:00:01");
    PeripheralProperties named;
    named.device_name = "  rez_avide  ";
    named.local_name = "ignored";
    PeripheralProperties advertised;
    advertised.local_name = "Speaker";
    advertised.rssi = -61;
    advertised.services = { Uuid::from_u16(0x180f), Uuid::from_u16(0x00ff) };
    PeripheralProperties with_data = with_service_data({ 0x02 });
    PeripheralProperties other;
    other.services = { Uuid::from_u16(0x180f) };

    struct Case {
        std::optional<PeripheralProperties> properties;
        BluetoothDeviceSummary summary;
    };
    std::string const id_text = "00000000-0000-0000-0000-c0ffee000001";
    Case const cases[] = {
        { named, { id_text, "C0:FF:EE:00:00:01", "  rez_avide  ", std::nullopt, true, std::nullopt } },
        { advertised, { id_text, "C0:FF:EE:00:00:01", "Speaker", -61, true, std::nullopt } },
        { with_data, { id_text, "C0:FF:EE:00:00:01", std::nullopt, std::nullopt, true, std::nullopt } },
        { other, { id_text, "C0:FF:EE:00:00:01", std::nullopt, std::nullopt, false, std::nullopt } },
        { std::nullopt, { id_text, "C0:FF:EE:00:00:01", std::nullopt, std::nullopt, false, std::nullopt } },
    };
    for (auto const& [properties, summary] : cases)
        EXPECT_EQ(summary_from_properties(id, address, properties), summary) << summary.name.value_or("<unnamed>");
}

BluetoothDeviceSummary device(std::optional<std::string> name, std::optional<std::int16_t> rssi, bool robot)
{
    return { name.value_or("id"), "00:00:00:00:00:00", std::move(name), rssi, robot, std::nullopt };
}

TEST(DeviceOrder, RobotsThenStrongestThenNames)
{
    std::vector<BluetoothDeviceSummary> devices {
        device("loud", -30, false),
        device("far robot", -70, true),
        device("silent", std::nullopt, false),
        device("alpha", -50, false),
        device("Alpha", -50, false),
        device(std::nullopt, -50, false),
        device("Alph", -50, false),
        device("near robot", -40, true),
    };
    std::stable_sort(devices.begin(), devices.end(), [](auto const& a, auto const& b) { return device_summary_order(a, b) < 0; });
    std::vector<std::string> order;
    for (auto const& summary : devices)
        order.push_back(summary.name.value_or("<unnamed>"));
    EXPECT_THAT(order, ::testing::ElementsAre("near robot", "far robot", "loud", "<unnamed>", "Alph", "Alpha", "alpha", "silent"));
    EXPECT_EQ(device_summary_order(device("same", -50, false), device("same", -50, false)), std::strong_ordering::equal);
}

TEST(DeviceChoice, IdsAndDisclosedAddressesMatchExactly)
{
    auto const address = *Address::parse("C0:FF:EE:00:00:01");
    auto const id = platform::ble::peripheral_id_for_address(address);
    struct Case {
        Address address;
        std::string_view requested;
        bool matches;
    };
    Case const cases[] = {
        { address, "00000000-0000-0000-0000-c0ffee000001", true },
        { address, "00000000-0000-0000-0000-C0FFEE000001", false },
        { address, " 00000000-0000-0000-0000-c0ffee000001", false },
        { address, "C0:FF:EE:00:00:01", true },
        { address, "c0:ff:ee:00:00:01", false },
        // An undisclosed address names no device.
        { Address {}, "00:00:00:00:00:00", false },
    };
    for (auto const& [peripheral_address, requested, matches] : cases)
        EXPECT_EQ(peripheral_matches_device_id(id, peripheral_address, requested), matches) << requested;
}

}
}
