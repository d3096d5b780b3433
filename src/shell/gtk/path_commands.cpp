#include "shell/gtk/path_commands.h"

#include "shared/paths.h"
#include "shared/text.h"
#include "shell/app_handle.h"

#include <filesystem>
#include <glib.h>

namespace kestrin::shell::gtk {

namespace path_text {

namespace {

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string_view without_trailing_separators(std::string_view path)
{
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    return path;
}

}

std::string normalize(std::string_view path)
{
    bool const absolute = is_absolute(path);
    std::vector<std::string_view> kept;
    for (auto part : components(path)) {
        if (part == ".")
            continue;
        if (part != "..") {
            kept.push_back(part);
            continue;
        }
        if (!kept.empty() && kept.back() != "..")
            kept.pop_back();
        else if (!absolute)
            kept.push_back(part);
    }
    std::string normalized = absolute ? "/" : "";
    for (std::size_t index = 0; index < kept.size(); ++index) {
        if (index > 0)
            normalized += '/';
        normalized += kept[index];
    }
    return normalized.empty() ? "." : normalized;
}

std::string join(std::vector<std::string> const& elements)
{
    std::string joined;
    for (auto const& element : elements) {
        if (element.empty())
            continue;
        if (is_absolute(element) || joined.empty())
            joined = element;
        else
            joined += "/" + element;
    }
    return normalize(joined);
}

std::string resolve(std::vector<std::string> const& elements, std::string_view current_directory)
{
    std::vector<std::string> all { std::string(current_directory) };
    all.insert(all.end(), elements.begin(), elements.end());
    return join(all);
}

std::string dirname(std::string_view path)
{
    path = without_trailing_separators(path);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    if (path == "/")
        return "/";
    return std::string(without_trailing_separators(path.substr(0, slash == 0 ? 1 : slash)));
}

std::string basename(std::string_view path, std::optional<std::string_view> suffix)
{
    path = without_trailing_separators(path);
    if (path == "/")
        return "";
    auto name = path.substr(path.rfind('/') + 1);
    if (suffix && !suffix->empty() && name.size() > suffix->size() && name.ends_with(*suffix))
        name.remove_suffix(suffix->size());
    return std::string(name);
}

std::string extname(std::string_view path)
{
    auto name = basename(path);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return "";
    return name.substr(dot + 1);
}

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

}

namespace {

enum class BaseDirectory { AppData, AppLocalData, AppConfig, AppCache, AppLog, Resource, Home, Temp, Desktop, Document, Download, Picture, Audio, Video };

auto directory_reader()
{
    return readers::enumeration<BaseDirectory>("BaseDirectory",
        {
            { "appData", BaseDirectory::AppData },
            { "appLocalData", BaseDirectory::AppLocalData },
            { "appConfig", BaseDirectory::AppConfig },
            { "appCache", BaseDirectory::AppCache },
            { "appLog", BaseDirectory::AppLog },
            { "resource", BaseDirectory::Resource },
            { "home", BaseDirectory::Home },
            { "temp", BaseDirectory::Temp },
            { "desktop", BaseDirectory::Desktop },
            { "document", BaseDirectory::Document },
            { "download", BaseDirectory::Download },
            { "picture", BaseDirectory::Picture },
            { "audio", BaseDirectory::Audio },
            { "video", BaseDirectory::Video },
        });
}

ErrorOr<std::filesystem::path> user_directory(GUserDirectory which)
{
    char const* directory = g_get_user_special_dir(which);
    if (!directory)
        return Error::from_message("this user has no such directory");
    return std::filesystem::path(directory);
}

ErrorOr<std::filesystem::path> base_directory(AppHandle& app, std::string const& identifier, BaseDirectory directory)
{
    switch (directory) {
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData:
        return app.app_data_dir();
    case BaseDirectory::AppConfig:
        return std::filesystem::path(g_get_user_config_dir()) / identifier;
    case BaseDirectory::AppCache:
        return std::filesystem::path(g_get_user_cache_dir()) / identifier;
    case BaseDirectory::AppLog:
        return app.app_log_dir();
    case BaseDirectory::Resource:
        return app.resource_dir();
    case BaseDirectory::Home: {
        auto home = shared::paths::process_context().home;
        if (!home)
            return Error::from_message("the home directory cannot be determined");
        return *home;
    }
    case BaseDirectory::Temp:
        return std::filesystem::path(g_get_tmp_dir());
    case BaseDirectory::Desktop:
        return user_directory(G_USER_DIRECTORY_DESKTOP);
    case BaseDirectory::Document:
        return user_directory(G_USER_DIRECTORY_DOCUMENTS);
    case BaseDirectory::Download:
        return user_directory(G_USER_DIRECTORY_DOWNLOAD);
    case BaseDirectory::Picture:
        return user_directory(G_USER_DIRECTORY_PICTURES);
    case BaseDirectory::Audio:
        return user_directory(G_USER_DIRECTORY_MUSIC);
    case BaseDirectory::Video:
        return user_directory(G_USER_DIRECTORY_VIDEOS);
    }
    return Error::from_message("unknown directory");
}

std::string current_directory()
{
    std::error_code error;
    auto directory = std::filesystem::current_path(error);
    return error ? std::string("/") : shared::text::decode_lossy_utf8(directory.native());
}

}

void add_path_commands(BuiltinCommands& commands, std::string identifier)
{
    commands.add(in_place("plugin:path|resolve_directory", inputs::app(), args::named("directory", directory_reader()),
        args::optional_text("path"),
        [identifier](AppHandle& app, BaseDirectory directory, std::optional<std::string> path) -> ErrorOr<std::string> {
            auto base = TRY(base_directory(app, identifier, directory));
            auto text = shared::text::decode_lossy_utf8(base.native());
            return path_text::join({ text, path.value_or("") });
        }));
    commands.add(in_place("plugin:path|join", args::texts("paths"), [](std::vector<std::string> paths) { return path_text::join(paths); }));
    commands.add(in_place("plugin:path|resolve", args::texts("paths"),
        [](std::vector<std::string> paths) { return path_text::resolve(paths, current_directory()); }));
    commands.add(in_place("plugin:path|normalize", args::text("path"), [](std::string path) { return path_text::normalize(path); }));
    commands.add(in_place("plugin:path|dirname", args::text("path"), [](std::string path) { return path_text::dirname(path); }));
    commands.add(in_place("plugin:path|basename", args::text("path"), args::optional_text("ext"),
        [](std::string path, std::optional<std::string> suffix) { return path_text::basename(path, suffix); }));
    commands.add(in_place("plugin:path|extname", args::text("path"), [](std::string path) { return path_text::extname(path); }));
    commands.add(in_place("plugin:path|is_absolute", args::text("path"), [](std::string path) { return path_text::is_absolute(path); }));
}

}
