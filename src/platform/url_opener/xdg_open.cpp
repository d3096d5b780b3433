#include "platform/url_opener/xdg_open.h"

#include "shared/spawn.h"

#include <thread>

namespace kestrin::platform::url_opener {

XdgOpenUrlOpener::XdgOpenUrlOpener(std::string program)
    : m_program(std::move(program))
{
}

ErrorOr<void> XdgOpenUrlOpener::open(std::string_view url)
{
    shared::process::Command command;
    command.argv = { m_program, std::string(url) };
    // The browser it starts may stay in the helper's group; ending the group would take the browser along.
    command.group = shared::process::ProcessGroup::Inherit;
    // Our own streams, not pipes: a browser that outlives the helper keeps writing to them.
    command.output = shared::process::OutputStreams::Inherit;
    auto child = TRY(shared::process::Child::start(command));
    std::thread([child = std::move(child)] { (void)child->wait(); }).detach();
    return {};
}

}
