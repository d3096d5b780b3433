#include "shell/texts.h"

#include <fmt/format.h>

namespace kestrin::shell::texts {

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string missing_argument(std::string_view key, std::string_view name)
{
    return fmt::format("Missing required argument `{}` for command `{}`", key, name);
}

std::string invalid_argument(std::string_view key, std::string_view name, std::string_view detail)
{
    return fmt::format("Invalid argument `{}` for command `{}`: {}", key, name, detail);
}

std::string state_not_managed(std::string_view key, std::string_view name)
{
    return fmt::format("State `{}` is not managed for command `{}`", key, name);
}

std::string internal_error(std::string_view name, std::string_view what)
{
    return fmt::format("Internal error in {}: {}", name, what);
}

std::string no_answer(std::string_view name) { return fmt::format("Command {} ended without an answer", name); }

}
