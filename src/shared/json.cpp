#include "shared/json.h"

#include <algorithm>
#include <optional>
#include <set>
#include <exception>
#include <vector>

namespace kestrin::shared::json {

namespace {

std::string nesting_error(std::size_t max_depth) { return "nesting is deeper than " + std::to_string(max_depth) + " levels"; }

// Placed as the library places its own syntax errors: lines counted by line feeds, the column in bytes from 1.
std::string nul_error(std::string_view text, std::size_t offset)
{
    auto const before = text.substr(0, offset);
    auto const line = 1 + std::ranges::count(before, '\n');
    auto const line_start = before.rfind('\n');
    auto const column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": NUL byte";
}

// Builds the document like the library's own reader, but stops building at the first level past `max_depth` and
// reads on to the end, so that a fault later in the text is still found; when asked, it stops at the first key
// repeated within one object. The library reports its own syntax errors by throwing.
template<typename J>
class BoundedDocument {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    BoundedDocument(J& result, std::size_t max_depth, DuplicateKeys duplicates)
        : m_builder(result)
        , m_max_depth(max_depth)
        , m_duplicates(duplicates)
    {
    }

    std::optional<std::string> const& duplicate_key() const { return m_duplicate_key; }
    bool too_deep() const { return m_too_deep; }

    bool null() { return m_too_deep || m_builder.null(); }
    bool boolean(bool value) { return m_too_deep || m_builder.boolean(value); }
    bool number_integer(number_integer_t value) { return m_too_deep || m_builder.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return m_too_deep || m_builder.number_unsigned(value); }
    bool number_float(number_float_t value, string_t const& text) { return m_too_deep || m_builder.number_float(value, text); }
    bool string(string_t& value) { return m_too_deep || m_builder.string(value); }
    bool binary(binary_t& value) { return m_too_deep || m_builder.binary(value); }
    bool start_object(std::size_t size)
    {
        if (!enter())
            return true;
        if (m_duplicates == DuplicateKeys::Refuse)
            m_keys_per_object.emplace_back();
        return m_builder.start_object(size);
    }
    bool key(string_t& key)
    {
        if (m_too_deep)
            return true;
        if (m_duplicates == DuplicateKeys::Refuse && !m_keys_per_object.back().insert(key).second) {
            m_duplicate_key = "duplicate key \"" + key + "\"";
            return false;
        }
        return m_builder.key(key);
    }
    bool end_object()
    {
        if (m_too_deep)
            return true;
        --m_depth;
        if (m_duplicates == DuplicateKeys::Refuse)
            m_keys_per_object.pop_back();
        return m_builder.end_object();
    }
    bool start_array(std::size_t size) { return !enter() || m_builder.start_array(size); }
    bool end_array()
    {
        if (m_too_deep)
            return true;
        --m_depth;
        return m_builder.end_array();
    }
    bool parse_error(std::size_t position, std::string const& token, nlohmann::detail::exception const& error)
    {
        return m_builder.parse_error(position, token, error);
    }

private:
    // False once the document is too deep to build: from there on only the syntax is checked.
    bool enter()
    {
        if (!m_too_deep && ++m_depth > m_max_depth)
            m_too_deep = true;
        return !m_too_deep;
    }

    nlohmann::detail::json_sax_dom_parser<J> m_builder;
    std::size_t m_max_depth;
    DuplicateKeys m_duplicates;
    std::size_t m_depth { 0 };
    bool m_too_deep { false };
    std::vector<std::set<std::string>> m_keys_per_object;
    std::optional<std::string> m_duplicate_key;
};

// Runs `reader` over the whole of `text`. The library's lexer takes a NUL byte for the end of its input, as in a C
// string, so a document followed by one would pass with whatever comes after it unread. JSON text never holds a
// raw NUL.
template<typename J, typename Reader>
ErrorOr<void> read_whole(std::string_view text, Reader& reader, std::optional<std::string> const& refusal)
{
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return Error::with_code(std::string(kInvalidJson), nul_error(text, nul));
    try {
        if (J::sax_parse(text.begin(), text.end(), &reader))
            return {};
    } catch (std::exception const& error) {
        return Error::with_code(std::string(kInvalidJson), error.what());
    }
    return Error::with_code(std::string(kInvalidJson), refusal.value_or("invalid JSON"));
}

template<typename J>
ErrorOr<J> parse_bounded(std::string_view text, std::size_t max_depth, DuplicateKeys duplicates)
{
    J result;
    BoundedDocument<J> document(result, max_depth, duplicates);
    TRY(read_whole<J>(text, document, document.duplicate_key()));
    if (document.too_deep())
        return Error::with_code(std::string(kNestedTooDeep), nesting_error(max_depth));
    return result;
}

// Builds the named members of a top-level object, each as a document of its own that leaves room for the object
// around it, and only reads past everything else.
class NamedMembers {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit NamedMembers(std::initializer_list<std::string_view> names)
        : m_names(names)
    {
    }

    Json members = Json::object();
    bool too_deep { false };

