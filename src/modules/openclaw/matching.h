#pragma once
// The error classifiers' substring test.

#include <initializer_list>
#include <string_view>

namespace kestrin::modules::openclaw {

inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> pieces)
{
    for (auto piece : pieces) {
        if (text.find(piece) != std::string_view::npos)
            return true;
    }
    return false;
}

}
