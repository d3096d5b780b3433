#include "platform/url_opener/xdg_open.h"

#include "shared/spawn.h"
#include "shared/thread.h"

#include <memory>

namespace kestrin::platform::url_opener {

XdgOpenUrlOpener::XdgOpenUrlOpener(std::string program)
    : m_program(std::move(program))
{
}

ErrorOr<void> XdgOpenUrlOpener::open(std::string_view url)
{
    // The browser it starts may stay in the helper's group; ending the group would take the browser along. Our
    // own streams, not pipes: a browser that outlives the helper keeps writing to them.
    shared::process::Command command({ m_program, std::string(url) }, shared::process::ProcessGroup::Inherit,
        shared::process::StreamPolicy::inherit(), shared::process::StreamPolicy::inherit());
    auto child = TRY(shared::process::Child::start(command));
    std::shared_ptr<shared::process::Child> reaped(std::move(child));
    // Without a thread of its own the helper (which ends as soon as it handed the address on) is reaped here.
    if (!shared::thread::start_detached("url-opener", "reaping xdg-open", [reaped] { (void)reaped->wait(); }))
        (void)reaped->wait();
    return {};
}

}
