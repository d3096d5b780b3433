#include "shared/error.h"

#include <cstdio>
#include <cstdlib>

namespace kestrin::detail {

void must_failed(char const* expression, std::string const& message, char const* file, int line)
{
    std::fprintf(stderr, "[kestrin] MUST(%s) failed at %s:%d: %s\n", expression, file, line, message.c_str());
    std::abort();
}

}
