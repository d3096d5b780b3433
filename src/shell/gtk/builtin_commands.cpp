#include "shell/gtk/builtin_commands.h"

#include "shared/json.h"
#include "shell/app_handle.h"
#include "shell/command_table.h"

namespace kestrin::shell::gtk {

void BuiltinCommands::add(std::string key, BuiltinCommand command) { m_commands[std::move(key)] = std::move(command); }

void BuiltinCommands::add(Command command) { m_rows.add(std::move(command)); }

bool BuiltinCommands::dispatch(Call&& call, Caller const& caller) const
{
    auto found = m_commands.find(call.name);
    if (found == m_commands.end())
        return shell::dispatch(m_rows, std::move(call));
    found->second(std::move(call), caller);
    return true;
}

void answer_in_place(Command command, Call& call)
{
    // A table of one row: the dispatcher's own reading, answering and handling of escaped exceptions.
    CommandTable table;
    table.add(std::move(command));
    shell::dispatch(table, std::move(call));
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

auto handler_argument() { return args::named("handler", readers::u64()); }

auto payload_argument() { return args::named("payload", readers::optional(readers::json())); }

std::string payload_text(std::optional<Json> const& payload) { return payload ? shared::json::dump_compact(*payload) : std::string("null"); }

}

void add_event_commands(BuiltinCommands& commands, PageListeners& listeners, PageEmitter emit_to_pages)
{
    commands.add("plugin:event|listen", [&listeners](Call&& call, Caller const& caller) {
        answer_in_place(in_place(call.name, args::text("event"), handler_argument(),
                            [&listeners, page = caller.page](std::string event, std::uint64_t handler) { listeners.add(page, event, handler); }),
            call);
    });
    commands.add("plugin:event|unlisten", [&listeners](Call&& call, Caller const& caller) {
        answer_in_place(in_place(call.name, args::text("event"), handler_argument(),
                            [&listeners, page = caller.page](std::string event, std::uint64_t handler) { listeners.remove(page, event, handler); }),
            call);
    });
    // The back end's listeners hear every event the page sends, whatever its target.
    commands.add(in_place("plugin:event|emit", inputs::app(), args::text("event"), payload_argument(),
        [emit_to_pages](AppHandle& app, std::string event, std::optional<Json> payload) {
            auto text = payload_text(payload);
            app.deliver_page_event(event, text);
            emit_to_pages(event, text, std::nullopt);
        }));
    commands.add(in_place("plugin:event|emit_to", inputs::app(), args::text("target"), args::text("event"), payload_argument(),
        [emit_to_pages](AppHandle& app, std::string target, std::string event, std::optional<Json> payload) {
            auto text = payload_text(payload);
            app.deliver_page_event(event, text);
            emit_to_pages(event, text, target);
        }));
}

}
