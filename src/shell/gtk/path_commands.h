#pragma once
// The path plugin: text operations on paths, which never touch the file system, and the directories a page may
// ask for by name.

#include "shell/gtk/builtin_commands.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shell::gtk {

// POSIX path texts with "/" as the only separator.
namespace path_text {

// Drops "." components and repeated and trailing separators, and folds "name/.." away; ".." above the root
// disappears, leading ".." of a relative path stay. An empty relative result is ".".
std::string normalize(std::string_view);
// The elements appended in turn (an absolute one starts over; empty ones count for nothing), normalized.
// "." for no elements.
std::string join(std::vector<std::string> const&);
// `join` of `current_directory` and the elements: absolute when `current_directory` is.
std::string resolve(std::vector<std::string> const&, std::string_view current_directory);
// Everything before the last component: "." when there is nothing, "/" for the root.
std::string dirname(std::string_view);
// The last component ("" for the root or an empty path), without `suffix` when it ends with it and is longer.
std::string basename(std::string_view, std::optional<std::string_view> suffix = std::nullopt);
// The text after the last "." of the last component, without the dot; "" when there is none or the dot is
// the component's first character.
std::string extname(std::string_view);
bool is_absolute(std::string_view);

}

// Adds "plugin:path|..."; `identifier` names the application's configuration and cache directories.
void add_path_commands(BuiltinCommands&, std::string identifier);

}
