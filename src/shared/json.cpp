#include "shared/json.h"

#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace kestrin::shared::json {

namespace {

struct DuplicateKeyFound : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template<typename J>
ErrorOr<J> parse_any(std::string_view text, DuplicateKeys duplicates)
{
    try {
        if (duplicates == DuplicateKeys::Allow)
            return J::parse(text.begin(), text.end());
        std::vector<std::set<std::string>> keys_per_object;
        typename J::parser_callback_t refuse_duplicates = [&](int, nlohmann::detail::parse_event_t event, J& parsed) {
            using Event = nlohmann::detail::parse_event_t;
            if (event == Event::object_start)
                keys_per_object.emplace_back();
            else if (event == Event::object_end)
                keys_per_object.pop_back();
            else if (event == Event::key) {
                auto key = parsed.template get<std::string>();
                if (!keys_per_object.back().insert(key).second)
                    throw DuplicateKeyFound("duplicate key \"" + key + "\"");
            }
            return true;
        };
        return J::parse(text.begin(), text.end(), refuse_duplicates);
    } catch (std::exception const& error) {
        return Error::with_code("invalid_json", error.what());
    }
}

// Checks the syntax of the first value without building it; remembers where the reader stopped on an error.
struct SyntaxOnly final : nlohmann::json_sax<Json> {
    std::optional<std::size_t> error_position;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, string_t const&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, std::string const&, nlohmann::detail::exception const&) override
    {
        error_position = position;
        return false;
    }
};

// Where the first value of `text` ends, counted by the parser's own lexer (which also steps over a byte-order
// mark and gives back the character that ends a number). `text` must begin with a well-formed value.
std::optional<std::size_t> end_of_first_value(std::string_view text)
{
    auto input = nlohmann::detail::input_adapter(text.data(), text.data() + text.size());
    nlohmann::detail::lexer<Json, decltype(input)> lexer(std::move(input));
    using Token = decltype(lexer)::token_type;
    std::size_t depth = 0;
    while (true) {
        switch (lexer.scan()) {
        case Token::begin_array:
        case Token::begin_object:
            ++depth;
            continue;
        case Token::name_separator:
        case Token::value_separator:
            continue;
        case Token::end_array:
        case Token::end_object:
            if (depth == 0)
                return std::nullopt;
            --depth;
            break;
        case Token::value_string:
        case Token::value_unsigned:
        case Token::value_integer:
        case Token::value_float:
        case Token::literal_true:
        case Token::literal_false:
        case Token::literal_null:
            break;
        default:
            return std::nullopt;
        }
        if (depth == 0)
            return lexer.get_position().chars_read_total;
    }
}

}

LeadingValue read_leading_value(std::string_view text)
{
    SyntaxOnly syntax;
    bool complete = false;
    try {
        complete = Json::sax_parse(text.begin(), text.end(), &syntax, Json::input_format_t::json, false);
    } catch (std::exception const&) {
        return { LeadingValue::Kind::Invalid, 0 };
    }
    if (complete) {
        auto end = end_of_first_value(text);
        if (!end || *end == 0 || *end > text.size())
            return { LeadingValue::Kind::Invalid, 0 };
        return { LeadingValue::Kind::Complete, *end };
    }
    // The reader counts the end of the text as one more character read: an error there means more may follow.
    if (syntax.error_position && *syntax.error_position > text.size())
        return { LeadingValue::Kind::Incomplete, 0 };
    return { LeadingValue::Kind::Invalid, 0 };
}

ErrorOr<Json> parse(std::string_view text, DuplicateKeys duplicates) { return parse_any<Json>(text, duplicates); }

ErrorOr<Json> parse_nested_at_most(std::string_view text, std::size_t max_depth)
{
    try {
        Json::parser_callback_t limit_depth = [max_depth](int depth, nlohmann::detail::parse_event_t event, Json&) {
            using Event = nlohmann::detail::parse_event_t;
            // The callback's depth counts the enclosing containers; a start event opens one more level.
            if ((event == Event::object_start || event == Event::array_start) && static_cast<std::size_t>(depth) >= max_depth)
                throw std::runtime_error("nesting is deeper than " + std::to_string(max_depth) + " levels");
            return true;
        };
        return Json::parse(text.begin(), text.end(), limit_depth);
    } catch (std::exception const& error) {
        return Error::with_code("invalid_json", error.what());
    }
}

ErrorOr<OrderedJson> parse_ordered(std::string_view text, DuplicateKeys duplicates)
{
    return parse_any<OrderedJson>(text, duplicates);
}

std::string dump_compact(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(OrderedJson const& value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(Json const& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n"; }
std::string dump_pretty(OrderedJson const& value)
{
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

}
