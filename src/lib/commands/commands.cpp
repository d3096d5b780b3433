#include "lib/commands/commands.h"

namespace kestrin::lib::commands {

void register_all_commands(shell::CommandTable&)
{
    // One call per area, e.g. register_wifi_commands(table);
}

}
