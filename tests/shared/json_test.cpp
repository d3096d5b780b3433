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

TEST(Json, dumps_replace_invalid_utf8_and_pretty_ends_with_a_line_feed)
{
    Json value = { { "k", std::string("a\xff" "b") } };
    EXPECT_EQ(dump_compact(value), "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
    OrderedJson ordered = { { "z", 1 }, { "a", 2 } };
    EXPECT_EQ(dump_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": 2\n}\n");
}

}
}
