#include "shell/gtk/app_commands.h"

#include "shared/async.h"
#include "shared/text.h"

namespace kestrin::shell::gtk {

namespace dialogs = platform::dialogs;

void add_app_commands(BuiltinCommands& commands, AppIdentity identity)
{
    commands.add(in_place("plugin:app|name", [name = identity.name] { return name; }));
    commands.add(in_place("plugin:app|version", [version = identity.version] { return version; }));
    commands.add(in_place("plugin:app|identifier", [identifier = identity.identifier] { return identifier; }));
    commands.add(in_place("plugin:app|shell_version", [version = identity.version] { return version; }));
    commands.add(in_place("plugin:app|bundle_type", [] { return Json(nullptr); }));
}

namespace {

auto filters_argument()
{
    auto filter = readers::request<dialogs::FileFilter>("DialogFilter", UnknownKeys::Ignore,
        readers::field("name", &dialogs::FileFilter::name, readers::text()),
        readers::field("extensions", &dialogs::FileFilter::extensions, readers::texts()));
    return args::named("filters", readers::optional(readers::list(std::move(filter))));
}

auto kind_argument()
{
    return args::named("kind",
        readers::optional(readers::enumeration<dialogs::MessageKind>("MessageKind",
            {
                { "info", dialogs::MessageKind::Info },
                { "warning", dialogs::MessageKind::Warning },
                { "error", dialogs::MessageKind::Error },
            })));
}

using Filters = std::optional<std::vector<dialogs::FileFilter>>;

dialogs::FileDialog file_dialog(std::optional<std::string> title, Filters filters)
{
    dialogs::FileDialog description;
    description.title = std::move(title);
    description.filters = std::move(filters).value_or(std::vector<dialogs::FileFilter> {});
    return description;
}

// The chosen path as text, null when the user cancelled.
ErrorOr<std::optional<std::string>> chosen_text(dialogs::Choice choice)
{
    if (!choice)
        return choice.error();
    if (!*choice)
        return std::optional<std::string> {};
    return std::optional<std::string>(shared::text::decode_lossy_utf8((*choice)->native()));
}

}

void add_dialog_commands(BuiltinCommands& commands, std::shared_ptr<dialogs::Dialogs> layer, std::string default_title)
{
    auto fallback_title = std::make_shared<std::string const>(std::move(default_title));
    commands.add(task("plugin:dialog|message", args::text("message"), args::optional_text("title"), kind_argument(),
        [layer, fallback_title](std::string message, std::optional<std::string> title, std::optional<dialogs::MessageKind> kind)
            -> shared::async::Task<ErrorOr<void>> {
            dialogs::MessageBox box { title.value_or(*fallback_title), std::move(message), kind.value_or(dialogs::MessageKind::Info) };
            auto job = [layer, box = std::move(box)] { return layer->show_message(box); };
            co_return co_await shared::async::spawn_blocking(std::move(job));
        }));
    commands.add(task("plugin:dialog|open", args::optional_text("title"), filters_argument(), args::optional_boolean("directory"),
        [layer](std::optional<std::string> title, Filters filters, std::optional<bool> directory)
            -> shared::async::Task<ErrorOr<std::optional<std::string>>> {
            auto description = file_dialog(std::move(title), std::move(filters));
            bool const folder = directory.value_or(false);
            auto job = [layer, description = std::move(description), folder] {
                return folder ? layer->choose_folder(description) : layer->open_file(description);
            };
            co_return chosen_text(co_await shared::async::spawn_blocking(std::move(job)));
        }));
    commands.add(task("plugin:dialog|save", args::optional_text("title"), filters_argument(), args::optional_text("suggestedName"),
        [layer](std::optional<std::string> title, Filters filters, std::optional<std::string> suggested_name)
            -> shared::async::Task<ErrorOr<std::optional<std::string>>> {
            auto description = file_dialog(std::move(title), std::move(filters));
            description.suggested_name = std::move(suggested_name);
            auto job = [layer, description = std::move(description)] { return layer->save_file(description); };
            co_return chosen_text(co_await shared::async::spawn_blocking(std::move(job)));
        }));
}

}
