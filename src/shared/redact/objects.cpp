#include "shared/redact/objects.h"

namespace kestrin::shared::redact::value_ends {

namespace {

// What a name glued to a structure's bracket is written with: map[, &{, main.Token{.
bool is_structure_name_character(char c)
{
    return is_ascii_letter_or_digit(c) || c == '_' || c == '.';
}

bool is_opening(char c)
{
    return c == '{' || c == '[' || c == '(';
}

}

std::size_t ObjectValues::end(std::size_t start, std::size_t reach)
{
    auto const text = m_scan.text();
    auto opening = start;
    if (opening < text.size() && text[opening] == '&')
        ++opening;
    opening = m_scan.past(opening, is_structure_name_character);
    if (opening == text.size() || !is_opening(text[opening]))
        return start;
    m_structures.begin_value(start, reach);
    return m_structures.walk(opening, reach).end;
}

}
