#include "platform/ble/types.h"

#include "support/test_support.h"

namespace kestrin::platform::ble {
namespace {

TEST(BleTypes, ShortUuidsLieOnTheBluetoothBase)
{
    EXPECT_EQ(Uuid::from_u16(0x00ff).text(), "000000ff-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(Uuid::from_u16(0xff01).text(), "0000ff01-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(Uuid::parse("0000FF01-0000-1000-8000-00805F9B34FB"), Uuid::from_u16(0xff01));
    EXPECT_EQ(Uuid::parse("0000ff0100001000800000805f9b34fb"), Uuid::from_u16(0xff01));
    EXPECT_EQ(Uuid::parse("ff01"), std::nullopt);
    EXPECT_TRUE(Uuid {}.is_nil());
}

TEST(BleTypes, AddressesAreUpperCaseColonSeparated)
{
    auto address = Address::parse("c0:ff:ee:00:3f:2a");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->text(), "C0:FF:EE:00:3F:2A");
    EXPECT_FALSE(address->is_undisclosed());
    EXPECT_TRUE(Address {}.is_undisclosed());
    EXPECT_EQ(Address {}.text(), "00:00:00:00:00:00");
    for (auto bad : { "C0:FF:EE:00:3F", "C0-FF-EE-00-3F-2A", "C0:FF:EE:00:3F:2G", "C0:FF:EE:00:3F:2A:" })
        EXPECT_EQ(Address::parse(bad), std::nullopt) << bad;
}

TEST(BleTypes, PeripheralIdsFollowFromTheAddress)
{
    auto address = *Address::parse("C0:FF:EE:00:3F:2A");
    EXPECT_EQ(peripheral_id_for_address(address).text(), "00000000-0000-0000-0000-c0ffee003f2a");
    EXPECT_NE(peripheral_id_for_address(address), peripheral_id_for_address(*Address::parse("C0:FF:EE:00:3F:2B")));
}

}
}
