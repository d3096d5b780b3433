#include "shared/json.h"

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
