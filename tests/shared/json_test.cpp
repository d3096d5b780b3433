#include "shared/json.h"

#include "support/test_support.h"

namespace kestrin::shared::json {
namespace {

using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using ::testing::HasSubstr;

TEST(Json, strict_reader_refuses_a_repeated_key_at_any_depth)
{
    EXPECT_THAT(parse(R"({"a":1,"a":2})", DuplicateKeys::Refuse), ErrorMessage(HasSubstr("duplicate key \"a\"")));
    EXPECT_THAT(parse(R"({"x":[{"b":1,"b":1}]})", DuplicateKeys::Refuse), ErrorMessage(HasSubstr("\"b\"")));
    EXPECT_THAT(parse(R"({"a":{"a":1},"b":{"a":2}})", DuplicateKeys::Refuse), IsOk());
    EXPECT_THAT(parse_ordered(R"({"a":1,"a":2})", DuplicateKeys::Refuse), ErrorMessage(HasSubstr("duplicate")));
}

TEST(Json, lenient_reader_keeps_the_last_value)
{
    auto value = parse(R"({"a":1,"a":2})");
    ASSERT_THAT(value, IsOk());
    EXPECT_EQ((*value)["a"], 2);
}

TEST(Json, trailing_text_is_an_error)
{
    EXPECT_THAT(parse("{} x"), ErrorMessage(HasSubstr("parse error")));
}

TEST(Json, leading_value_ends_where_the_reader_stops)
{
    using Kind = LeadingValue::Kind;
    struct Case {
        std::string_view text;
        Kind kind;
        std::size_t end;
    };
    Case const cases[] = {
        { R"({"a":[1,"}"]} {"b":2})", Kind::Complete, 13 },
        { "\xEF\xBB\xBF{}", Kind::Complete, 5 },
        { "12 34", Kind::Complete, 2 },
        { "12{", Kind::Complete, 2 },
        { "-0.5e3,", Kind::Complete, 6 },
        { "\"x\"y", Kind::Complete, 3 },
        { "nullx", Kind::Complete, 4 },
        { R"({"a":[1,)", Kind::Incomplete, 0 },
        { "tru", Kind::Incomplete, 0 },
        { "\xEF\xBB", Kind::Incomplete, 0 },
        { "\xEF\xBB\xBF", Kind::Incomplete, 0 },
        { "", Kind::Incomplete, 0 },
        { "}", Kind::Invalid, 0 },
        { "trx", Kind::Invalid, 0 },
        { "\xEF\xBB\xBF\xEF\xBB\xBF{}", Kind::Invalid, 0 },
        { "1e99999", Kind::Invalid, 0 },
    };
    for (auto const& test : cases) {
        auto value = read_leading_value(test.text);
        EXPECT_EQ(value.kind, test.kind) << test.text;
        EXPECT_EQ(value.end, test.end) << test.text;
    }
}

TEST(Json, dumps_replace_invalid_utf8_and_pretty_ends_with_a_line_feed)
{
    Json value = { { "k", std::string("a\xff" "b") } };
    EXPECT_EQ(dump_compact(value), "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
    OrderedJson ordered = { { "z", 1 }, { "a", 2 } };
    EXPECT_EQ(dump_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": 2\n}\n");
}

}
}
