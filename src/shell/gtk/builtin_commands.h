#pragma once
// The shell's built-in commands ("plugin:<plugin>|<command>") that a page may call once the allow list has let
// the call through, and the event plugin among them: the page's listeners and the events it sends.

#include "config/permissions.h"
#include "shell/call.h"
#include "shell/command_table.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::shell::gtk {

// One page shown in one web view; a navigation of the view starts a new page with a new id.
using PageId = std::uint64_t;

// Who calls a built-in command.
struct Caller {
    std::string window_label;
    std::string webview_label;
    PageId page;
    // The allow-list entries that let the call through.
    std::vector<config::AccessEntry> entries;
};

using BuiltinCommand = std::function<void(Call&&, Caller const&)>;

// Built-in commands by key. They are called on the main thread.
class BuiltinCommands {
public:
    // A command that needs to know its caller. A later registration of the same key replaces the earlier one.
    void add(std::string key, BuiltinCommand);
    // A command that does not: a row answered like the program's own commands, in place or as a task.
    // Throws std::logic_error for a key that is already a row.
    void add(Command);
    // Runs the command named by call.name; false, leaving `call` unanswered, when the shell offers no such command.
    bool dispatch(Call&& call, Caller const&) const;

private:
    std::map<std::string, BuiltinCommand, std::less<>> m_commands;
    CommandTable m_rows;
};

// Answers `call` in place through a row built for this one call, so a command that needs its caller reads its
// arguments and answers exactly as the program's own commands do.
void answer_in_place(Command, Call&);

// Which events each page listens for, by the handler ids the page chose.
class PageListeners {
public:
    void add(PageId, std::string const& event, std::uint64_t handler);
    void remove(PageId, std::string const& event, std::uint64_t handler);
    // Drops everything of a page that has gone.
    void forget(PageId);
    bool listens(PageId, std::string_view event) const;

private:
    std::map<PageId, std::map<std::string, std::set<std::uint64_t>, std::less<>>> m_pages;
};

// Sends one event (payload as JSON text) to the pages that listen for it: those of every window, or only those
// of the window labelled `window` when one is given.
using PageEmitter = std::function<void(std::string_view event, std::string const& payload, std::optional<std::string_view> window)>;

// Adds "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit" and "plugin:event|emit_to". An
// emitted event reaches the back end's listeners first (AppHandle::deliver_page_event) and then the pages that
// listen for it; emit_to reaches only the pages of its target window.
void add_event_commands(BuiltinCommands&, PageListeners&, PageEmitter);

}
