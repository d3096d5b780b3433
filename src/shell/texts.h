#pragma once
// The shell's own rejection texts. Each names the command and, where there is one, the argument key.

#include <string>
#include <string_view>

namespace kestrin::shell::texts {

// The shell's answer when the dispatcher does not know `name`.
std::string command_not_found(std::string_view name);
std::string missing_argument(std::string_view key, std::string_view name);
std::string invalid_argument(std::string_view key, std::string_view name, std::string_view detail);
std::string state_not_managed(std::string_view key, std::string_view name);
// A body that ended by an exception instead of a value or an error.
std::string internal_error(std::string_view name, std::string_view what);
// An answer channel destroyed before anyone answered.
std::string no_answer(std::string_view name);

}
