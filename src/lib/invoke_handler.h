#pragma once
// The program's command dispatcher: every page call whose name is not a built-in shell command comes here.

#include "shell/call.h"
#include "shell/command_table.h"

namespace kestrin::lib {

// The program's command table, assembled once from every area's registrations (commands/commands.h).
shell::CommandTable const& command_table();

// Serves `call` from command_table(). False for an unknown name, leaving the call to the shell, which rejects it
// with shell::texts::command_not_found; true otherwise, and the call is answered exactly once.
bool invoke_handler(shell::Call&& call);

}
