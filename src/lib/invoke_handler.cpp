#include "lib/invoke_handler.h"

#include "lib/commands/commands.h"

namespace kestrin::lib {

shell::CommandTable const& command_table()
{
    static shell::CommandTable const table = [] {
        shell::CommandTable assembled;
        commands::register_all_commands(assembled);
        return assembled;
    }();
    return table;
}

bool invoke_handler(shell::Call&& call) { return shell::dispatch(command_table(), std::move(call)); }

}
