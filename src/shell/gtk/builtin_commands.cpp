#include "shell/gtk/builtin_commands.h"

#include "shared/json.h"
#include "shell/app_handle.h"
#include "shell/arguments.h"
#include "shell/serialize.h"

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

// Reads the named arguments of a built-in command with the common argument reader, so its rejections are
// the ones every command gives.
template<typename... Arguments>
ErrorOr<std::tuple<typename Arguments::Value...>> read(Call const& call, Arguments const&... arguments)
{
    ReadContext context { call.name, call.payload, call.app };
    std::optional<Error> failure;
    auto one = [&](auto const& argument) -> std::optional<typename std::remove_cvref_t<decltype(argument)>::Value> {
        if (failure)
            return std::nullopt;
        auto value = argument.read(context);
        if (!value) {
            failure = value.error();
            return std::nullopt;
        }
        return std::move(*value);
    };
    // Braced initialisation reads the arguments in order.
    std::tuple<std::optional<typename Arguments::Value>...> values { one(arguments)... };
    if (failure)
        return *failure;
    return std::apply([](auto&... value) { return std::tuple<typename Arguments::Value...>(std::move(*value)...); }, values);
}

void answer(Call& call, ErrorOr<void> const& outcome)
{
    if (!outcome) {
        call.answer.send(rejected_text(outcome.error().message));
        return;
    }
    call.answer.send(resolved_null());
}

auto handler_argument() { return args::named("handler", readers::u64()); }

}

void add_event_commands(BuiltinCommands& commands, PageListeners& listeners, PageEmitter emit_to_pages)
{
    commands.add("plugin:event|listen", [&listeners](Call&& call, Caller const& caller) {
        answer(call, [&]() -> ErrorOr<void> {
            auto [event, handler] = TRY(read(call, args::text("event"), handler_argument()));
            listeners.add(caller.page, event, handler);
            return {};
        }());
    });
    commands.add("plugin:event|unlisten", [&listeners](Call&& call, Caller const& caller) {
        answer(call, [&]() -> ErrorOr<void> {
            auto [event, handler] = TRY(read(call, args::text("event"), handler_argument()));
            listeners.remove(caller.page, event, handler);
            return {};
        }());
    });
    commands.add("plugin:event|emit", [emit_to_pages = std::move(emit_to_pages)](Call&& call, Caller const&) {
        answer(call, [&]() -> ErrorOr<void> {
            auto [event, payload] = TRY(read(call, args::text("event"), args::named("payload", readers::optional(readers::json()))));
            auto text = payload ? shared::json::dump_compact(*payload) : std::string("null");
            call.app.deliver_page_event(event, text);
            emit_to_pages(event, text);
            return {};
        }());
    });
}

}
