#include "shared/redact/objects.h"

#include <string_view>

namespace kestrin::shared::redact::value_ends {

namespace {

// What a type's name before its structure is written with: map[, &{, main.Token{.
bool is_name_character(char c)
{
    return is_ascii_letter_or_digit(c) || c == '_' || c == '.';
}

// What a capitalised name before white space is written with, also PHP's namespaces: App\Creds Object. Glued to a
// bracket, a backslash is more often a string's escape: "token=abc\n(see below)".
bool is_spaced_name_character(char c)
{
    return is_name_character(c) || c == '\\';
}

bool is_capital(char c)
{
    return c >= 'A' && c <= 'Z';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}

std::size_t ObjectValues::end(std::size_t start, std::size_t reach)
{
    auto const text = m_scan.text();
    if (auto const angle = angle_opening(start)) {
        m_angles.begin_value(start, reach);
        return m_angles.walk(*angle, reach).end;
    }
    auto const opening = opening_of(start);
    if (!opening)
        return start;
    if (opening->index == text.size())
        return text.size();
    m_structures.begin_value(start, reach);
    auto const walked = m_structures.walk(opening->index, reach);
    // A walk that ended within the stretch did so inside a walk of it that has not closed, with what follows it.
    if (walked.ending != Structures::Ending::Closed || !opening->spaced)
        return walked.end;
    auto const next = spaced_after(walked.end);
    return next ? m_structures.walk(*next, reach).end : walked.end;
}

std::optional<std::size_t> ObjectValues::angle_opening(std::size_t start) const
{
    auto const text = m_scan.text();
    auto const angle = text.substr(start).starts_with("#<") ? start + 1 : start;
    if (angle + 1 >= text.size() || text[angle] != '<')
        return std::nullopt;
    // Python's and Ruby's objects begin with a name: a < before anything else is no object's (<3, < 5).
    auto const first = text[angle + 1];
    if (!(is_ascii_letter_or_digit(first) && !is_digit(first)) && first != '_')
        return std::nullopt;
    return angle;
}

std::optional<ObjectValues::Opening> ObjectValues::opening_of(std::size_t start)
{
    auto const text = m_scan.text();
    auto const size = text.size();
    auto const named = start < size && text[start] == '&' ? start + 1 : start;
    auto name_end = m_scan.past(named, is_name_character);
    if (name_end == size)
        return std::nullopt;
    // Node's tag in brackets before its object: [Object: null prototype] { … }.
    auto const tagged = name_end == start && text[start] == '[' && start + 1 < size && is_capital(text[start + 1]);
    if (is_opening_bracket(text[name_end]))
        return Opening { name_end, is_capital(text[named]) || tagged };
    if (name_end == named || named != start)
        return std::nullopt;
    auto const name = text.substr(start, name_end - start);
    // PHP's var_export writes array (, Symfony's VarDumper array:2 [.
    if (name == "array") {
        auto const after = m_scan.past(name_end, is_space_or_tab);
        if (after > name_end && after < size && text[after] == '(')
            return Opening { after, false };
        if (text[name_end] != ':')
            return std::nullopt;
        auto const count_end = m_scan.past(name_end + 1, is_digit);
        auto const bracket = m_scan.past(count_end, is_space_or_tab);
        if (count_end > name_end + 1 && bracket > count_end && bracket < size && text[bracket] == '[')
            return Opening { bracket, false };
        return std::nullopt;
    }
    if (!is_capital(name.front()))
        return std::nullopt;
    name_end = m_scan.past(name_end, is_spaced_name_character);
    if (name_end == size)
        return std::nullopt;
    // Node's, Rust's and C#'s Token { … }.
    auto const after = m_scan.past(name_end, is_space_or_tab);
    if (after > name_end && after < size && text[after] == '{')
        return Opening { after, false };
    // print_r's Array and Creds Object, with ( on the next line: a text that ends before it may have lost the rest,
    // and runs to its end as an object never closed.
    constexpr std::string_view kObject = " Object";
    auto line_break = after;
    if (text.substr(name_end).starts_with(kObject))
        line_break = m_scan.past(name_end + kObject.size(), is_space_or_tab);
    if (line_break == size)
        return Opening { size, false };
    if (text.substr(line_break).starts_with('\r'))
        ++line_break;
    if (!text.substr(line_break).starts_with('\n'))
        return std::nullopt;
    auto const bracket = m_scan.past(line_break + 1, is_space_or_tab);
    if (bracket == size)
        return Opening { size, false };
    if (text[bracket] == '(')
        return Opening { bracket, false };
    return std::nullopt;
}

std::optional<std::size_t> ObjectValues::glued_after(Scan& scan, std::size_t after_close)
{
    auto const text = scan.text();
    auto name_end = scan.past(after_close, is_name_character);
    constexpr std::string_view kInterface = " {}";
    if (text.substr(after_close, name_end - after_close).ends_with("interface") && text.substr(name_end).starts_with(kInterface))
        name_end = scan.past(name_end + kInterface.size(), is_name_character);
    if (name_end < text.size() && is_opening_bracket(text[name_end]))
        return name_end;
    return std::nullopt;
}

std::optional<std::size_t> ObjectValues::spaced_after(std::size_t after_close)
{
    auto const text = m_scan.text();
    auto const brace = m_scan.past(after_close, is_space_or_tab);
    if (brace > after_close && brace < text.size() && text[brace] == '{')
        return brace;
    return std::nullopt;
}

}
