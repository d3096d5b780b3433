#pragma once
// The one pass over a text that lists its marks (marks.h). It marks most bytes by their class alone and hands the few
// whose marks depend on what stands around them to the rooms whose values end there, so each room marks its own
// characters; it stands above them, and the top hands it to the `Scan` they share.

#include "shared/redact/marks.h"

#include <cstddef>
#include <string_view>

namespace kestrin::shared::redact::value_ends {

// The marks of `text`, listed in one pass over it; its bytes are counted in `steps`. A `MarkText`.
TextMarks mark_text(std::string_view text, std::size_t& steps);

}