    bool null() { return forward([](auto& document) { return document.null(); }); }
    bool boolean(bool value) { return forward([&](auto& document) { return document.boolean(value); }); }
    bool number_integer(number_integer_t value) { return forward([&](auto& document) { return document.number_integer(value); }); }
    bool number_unsigned(number_unsigned_t value) { return forward([&](auto& document) { return document.number_unsigned(value); }); }
    bool number_float(number_float_t value, string_t const& text)
    {
        return forward([&](auto& document) { return document.number_float(value, text); });
    }
    bool string(string_t& value) { return forward([&](auto& document) { return document.string(value); }); }
    bool binary(binary_t& value) { return forward([&](auto& document) { return document.binary(value); }); }
    bool start_object(std::size_t size) { return open([&](auto& document) { return document.start_object(size); }); }
    bool key(string_t& key)
    {
        if (m_depth == 1) {
            if (std::ranges::find(m_names, key) != m_names.end())
                m_member.emplace(key);
            return true;
        }
        return !m_member || m_member->document.key(key);
    }
    bool end_object() { return close([](auto& document) { return document.end_object(); }); }
    bool start_array(std::size_t size) { return open([&](auto& document) { return document.start_array(size); }); }
    bool end_array() { return close([](auto& document) { return document.end_array(); }); }
    template<typename Exception>
    bool parse_error(std::size_t, std::string const&, Exception const& error)
    {
        throw error;
    }

private:
    struct Member {
        explicit Member(std::string name)
            : name(std::move(name))
        {
        }
        std::string name;
        Json value;
        BoundedDocument<Json> document { value, kNestingLimit - 1, DuplicateKeys::Allow };
    };

    // A scalar, or the end of a container: back at the top level, the member's value is complete.
    template<typename Step>
    bool forward(Step const& step)
    {
        if (!m_member)
            return true;
        bool const read = step(m_member->document);
        if (m_depth == 1)
            finish();
        return read;
    }
    template<typename Step>
    bool open(Step const& step)
    {
        ++m_depth;
        return !m_member || step(m_member->document);
    }
    template<typename Step>
    bool close(Step const& step)
    {
        --m_depth;
        return forward(step);
    }
    void finish()
    {
        if (m_member->document.too_deep())
            too_deep = true;
        else
            members[m_member->name] = std::move(m_member->value);
        m_member.reset();
    }

    std::initializer_list<std::string_view> m_names;
    std::size_t m_depth { 0 };
    std::optional<Member> m_member;
};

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

template<typename J>
void append_pretty(std::string& out, J const& value, std::size_t depth)
{
    if (!value.is_structured() || value.empty() || depth >= kPrettyDepth) {
        out += value.dump(-1, ' ', false, J::error_handler_t::replace);
        return;
    }
    std::string const indent((depth + 1) * 2, ' ');
    out += value.is_object() ? "{\n" : "[\n";
    bool first = true;
    for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first)
            out += ",\n";
        first = false;
        out += indent;
        if (value.is_object()) {
            out += J(member.key()).dump(-1, ' ', false, J::error_handler_t::replace);
            out += ": ";
        }
        append_pretty(out, member.value(), depth + 1);
    }
    out += '\n';
    out.append(depth * 2, ' ');
    out += value.is_object() ? '}' : ']';
}

template<typename J>
std::string pretty(J const& value)
{
    std::string out;
    append_pretty(out, value, 0);
    out += '\n';
    return out;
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

ErrorOr<Json> parse(std::string_view text, DuplicateKeys duplicates)
{
    return parse_bounded<Json>(text, kNestingLimit, duplicates);
}

ErrorOr<Json> parse_nested_at_most(std::string_view text, std::size_t max_depth)
{
    return parse_bounded<Json>(text, max_depth, DuplicateKeys::Allow);
}

ErrorOr<Json> parse_members(std::string_view text, std::initializer_list<std::string_view> names)
{
    NamedMembers reader(names);
    TRY(read_whole<Json>(text, reader, std::nullopt));
    if (reader.too_deep)
        return Error::with_code(std::string(kNestedTooDeep), nesting_error(kNestingLimit));
    return std::move(reader.members);
}

ErrorOr<OrderedJson> parse_ordered(std::string_view text, DuplicateKeys duplicates)
{
    return parse_bounded<OrderedJson>(text, kNestingLimit, duplicates);
}

Json const* find_member(Json const& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

Json const& member_or_null(Json const& value, std::string_view key)
{
    static Json const null_value = nullptr;
    auto const* found = find_member(value, key);
    return found ? *found : null_value;
}

std::optional<std::string_view> string_member(Json const& value, std::string_view key)
{
    auto const* found = find_member(value, key);
    if (!found || !found->is_string())
        return std::nullopt;
    return std::string_view(found->get_ref<std::string const&>());
}

std::string dump_compact(Json const& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(OrderedJson const& value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string dump_pretty(Json const& value) { return pretty(value); }
std::string dump_pretty(OrderedJson const& value) { return pretty(value); }

}
