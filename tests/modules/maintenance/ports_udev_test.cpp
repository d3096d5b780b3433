// The libudev enumerator inside a device tree mocked by umockdev-run: a 1A86:55D2 bridge bound to cdc_acm.

#include "shared/spawn.h"
#include "support/test_support.h"
#include "support/test_command.h"

#include <nlohmann/json.hpp>

namespace kestrin::modules::maintenance {
namespace {

using nlohmann::json;

TEST(RobotPortsOnUdev, the_cdc_acm_bridge_is_one_record_with_its_data_interfaces_as_channels)
{
    auto device_tree = kestrin::testing::fixtures_dir() / "serial" / "kestrin-bridge-cdc-acm.umockdev";
    auto command = kestrin::testing::test_command({ "umockdev-run", "--device", device_tree.string(), "--", KESTRIN_PORTS_PROBE });
    auto output = MUST(shared::process::run(command));
    ASSERT_TRUE(output.success()) << output.stdout_bytes << output.stderr_bytes;
    auto ports = json::parse(output.stdout_bytes);
    ASSERT_EQ(ports.size(), 1u) << ports;
    EXPECT_EQ(ports[0]["id"], "usb:1a86:55d2:5A7B001234:channel-b");
    EXPECT_EQ(ports[0]["device"], "/dev/ttyACM1");
    EXPECT_EQ(ports[0]["vision_port"], "/dev/ttyACM0");
    EXPECT_EQ(ports[0]["location"], "1-2.1");
    EXPECT_EQ(ports[0]["hwid"], "USB VID:PID=1A86:55D2 SER=5A7B001234 LOCATION=1-2.1");
    EXPECT_EQ(ports[0]["description"], "USB Dual_Serial");
    EXPECT_EQ(ports[0]["vision_description"], "USB Dual_Serial");
}

}
}
