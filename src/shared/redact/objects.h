#pragma once
// Values that their writers print as objects: a map, list or tuple, bare or after a type's name (Go's map[…]{…} and
// &{…}, a constructor's Token(…), Node's Token { … }, PHP's Array and ( on the next line), and an object in angle
// brackets (Python's <…>, Ruby's #<…>). Such a value runs to its structure's matching close, which the structures room's walks find.

#include "shared/redact/marks.h"
#include "shared/redact/structures.h"

#include <cstddef>
#include <optional>

namespace kestrin::shared::redact::value_ends {

class ObjectValues {
public:
    explicit ObjectValues(Scan& scan)
        : m_scan(scan)
    {
    }

    // Just past the object that the value beginning at `start` opens, with {, [ or ( or with a name glued to { or [
    // (map[, &{, Token{, Token(); the end of the text when it never closes; `start` when it opens none. `reach` is where the
    // stretch hidden so far ends, `start` when the value begins a new one: an object that closes no farther may be
    // answered with `reach`, as its close moves nothing.
    std::size_t end(std::size_t start, std::size_t reach);

private:
    // Where a value's first structure opens, and whether its name lets a structure after it and white space go on
    // with it.
    struct Opening {
        std::size_t index;
        bool spaced;
    };

    // The < of an object in angle brackets that the value beginning at `start` opens, with # or none before it and a
    // letter or _ after it; none when it opens none.
    std::optional<std::size_t> angle_opening(std::size_t start) const;
    // The first structure of the value that begins at `start`; its index is the end of the text where the value runs
    // there as never closed; none when it opens none.
    std::optional<Opening> opening_of(std::size_t start);
    // Where a structure that goes on with the one that closed right before `after_close` opens; none where none does.
    // `spaced` says whether one after white space may, and is cleared once one is taken.
    std::optional<std::size_t> next_structure(std::size_t after_close, bool& spaced);

    Scan& m_scan;
    Structures m_structures { m_scan, Brackets::Any };
    Structures m_angles { m_scan, Brackets::Angle };
};

}
