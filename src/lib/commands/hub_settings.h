#pragma once
// Rows of commands that reach remote tool servers without taking the hub's state as an input: they use the
// running hub's client settings, or the defaults when there is no hub.

#include "modules/local_mcp/store/state.h"
#include "shell/command_table.h"

#include <string>
#include <tuple>

namespace kestrin::lib::commands {

// `make_body(settings)` gives the row's body for `inputs`.
template<typename MakeBody, typename... Inputs>
shell::Command task_with_hub_settings(std::string name, MakeBody make_body, Inputs... inputs)
{
    using modules::local_mcp::remote::Settings;
    auto command = shell::task(std::move(name), inputs..., make_body(Settings {}));
    command.run_task = [make_body, inputs = std::tuple { inputs... }](shell::ReadContext context) {
        auto state = context.app.try_state<modules::local_mcp::store::LocalMcpState>();
        return shell::detail::run_task(make_body(state ? state->upstream_settings() : Settings {}), inputs, context);
    };
    return command;
}

}
