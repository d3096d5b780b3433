#pragma once
// Where the string that a value beginning with backslashes may stand in ends on its line: such a value's depth in
// strings cannot be told, so it runs as it would in a string, whether or not it stands in one.

#include "shared/redact/marks.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace kestrin::shared::redact::value_ends {

class BackslashLedValues {
public:
    explicit BackslashLedValues(Scan& scan)
        : m_scan(scan)
    {
    }

    // Where a string that a value beginning at `start` may stand in ends on its line: a double- or single-quoted one,
    // or a double-quoted one in which a key's quoted value opened before the value's key, which the first double
    // quote then closes; the farthest of those readings.
    std::size_t string_end(std::size_t start);

private:
    // A quote right after a key, which opens the key's value in a string, and where the string ends when read from it.
    struct OpenedValue {
        // Where the quote stands.
        std::size_t index;
        std::size_t end;
    };

    // The first quote of the kind `quote` from `start` on that no backslash escapes, or line end, else the text's end.
    std::size_t first_quote_or_line_end(std::size_t start, char quote, MarkSearch& search);
    // Where a string of the kind `quote` ends on its line, read from its first quote or line end `first` on.
    std::size_t string_end_from(std::size_t first, char quote);
    // Every quote of the kind `quote` that opens a key's value, with its reading.
    std::vector<OpenedValue> values_opened_in_strings(char quote);

    Scan& m_scan;
    MarkSearch m_doubles;
    MarkSearch m_singles;
    MarkSearch m_doubles_past_a_value;
    std::optional<std::vector<OpenedValue>> m_double_values;
    std::optional<std::vector<OpenedValue>> m_single_values;
    KeptSearch<ListPlaces<OpenedValue>> m_double_value_search;
    KeptSearch<ListPlaces<OpenedValue>> m_single_value_search;
};

}
