#pragma once
// The shell's built-in commands ("plugin:<plugin>|<command>") that a page may call once the allow list has let
// the call through, and the event plugin among them: the page's listeners and the events it sends.

#include "config/permissions.h"
#include "shell/call.h"

#include <cstdint>
#include <functional>
#include <map>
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

// Built-in commands by key. Everything runs on the main thread.
class BuiltinCommands {
public:
    // A later registration of the same key replaces the earlier one.
    void add(std::string key, BuiltinCommand);
    // Runs the command named by call.name; false, leaving `call` unanswered, when the shell offers no such command.
    bool dispatch(Call&& call, Caller const&) const;

private:
    std::map<std::string, BuiltinCommand, std::less<>> m_commands;
};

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

// Sends one event (payload as JSON text) to the pages that listen for it.
using PageEmitter = std::function<void(std::string_view event, std::string const& payload)>;

// Adds "plugin:event|listen", "plugin:event|unlisten" and "plugin:event|emit". An emitted event reaches the
// back end's listeners first (AppHandle::deliver_page_event) and then every page that listens for it.
void add_event_commands(BuiltinCommands&, PageListeners&, PageEmitter);

}
