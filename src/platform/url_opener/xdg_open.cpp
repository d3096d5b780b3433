#include "platform/url_opener/xdg_open.h"

#include "shared/spawn.h"

#include <cstdio>
#include <thread>

namespace kestrin::platform::url_opener {

namespace {

void pass_line_on(std::FILE* stream, std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}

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
    auto child = TRY(shared::process::Child::start(command));
    child->read_stdout_lines([](std::string_view line) { pass_line_on(stdout, line); });
    child->read_stderr([](std::string_view line) { pass_line_on(stderr, line); });
    // FIXME: a browser that outlives the helper keeps the output pipes, which close once the helper is
    // reaped; the spawn helper has no way yet to hand the child our own standard streams.
    std::thread([child = std::move(child)] { (void)child->wait(); }).detach();
    return {};
}

}
