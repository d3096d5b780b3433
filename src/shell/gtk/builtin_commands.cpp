#include "shell/gtk/builtin_commands.h"

#include "shared/json.h"
#include "shell/app_handle.h"
#include "shell/command_table.h"

namespace kestrin::shell::gtk {

void BuiltinCommands::add(std::string key, BuiltinCommand command) { m_commands[std::move(key)] = std::move(command); }

bool BuiltinCommands::dispatch(Call&& call, Caller const& caller) const
{
    auto found = m_commands.find(call.name);
    if (found == m_commands.end())
        return false;
    found->second(std::move(call), caller);
    return true;
}

void PageListeners::add(PageId page, std::string const& event, std::uint64_t handler) { m_pages[page][event].insert(handler); }

void PageListeners::remove(PageId page, std::string const& event, std::uint64_t handler)
{
    auto found_page = m_pages.find(page);
    if (found_page == m_pages.end())
        return;
    auto found_event = found_page->second.find(event);
    if (found_event == found_page->second.end())
        return;
    found_event->second.erase(handler);
    if (found_event->second.empty())
        found_page->second.erase(found_event);
}

void PageListeners::forget(PageId page) { m_pages.erase(page); }

bool PageListeners::listens(PageId page, std::string_view event) const
{
    auto found = m_pages.find(page);
    return found != m_pages.end() && found->second.contains(event);
}

namespace {

// Answers `call` through a command row built for this one call, so a built-in command reads its arguments and
// answers exactly as the program's own commands do.
void answer_with(Command const& command, Call& call)
{
    call.answer.send(command.run_in_place(ReadContext { call.name, call.payload, call.app }));
}

auto handler_argument() { return args::named("handler", readers::u64()); }

}

void add_event_commands(BuiltinCommands& commands, PageListeners& listeners, PageEmitter emit_to_pages)
{
    commands.add("plugin:event|listen", [&listeners](Call&& call, Caller const& caller) {
        answer_with(in_place(call.name, args::text("event"), handler_argument(),
                        [&](std::string event, std::uint64_t handler) { listeners.add(caller.page, event, handler); }),
            call);
    });
    commands.add("plugin:event|unlisten", [&listeners](Call&& call, Caller const& caller) {
        answer_with(in_place(call.name, args::text("event"), handler_argument(),
                        [&](std::string event, std::uint64_t handler) { listeners.remove(caller.page, event, handler); }),
            call);
    });
    commands.add("plugin:event|emit", [emit_to_pages = std::move(emit_to_pages)](Call&& call, Caller const&) {
        auto payload_argument = args::named("payload", readers::optional(readers::json()));
        answer_with(in_place(call.name, args::text("event"), payload_argument,
                        [&](std::string event, std::optional<Json> payload) {
                            auto text = payload ? shared::json::dump_compact(*payload) : std::string("null");
                            call.app.deliver_page_event(event, text);
                            emit_to_pages(event, text);
                        }),
            call);
    });
}

}
