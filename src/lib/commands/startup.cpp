#include "lib/commands/commands.h"

#include "lib/startup_options.h"

namespace kestrin::lib::commands {

void register_startup_commands(shell::CommandTable& table)
{
    table.add(shell::in_place("get_integration_paths", [] { return integration_paths(); }));
    table.add(shell::in_place("get_startup_runtime_options", [] { return startup_runtime_options(); }));
}

}
