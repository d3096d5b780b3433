#include "modules/maintenance/ports.h"

#include "platform/serial/fake_enumerator.h"
#include "support/test_support.h"

namespace kestrin::modules::maintenance::ports {
namespace {

using kestrin::testing::ErrorMessage;
using nlohmann::json;
using platform::serial::SerialPortEntry;
using platform::serial::UsbPortInfo;

SerialPortEntry usb(std::string path, std::optional<std::uint8_t> interface, std::optional<std::string> serial, std::optional<std::string> location = "1-2",
    std::uint16_t vid = kBridgeVendorId, std::uint16_t pid = kBridgeProductId)
{
    UsbPortInfo info { vid, pid, std::move(serial), "wch.cn", "USB Dual_Serial", interface, std::move(location) };
    return { std::move(path), info };
}

json listed(std::vector<SerialPortEntry> entries)
{
    platform::serial::FakeSerialEnumerator enumerator(std::move(entries));
    return MUST(list_robot_ports(enumerator));
}

TEST(RobotPorts, a_bridge_with_both_channels_is_one_record_keyed_by_its_serial_number)
{
    auto ports = listed({ usb("/dev/ttyACM0", 1, "5A7B001234"), usb("/dev/ttyACM1", 3, "5A7B001234") });
    EXPECT_EQ(ports, json::parse(R"([{
        "id": "usb:1a86:55d2:5A7B001234:channel-b", "device": "/dev/ttyACM1", "aliases": ["/dev/ttyACM1"], "platform": "linux",
        "channel": "B", "description": "USB Dual_Serial", "hwid": "USB VID:PID=1A86:55D2 SER=5A7B001234 LOCATION=1-2",
        "vid": 6790, "pid": 21970, "serial_number": "5A7B001234", "location": "1-2", "protocol_verified": true,
        "vision_port": "/dev/ttyACM0", "vision_aliases": ["/dev/ttyACM0"], "vision_description": "USB Dual_Serial"}])"));
}

TEST(RobotPorts, entries_are_filtered_classified_and_grouped)
{
    struct Case {
        char const* name;
        std::vector<SerialPortEntry> entries;
        json expected; // per record: id, device, vision_port
    };
    std::vector<Case> const cases {
        { "only channel A", { usb("/dev/ttyACM0", 1, "S1") }, json::array() },
        { "only channel B", { usb("/dev/ttyUSB7", 3, "S1") }, json::array({ { "usb:1a86:55d2:S1:channel-b", "/dev/ttyUSB7", nullptr } }) },
        { "interfaces 0 and 2, other ids, non-candidate nodes",
            { usb("/dev/ttyACM0", 0, "S1"), usb("/dev/ttyACM2", 2, "S1"), usb("/dev/ttyACM3", 3, "S1", "1-2", 0x1A86, 0x7523),
                usb("/dev/ttyACM4", 3, "S1", "1-2", 0x0403, 0x55D2), usb("/dev/ttyS0", 3, "S1"), usb("/dev/cu.wchusbserialS13", 3, "S1"),
                usb("/dev/ttyACM", 3, "S1"), SerialPortEntry { "/dev/ttyACM9", std::nullopt } },
            json::array() },
        { "an empty serial number falls through to the location",
            { usb("/dev/ttyCH343USB1", 3, "", "3-1.4"), usb("/dev/ttyCH343USB0", 1, "", "3-1.4") },
            json::array({ { "usb:1a86:55d2:3-1.4:channel-b", "/dev/ttyCH343USB1", "/dev/ttyCH343USB0" } }) },
        { "two bridges in key order, each channel paired with its own",
            { usb("/dev/ttyACM2", 1, "ZZ"), usb("/dev/ttyACM3", 3, "ZZ"), usb("/dev/ttyACM1", 3, "AA"), usb("/dev/ttyACM0", 1, "AA") },
            json::array({ { "usb:1a86:55d2:AA:channel-b", "/dev/ttyACM1", "/dev/ttyACM0" }, { "usb:1a86:55d2:ZZ:channel-b", "/dev/ttyACM3", "/dev/ttyACM2" } }) },
        { "a channel A whose key has no channel B is dropped",
            { usb("/dev/ttyACM0", 1, "AA"), usb("/dev/ttyACM1", 3, "BB") }, json::array({ { "usb:1a86:55d2:BB:channel-b", "/dev/ttyACM1", nullptr } }) },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto summary = json::array();
        for (auto const& port : listed(test.entries))
            summary.push_back({ port["id"], port["device"], port["vision_port"] });
        EXPECT_EQ(summary, test.expected);
    }
}

TEST(RobotPorts, a_missing_serial_and_location_and_channel_b_alone_read_as_the_record_says)
{
    auto ports = listed({ usb("/dev/ttyUSB0", 3, "", std::nullopt) });
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0]["hwid"], "USB VID:PID=1A86:55D2");
    EXPECT_EQ(ports[0]["serial_number"], "") << "reported, though empty";
    EXPECT_TRUE(ports[0]["location"].is_null());
    EXPECT_EQ(ports[0]["id"], "usb:1a86:55d2:ttyUSB0:channel-b");
    EXPECT_EQ(ports[0]["vision_aliases"], json::array());
    EXPECT_EQ(ports[0]["vision_description"], "");
}

