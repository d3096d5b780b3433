#include "platform/ble/types.h"

#include "shared/ids.h"
#include "shared/text.h"

#include <fmt/format.h>

namespace kestrin::platform::ble {

namespace {

std::optional<std::uint8_t> hex_digit(char c)
{
    auto const value = shared::text::hex_digit_value(static_cast<unsigned char>(c));
    if (value < 0)
        return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

}

Uuid Uuid::from_u16(std::uint16_t short_uuid)
{
    // 00000000-0000-1000-8000-00805f9b34fb
    Uuid uuid { { 0, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0x80, 0x5f, 0x9b, 0x34, 0xfb } };
    uuid.bytes[2] = static_cast<std::uint8_t>(short_uuid >> 8);
    uuid.bytes[3] = static_cast<std::uint8_t>(short_uuid & 0xff);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    auto canonical = shared::ids::parse_uuid(text);
    if (!canonical)
        return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < canonical->size(); ++i) {
        if ((*canonical)[i] == '-')
            continue;
        auto high = hex_digit((*canonical)[i]);
        auto low = hex_digit((*canonical)[i + 1]);
        if (!high || !low || byte >= uuid.bytes.size())
            return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(*high << 4 | *low);
        ++i;
    }
    if (byte != uuid.bytes.size())
        return std::nullopt;
    return uuid;
}

std::string Uuid::text() const
{
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

bool Uuid::is_nil() const
{
    return *this == Uuid {};
}

std::optional<Address> Address::parse(std::string_view text)
{
    if (text.size() != 17)
        return std::nullopt;
    Address address;
    for (std::size_t i = 0; i < 6; ++i) {
        auto high = hex_digit(text[i * 3]);
        auto low = hex_digit(text[i * 3 + 1]);
        if (!high || !low || (i < 5 && text[i * 3 + 2] != ':'))
            return std::nullopt;
        address.bytes[i] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return address;
}

std::string Address::text() const
{
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
}

bool Address::is_undisclosed() const
{
    return *this == Address {};
}

PeripheralId peripheral_id_for_address(Address const& address)
{
    PeripheralId id;
    std::copy(address.bytes.begin(), address.bytes.end(), id.bytes.begin() + 10);
    return id;
}

std::string_view adapter_state_name(AdapterState state)
{
    switch (state) {
    case AdapterState::PoweredOn:
        return "PoweredOn";
    case AdapterState::PoweredOff:
        return "PoweredOff";
    case AdapterState::Unknown:
        break;
    }
    return "Unknown";
}

std::optional<std::uint8_t> property::from_name(std::string_view name)
{
    static constexpr std::pair<std::string_view, std::uint8_t> kNames[] {
        { "broadcast", broadcast },
        { "read", read },
        { "write-without-response", write_without_response },
        { "write", write },
        { "notify", notify },
        { "indicate", indicate },
        { "authenticated-signed-writes", authenticated_signed_writes },
        { "extended-properties", extended_properties },
    };
    for (auto const& [known, bit] : kNames) {
        if (known == name)
            return bit;
    }
    return std::nullopt;
}

}
