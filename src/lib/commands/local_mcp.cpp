// The tool hub's page commands: the user's stdio and remote tool servers, and the catalogue.

#include "lib/commands/commands.h"

#include "modules/local_mcp/hub_commands.h"
#include "modules/local_mcp/state.h"
#include "modules/local_mcp/stdio_commands.h"

namespace kestrin::lib::commands {

namespace {

namespace local_mcp = modules::local_mcp;
using local_mcp::LocalMcpState;

void register_stdio_commands(shell::CommandTable& table)
{
    (void)table;
}

void register_hub_commands(shell::CommandTable& table)
{
    (void)table;
}

}

void register_local_mcp_commands(shell::CommandTable& table)
{
    register_stdio_commands(table);
    register_hub_commands(table);
}

}
