#pragma once
// Values that their writers print as objects: a map, list or tuple, bare or after a type's name (Go's map[…]{…} and
// &{…}, a constructor's Token(…), Node's Token { … }, PHP's Array and ( on the next line), and an object in angle
// brackets (Python's <…>, Ruby's #<…>). Such a value runs to its structure's matching close, which the structures
// room's walks find.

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
    // (map[, &{, Token{, Token(); the end of the text when it never closes; `start` when it opens none. `reach` is
    // where the stretch hidden so far ends, `start` when the value begins a new one: an object that closes no farther
    // may be answered with `reach`, as its close moves nothing.
    std::size_t end(std::size_t start, std::size_t reach);

private:
    // Where a value's first structure opens, and whether its name lets a { after its close and white space go on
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
    // Where a structure that a name glues to the close right before `after_close` opens, as Go's %#v writes a type's
    // brackets and names together (map[string]string{…}, []main.Token{…}, an empty interface as interface {}); none
    // where none does. A `Structures::GoesOn`: such a structure goes on with the one before it.
    static std::optional<std::size_t> glued_after(Scan& scan, std::size_t after_close);
    // Where a { after white space right after a close at `after_close` opens, as Node prints Map(2) { … } and
    // [Object: null prototype] { … }; none where none does.
    std::optional<std::size_t> spaced_after(std::size_t after_close);

    Scan& m_scan;
    Structures m_structures { m_scan, Brackets::Any, glued_after };
    Structures m_angles { m_scan, Brackets::Angle };
};

}
