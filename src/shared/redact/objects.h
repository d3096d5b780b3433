#pragma once
// Values that their writers print as objects: a map, list or tuple, bare or after a name glued to it (Go's map[…] and
// &{…}, a constructor's Token(…)). Such a value runs to its structure's matching close, which the structures room's walks find.

#include "shared/redact/marks.h"
#include "shared/redact/structures.h"

#include <cstddef>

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
    Scan& m_scan;
    Structures m_structures { m_scan };
};

}