TEST(RobotPorts, a_bridge_seen_under_several_nodes_lists_them_all_in_name_order)
{
    auto ports = listed({ usb("/dev/ttyUSB3", 3, "S"), usb("/dev/ttyACM3", 3, "S"), usb("/dev/ttyACM9", 1, "S"), usb("/dev/ttyACM2", 1, "S") });
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0]["device"], "/dev/ttyACM3");
    EXPECT_EQ(ports[0]["aliases"], json({ "/dev/ttyACM3", "/dev/ttyUSB3" }));
    EXPECT_EQ(ports[0]["vision_aliases"], json({ "/dev/ttyACM2", "/dev/ttyACM9" }));
}

TEST(RobotPorts, the_name_fallback_classifies_and_keys_entries_without_an_interface_number)
{
    auto record = [](std::string name) { return *usb_port_record(usb(std::move(name), std::nullopt, std::nullopt, std::nullopt)); };
    EXPECT_EQ(classify(record("/dev/cu.wchusbserialXYZ3")), Channel::B);
    EXPECT_EQ(classify(record("/dev/cu.usbmodemXYZ1")), Channel::A);
    EXPECT_EQ(classify(record("/dev/ttyACM3")), std::nullopt) << "the fallback needs one of the two name prefixes";
    EXPECT_EQ(classify(record("/dev/cu.wchusbserialXYZ2")), std::nullopt);
    EXPECT_EQ(port_group_key(record("/dev/cu.wchusbserialXYZ3")), "XYZ");
    EXPECT_EQ(port_group_key(record("/dev/cu.usbmodemXYZ1")), "XYZ");
    EXPECT_EQ(port_group_key(record("/dev/cu.usbmodemXYZ2")), "cu.usbmodemXYZ2");
    EXPECT_EQ(port_group_key(record("/dev/ttyACM0")), "ttyACM0");
    EXPECT_TRUE(port_name_order(record("/dev/cu.wchusbserialZ3"), record("/dev/cu.usbmodemA3")));
    EXPECT_FALSE(port_name_order(record("/dev/cu.usbmodemA3"), record("/dev/cu.wchusbserialZ3")));
}

TEST(RobotPorts, the_description_prefers_the_product_text_even_when_empty)
{
    auto entry = usb("/dev/ttyACM1", 3, "S");
    entry.usb->product = "";
    EXPECT_EQ(usb_port_record(entry)->description, "");
    entry.usb->product.reset();
    EXPECT_EQ(usb_port_record(entry)->description, "wch.cn");
    entry.usb->manufacturer.reset();
    EXPECT_EQ(usb_port_record(entry)->description, "");
}

TEST(RobotPorts, an_enumeration_failure_is_the_only_error)
{
    platform::serial::FakeSerialEnumerator failing(Error::from_message("No such file or directory"));
    EXPECT_THAT(list_robot_ports(failing), ErrorMessage("枚举 Linux 串口失败：No such file or directory"));
    EXPECT_EQ(listed({}), json::array()) << "no robot is no error";
}

}
}
