#include "shared/error.h"

#include "shared/log.h"

#include <cstdlib>
#include <fmt/format.h>

namespace kestrin::detail {

void must_failed(char const* expression, std::string const& message, char const* file, int line)
{
    shared::log::info("kestrin", fmt::format("MUST({}) failed at {}:{}: {}", expression, file, line, message));
    std::abort();
}

}
