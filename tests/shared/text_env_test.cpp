#include "shared/env.h"
#include "shared/text.h"

#include "support/test_support.h"

namespace kestrin::shared {
namespace {

TEST(Text, trim_removes_unicode_white_space_only_at_the_ends)
{
    EXPECT_EQ(text::trim("\u3000\u00a0 a b \t\u2003\n"), "a b");
    EXPECT_EQ(text::trim("\u200b x"), "\u200b x"); // ZERO WIDTH SPACE is not White_Space
    EXPECT_EQ(text::trim("   "), "");
    EXPECT_EQ(text::trim("\xff  "), "\xff");
}

TEST(Text, lossy_decoding_replaces_each_invalid_sequence)
{
    EXPECT_EQ(text::decode_lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
    EXPECT_EQ(text::decode_lossy_utf8("\xe4\xbd"), "\uFFFD"); // truncated three-byte sequence
    EXPECT_EQ(text::decode_lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD"); // surrogate
    EXPECT_EQ(text::decode_lossy_utf8("中文"), "中文");
}

struct SwitchCase {
    char const* value;
    bool on;
};

TEST(Text, first_invalid_utf8_leaves_an_unfinished_last_sequence_alone)
{
    struct Case {
        std::string_view text;
        std::optional<std::size_t> invalid;
    };
    Case const cases[] = {
        { "caf\xc3\xa9", std::nullopt },
        { "caf\xc3", std::nullopt },
        { "\xe6\x88", std::nullopt },
        { "\xf0\x9f\x98", std::nullopt },
        { "caf\xc3(", 3 },
        { "a\xff", 1 },
        { "ab\x80", 2 },
        { "\xc0\xaf", 0 },
        { "x\xed\xa0", 1 },
        { "\xf4\x90", 0 },
        { "ok\xe6\x88\x91\xf5", 5 },
    };
    for (auto const& test : cases)
        EXPECT_EQ(text::first_invalid_utf8(test.text), test.invalid) << test.text;
}

TEST(Env, switch_rule)
{
    SwitchCase const cases[] = {
        { "1", true }, { " TRUE\u3000", true }, { "Yes", true }, { "on", true },
        { "0", false }, { "", false }, { "enabled", false }, { "1 1", false }, { "\xff", false },
    };
    for (auto const& [value, on] : cases) {
        env::MapEnvironment environment { { "SWITCH", value } };
        EXPECT_EQ(env::switch_enabled(environment, "SWITCH"), on) << value;
    }
    EXPECT_FALSE(env::switch_enabled(env::MapEnvironment {}, "SWITCH"));
}

struct NumberCase {
    char const* value;
    std::optional<std::uint64_t> number;
};

TEST(Env, unsigned_number_rule)
{
    NumberCase const cases[] = {
        { "42", 42 }, { " +42\u2003", 42 }, { "0", 0 }, { "18446744073709551615", 18446744073709551615ull },
        { "18446744073709551616", std::nullopt }, { "+", std::nullopt }, { "-1", std::nullopt },
        { "++1", std::nullopt }, { "1.5", std::nullopt }, { "", std::nullopt }, { "1 2", std::nullopt },
        { "\xef\xbc\x91", std::nullopt }, // FULLWIDTH DIGIT ONE
    };
    for (auto const& [value, number] : cases)
        EXPECT_EQ(env::parse_u64(value), number) << value;
}

TEST(Env, ports_fall_through_unset_and_invalid_candidates)
{
    env::MapEnvironment environment { { "A", "65536" }, { "B", " +8800 " }, { "C", "9000" } };
    EXPECT_EQ(env::port_from(environment, { "UNSET", "A", "B", "C" }, 8767), 8800);
    EXPECT_EQ(env::port_from(environment, { "A" }, 8767), 8767);
    env::MapEnvironment zero { { "P", "0" } };
    EXPECT_EQ(env::port_from(zero, { "P" }, 8767), 0);
    env::MapEnvironment invalid_utf8 { { "P", "80\xff" } };
    EXPECT_EQ(env::port_from(invalid_utf8, { "P" }, 8767), 8767);
}

}
}
