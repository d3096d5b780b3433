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

TEST(Json, every_reader_refuses_a_nul_byte_and_names_its_line_and_column)
{
    using namespace std::string_view_literals;
    struct Case {
        char const* name;
        std::string_view text;
        char const* message;
    };
    // The library alone takes the NUL for the end of the input and the first document for the whole.
    Case const cases[] = {
        { "another document after it", "{\"jsonrpc\":\"2.0\",\"id\":1}\0{\"not\":\"read\"}"sv, "parse error at line 1, column 25: NUL byte" },
        { "a repeated key after it", "{\"a\":1}\0{\"a\":1,\"a\":2}"sv, "parse error at line 1, column 8: NUL byte" },
        { "nothing after it", "{\"a\":1}\0"sv, "parse error at line 1, column 8: NUL byte" },
        { "space, then the NUL", "[1] \0 x"sv, "parse error at line 1, column 5: NUL byte" },
        { "a number ended by it", "12\0003"sv, "parse error at line 1, column 3: NUL byte" },
        { "on a line of its own", "{\n  \"a\": 1\n}\n\0"sv, "parse error at line 4, column 1: NUL byte" },
        { "inside the document", "{\n  \"a\": \0 1\n}"sv, "parse error at line 2, column 8: NUL byte" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        for (auto duplicates : { DuplicateKeys::Allow, DuplicateKeys::Refuse }) {
            EXPECT_THAT(parse(test.text, duplicates), ErrorMessage(test.message));
            EXPECT_THAT(parse_ordered(test.text, duplicates), ErrorMessage(test.message));
        }
        EXPECT_THAT(parse_nested_at_most(test.text, 512), ErrorMessage(test.message));
    }
    // Any other byte in the NUL's place is placed the same way by the library itself.
    EXPECT_THAT(parse("{\n  \"a\": x 1\n}"), ErrorMessage(HasSubstr("parse error at line 2, column 8:")));
    // Escaped, the character is text like any other.
    auto escaped = parse(R"({"a":"\u0000"})");
    ASSERT_THAT(escaped, IsOk());
    EXPECT_EQ((*escaped)["a"].get<std::string>(), std::string(1, '\0'));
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

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(std::size_t depth)
{
    std::string text;
    for (std::size_t level = 0; level < depth; ++level)
        text += "{\"k\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

std::string_view code_of(auto const& result) { return result ? std::string_view("accepted") : std::string_view(result.error().code); }

TEST(Json, every_reader_refuses_nesting_past_the_limit_unless_asked_for_more)
{
    struct Case {
        std::string name;
        std::string text;
        std::string_view code; // "accepted", or the error's code
    };
    // Too deep is told from no JSON at all by reading past the limit to the end, wherever the fault stands.
    Case const cases[] = {
        { "arrays at the limit", nested_arrays(kNestingLimit), "accepted" },
        { "objects at the limit", nested_objects(kNestingLimit), "accepted" },
        { "arrays one past", nested_arrays(kNestingLimit + 1), kNestedTooDeep },
        { "objects one past", nested_objects(kNestingLimit + 1), kNestedTooDeep },
        { "arrays 150000 deep", nested_arrays(150'000), kNestedTooDeep },
        { "an unfinished deep document", std::string(100'000, '['), kInvalidJson },
        { "a deep document and stray text", nested_arrays(200) + " x", kInvalidJson },
        { "a deep document and a NUL byte", nested_arrays(200) + std::string(1, '\0'), kInvalidJson },
        { "invalid UTF-8 below the limit", std::string(200, '[') + "\"\xff\"" + std::string(200, ']'), kInvalidJson },
        { "a bad token below the limit", std::string(200, '[') + "tru" + std::string(200, ']'), kInvalidJson },
        { "repeated keys below the limit", std::string(200, '[') + R"({"a":1,"a":2})" + std::string(200, ']'), kNestedTooDeep },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        for (auto duplicates : { DuplicateKeys::Allow, DuplicateKeys::Refuse }) {
            auto const sorted = parse(test.text, duplicates);
            auto const ordered = parse_ordered(test.text, duplicates);
            EXPECT_EQ(code_of(sorted), test.code);
            EXPECT_EQ(code_of(ordered), test.code);
            if (test.code == kNestedTooDeep) {
                EXPECT_THAT(sorted, ErrorMessage("nesting is deeper than 128 levels"));
                EXPECT_THAT(ordered, ErrorMessage("nesting is deeper than 128 levels"));
            }
        }
    }
    EXPECT_THAT(parse_nested_at_most(nested_arrays(512), 512), IsOk());
    EXPECT_THAT(parse_nested_at_most(nested_arrays(513), 512), ErrorMessage("nesting is deeper than 512 levels"));
    // The framing reader builds nothing: it finds where a deep value ends, and the parse refuses it.
    auto const deep = nested_arrays(150'000);
    auto const leading = read_leading_value(deep + " {}");
    EXPECT_EQ(leading.kind, LeadingValue::Kind::Complete);
    EXPECT_EQ(leading.end, deep.size());
}

TEST(Json, named_members_of_a_document_too_deep_to_build_are_read_alone)
{
    auto const deep = nested_arrays(150'000);
    struct Case {
        std::string name;
        std::string text;
        std::string_view code; // "accepted", or the error's code
        Json members;
    };
    Case const cases[] = {
        { "beside a deep member", R"({"method":"ping","params":{"deep":)" + deep + R"(},"id":"abc"})", "accepted", { { "id", "abc" }, { "method", "ping" } } },
        { "a named member that nests", R"({"id":{"a":[1,{"b":null}]},"x":)" + deep + "}", "accepted", { { "id", { { "a", { 1, { { "b", nullptr } } } } } } } },
        { "the last of a repeated member", R"({"id":1,"x":)" + deep + R"(,"id":2})", "accepted", { { "id", 2 } } },
        { "names below the top level", R"({"x":{"id":1,"method":"m","y":)" + deep + "}}", "accepted", Json::object() },
        { "no object", "[" + deep + R"(,{"id":1}])", "accepted", Json::object() },
        // The object around a member counts: the member may nest one level less than the limit.
        { "a named member at the limit", R"({"id":)" + nested_arrays(kNestingLimit - 1) + "}", "accepted", { { "id", Json::parse(nested_arrays(kNestingLimit - 1)) } } },
        { "a named member too deep", R"({"id":)" + nested_arrays(kNestingLimit) + "}", kNestedTooDeep, nullptr },
        { "stray text after it", R"({"id":1,"x":)" + deep + "} x", kInvalidJson, nullptr },
        { "a NUL byte after it", R"({"id":1,"x":)" + deep + "}" + std::string(1, '\0'), kInvalidJson, nullptr },
        { "invalid UTF-8 in a named member", R"({"x":)" + deep + ",\"method\":\"\xc3\"}", kInvalidJson, nullptr },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const members = parse_members(test.text, { "id", "method" });
        EXPECT_EQ(code_of(members), test.code);
        if (members)
            EXPECT_EQ(*members, test.members);
    }
}

TEST(Json, pretty_form_of_a_document_at_the_limit_stays_proportional_and_reads_back)
{
    for (auto const& text : { nested_arrays(kNestingLimit), nested_objects(kNestingLimit) }) {
        auto const value = parse(text);
        ASSERT_THAT(value, IsOk());
        auto const written = dump_pretty(*value);
        // The indented levels cost a fixed amount; every level below them adds a few bytes, never its indentation.
        EXPECT_LE(written.size(), 4 * text.size() + 4 * kPrettyDepth * kPrettyDepth);
        auto const read_back = parse(written);
        ASSERT_THAT(read_back, IsOk());
        EXPECT_EQ(*read_back, *value);
        auto const ordered = parse_ordered(text);
        ASSERT_THAT(ordered, IsOk());
        EXPECT_EQ(dump_pretty(*ordered), written);
    }
}

TEST(Json, pretty_form_of_a_shallow_document_is_the_libraries_two_space_form)
{
    auto const value = parse_ordered(R"({"b":[1,{"c":[],"d":{}},"\u00e9"],"a":{"x":{"y":[[true,null,1.5]]}},"e":[]})");
    ASSERT_THAT(value, IsOk());
    EXPECT_EQ(dump_pretty(*value), value->dump(2) + "\n");
    // Tool schemas generated from API descriptions reach past 16 levels; 64 are written as the library does.
    auto const deep = parse(nested_objects(64));
    ASSERT_THAT(deep, IsOk());
    EXPECT_EQ(dump_pretty(*deep), deep->dump(2) + "\n");
}

TEST(Json, dumps_replace_invalid_utf8_and_pretty_ends_with_a_line_feed)
{
    Json value = { { "k", std::string("a\xff" "b") } };
    EXPECT_EQ(dump_compact(value), "{\"k\":\"a\xEF\xBF\xBD" "b\"}");
    OrderedJson ordered = { { "z", 1 }, { "a", 2 } };
    EXPECT_EQ(dump_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": 2\n}\n");
}

TEST(Json, a_member_of_any_value_is_found_only_in_an_object)
{
    struct Case {
        char const* name;
        Json value;
        Json member;         // what member_or_null gives for "k"
        bool found;          // whether find_member gives a pointer
        char const* text;    // what string_member gives, or null for nothing
    };
    Case const cases[] = {
        { "a string member", { { "k", "v" } }, "v", true, "v" },
        { "a number member", { { "k", 1 } }, 1, true, nullptr },
        { "a null member", { { "k", nullptr } }, nullptr, true, nullptr },
        { "another key", { { "other", "v" } }, nullptr, false, nullptr },
        { "an array holding the key", Json::array({ "k" }), nullptr, false, nullptr },
        { "a string", "k", nullptr, false, nullptr },
        { "null", nullptr, nullptr, false, nullptr },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(member_or_null(test.value, "k"), test.member);
        auto const* found = find_member(test.value, "k");
        ASSERT_EQ(found != nullptr, test.found);
        if (found)
            EXPECT_EQ(found, &test.value.at("k"));
        EXPECT_EQ(string_member(test.value, "k"), test.text ? std::optional<std::string_view>(test.text) : std::nullopt);
    }
}

}
}
