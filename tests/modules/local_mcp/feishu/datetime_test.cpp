// Date-times of the workspace tools, read in a zone with daylight saving (this executable sets TZ).

#include "modules/local_mcp/feishu/datetime.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace kestrin::modules::local_mcp::feishu {
namespace {

class BerlinTime : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A rule of its own, so the test needs no zoneinfo files: CET, CEST from the last Sunday of March
        // 02:00 to the last Sunday of October 03:00.
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
};

std::optional<std::string> rewritten(std::string_view text)
{
    auto parsed = parse_datetime(text);
    if (!parsed)
        return std::nullopt;
    return format_rfc3339(*parsed);
}

TEST_F(BerlinTime, lenient_forms_are_rewritten_in_rfc3339)
{
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        { "2026-11-30T15:00:00+08:00", "2026-11-30T15:00:00+08:00" },
        { "2026-11-30t15:00:00z", "2026-11-30T15:00:00+00:00" },
        { "2026-11-30 15:00:00Z", "2026-11-30T15:00:00+00:00" },
        { "  2026-11-30T15:00:00.5-03:30 ", "2026-11-30T15:00:00.500-03:30" },
        { "2026-11-30T15:00:00.000001+00:00", "2026-11-30T15:00:00.000001+00:00" },
        { "2026-11-30T15:00:00.123456789Z", "2026-11-30T15:00:00.123456789+00:00" },
        { "2026-11-30T15:00:00.1234567891Z", std::nullopt },
        { "2026-11-30T15:00:00.000Z", "2026-11-30T15:00:00+00:00" },
        { "2026-11-30T23:59:60Z", std::nullopt },
        { "2026-02-30T10:00:00Z", std::nullopt },
        { "2026-11-30T15:00+08:00", "2026-11-30T15:00:00+08:00" },
        { "2026-11-30T15:00+0800", "2026-11-30T15:00:00+08:00" },
        { "2026-11-30T15:00:00+0800", "2026-11-30T15:00:00+08:00" },
        { "2026-11-30T15:00:00.25+0800", "2026-11-30T15:00:00.250+08:00" },
        { "2026-1-3T9:05+01:00", "2026-01-03T09:05:00+01:00" },
        // Without an offset: the local zone, winter and summer.
        { "2026-11-30T15:00", "2026-11-30T15:00:00+01:00" },
        { "2026-07-01T15:00:00", "2026-07-01T15:00:00+02:00" },
        { "2026-07-01T15:00:00.75", "2026-07-01T15:00:00.750+02:00" },
        // The repeated hour gives the earlier instant; the skipped hour fails.
        { "2026-10-25T02:30:00", "2026-10-25T02:30:00+02:00" },
        { "2026-03-29T02:30:00", std::nullopt },
        { "2026-03-29T03:30:00", "2026-03-29T03:30:00+02:00" },
        { "", std::nullopt },
        { "tomorrow", std::nullopt },
        { "2026-11-30", std::nullopt },
        // The instant counts nanoseconds in 64 bits: from 1677-09-21 to 2262-04-11, less a day at each end for the
        // offset. Outside, a date is refused rather than wrapped into another century.
        { "9999-12-31T23:59:59Z", std::nullopt },
        { "9999-12-31T23:59:59.999999999-23:59", std::nullopt },
        { "0000-01-01T00:00:00Z", std::nullopt },
        { "1677-09-22T00:00:00Z", std::nullopt },
        { "1677-09-23T00:00:00Z", "1677-09-23T00:00:00+00:00" },
        { "2262-04-10T23:47:16Z", "2262-04-10T23:47:16+00:00" },
        { "2262-04-10T23:47:17Z", std::nullopt },
        { "9999-12-31 23:59:59Z", std::nullopt },
        { "9999-12-31T23:59:59+0800", std::nullopt },
        { "9999-12-31T23:59", std::nullopt },
        { "1600-06-01 12:00", std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(rewritten(test.text), test.expected);
    }
}

TEST(Rfc3339, strict_reading)
{
    auto const base = parse_rfc3339("2026-11-30T15:00:00Z");
    ASSERT_TRUE(base);
    EXPECT_EQ(parse_rfc3339("2026-11-30T23:00:00+08:00")->instant, base->instant);
    EXPECT_EQ(parse_rfc3339("2026-11-30T10:00:00-05:00")->instant, base->instant);
    for (std::string_view refused : { "2026-11-30 15:00:00Z", "2026-11-30T15:00:00", "2026-11-30T15:00Z", "2026-11-30T15:00:00+0800",
             "2026-11-30T15:00:00.Z", "2026-1-30T15:00:00Z", "2026-11-30T15:00:60Z", "2026-11-30T24:00:00Z", "2026-11-30T15:00:00Z " }) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(parse_rfc3339(refused));
    }
}

TEST(Rfc3339, saturating_reading_keeps_far_instants_on_their_side)
{
    EXPECT_EQ(parse_rfc3339_saturating("9999-12-31T23:59:59Z"), Instant::max());
    EXPECT_EQ(parse_rfc3339_saturating("0001-01-01T00:00:00+23:59"), Instant::min());
    EXPECT_EQ(parse_rfc3339_saturating("2026-11-30T23:00:00+08:00"), parse_rfc3339("2026-11-30T15:00:00Z")->instant);
    EXPECT_EQ(parse_rfc3339_saturating("2026-11-30 15:00:00Z"), std::nullopt);
}

TEST(Dates, one_or_two_digits_and_real_days)
{
    EXPECT_EQ(format_date(*parse_date("2026-1-5")), "2026-01-05");
    EXPECT_EQ(format_date(*parse_date("2028-02-29")), "2028-02-29");
    EXPECT_FALSE(parse_date("2026-02-29"));
    EXPECT_FALSE(parse_date("2026-11-30T00:00"));
    EXPECT_FALSE(parse_date("26-11-30"));
}

}
}
