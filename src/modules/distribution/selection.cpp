#include "modules/distribution/selection.h"

#include "shared/paths.h"
#include "shared/file.h"
#include "shared/text.h"


namespace kestrin::modules::distribution::selection {

namespace fs = std::filesystem;
using shared::json::Json;

namespace {

using shared::text::is_blank;

SelectionError error(std::string_view code, std::string_view message) { return { std::string(code), std::string(message) }; }

// The entry itself, links not followed.
fs::file_type own_type(fs::path const& path, std::error_code& error) { return fs::symlink_status(path, error).type(); }

bool is_own(fs::path const& path, fs::file_type type)
{
    std::error_code error;
    return own_type(path, error) == type && !error;
}

bool lies_inside(fs::path const& path, fs::path const& root)
{
    auto relative = path.lexically_relative(root);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

std::optional<std::string> read_text(fs::path const& path)
{
    auto contents = shared::file::read_whole(path);
    if (!contents || !shared::text::is_valid_utf8(*contents))
        return std::nullopt;
    return std::move(*contents);
}

std::string text_member(Json const& manifest, char const* key)
{
    if (!manifest.is_object())
        return {};
    auto found = manifest.find(key);
    return found != manifest.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}

Json ApplicationSelection::daemon_payload() const
{
    return Json {
        { "application_dir", application_dir.string() },
        { "launcher", { { "executable", launcher_executable.string() }, { "kind", packaged_launcher ? "bundled" : "python" } } },
    };
}

SelectionOr<ApplicationSelection> prepare_sdk_application_selection(SdkInstalledApplication record)
{
    auto const broken = error("application_installation_broken", "Application installation is broken");
    if (record.status != "installed" || record.launcher.kind != "python" || is_blank(record.id) || is_blank(record.version))
        return broken;
    auto const& root = record.application_root;
    // Compared as the installed-applications list compares them, so every entry it accepts is selectable.
    if (!shared::paths::same_entry(record.application_directory, root / "source")
        || !shared::paths::same_entry(record.launcher.executable, root / ".venv" / "bin" / "python"))
        return broken;
    auto const& directory = record.application_directory;
    if (!is_own(root, fs::file_type::directory) || !is_own(directory, fs::file_type::directory)
        || !is_own(directory / "app.json", fs::file_type::regular) || !is_own(directory / "app.py", fs::file_type::regular))
        return broken;
    if (!is_own(record.launcher.executable, fs::file_type::regular) && !is_own(record.launcher.executable, fs::file_type::symlink))
        return broken;

    auto canonical_root = shared::paths::canonical_or_none(root);
    if (!canonical_root || canonical_root->parent_path().filename() != "apps" || !canonical_root->parent_path().has_parent_path()
        || canonical_root->parent_path().parent_path() == canonical_root->parent_path())
        return broken;
    auto const store_root = canonical_root->parent_path().parent_path();
    auto canonical_directory = shared::paths::canonical_or_none(directory);
    if (!canonical_directory || *canonical_directory != *canonical_root / "source")
        return broken;
    auto canonical_launcher = shared::paths::canonical_or_none(record.launcher.executable);
    if (!canonical_launcher || !is_own(*canonical_launcher, fs::file_type::regular) || !lies_inside(*canonical_launcher, store_root))
        return broken;
    return ApplicationSelection { std::move(record.id), std::move(record.version), std::move(record.application_directory),
        std::move(record.launcher.executable), false };
}

SelectionOr<ApplicationSelection> prepare_source_application_selection(fs::path const& root, fs::path const& interpreter)
{
    constexpr std::string_view code = "source_application_broken";
    auto text = read_text(root / "app.json");
    if (!text)
        return error(code, "Source default Application manifest is unavailable");
    auto manifest = shared::json::parse(*text);
    if (!manifest)
        return error(code, "Source default Application manifest is invalid");
    auto id = text_member(*manifest, "id");
    auto version = text_member(*manifest, "version");
    if (is_blank(id) || is_blank(version))
        return error(code, "Source default Application identity is invalid");
    std::error_code ignored;
    for (auto const& path : { root, root / "app.json", root / "app.py", interpreter }) {
        if (!fs::exists(path, ignored))
            return error(code, "Source default Application files are unavailable");
    }
    return ApplicationSelection { std::move(id), std::move(version), root, interpreter, false };
}

SelectionOr<ApplicationSelection> prepare_bundled_default_application_selection(fs::path const& resource_root)
{
    constexpr std::string_view code = "default_application_broken";
    auto const directory = resource_root / "default-application";
    auto const launcher = resource_root / "kestrin-default-app";
    std::pair<fs::path, fs::file_type> const entries[] = {
        { resource_root, fs::file_type::directory },
        { directory, fs::file_type::directory },
        { launcher, fs::file_type::regular },
        { directory / "app.json", fs::file_type::regular },
        { directory / "app.py", fs::file_type::regular },
    };
    for (auto const& [path, type] : entries) {
        std::error_code examined;
        auto found = own_type(path, examined);
        if (examined || found == fs::file_type::not_found)
            return error(code, "Bundled default Application is unavailable");
        if (found != type)
            return error(code, "Bundled default Application files are invalid");
    }
    auto canonical_root = shared::paths::canonical_or_none(resource_root);
    if (!canonical_root)
        return error(code, "Bundled default Application root is invalid");
    for (auto const& path : { directory, launcher }) {
        auto resolved = shared::paths::canonical_or_none(path);
        if (!resolved)
            return error(code, "Bundled default Application files are invalid");
        if (!lies_inside(*resolved, *canonical_root))
            return error(code, "Bundled default Application escaped its resource root");
    }
    auto text = read_text(directory / "app.json");
    if (!text)
        return error(code, "Bundled default Application is unavailable");
    auto manifest = shared::json::parse(*text);
    if (!manifest)
        return error(code, "Bundled default Application manifest is invalid");
    auto version = text_member(*manifest, "version");
    if (text_member(*manifest, "id") != kDefaultApplicationId || is_blank(version))
        return error(code, "Bundled default Application identity is invalid");
    return ApplicationSelection { std::string(kDefaultApplicationId), std::move(version), directory, launcher, true };
}

SelectionOr<std::string> confirm_daemon_selection(ApplicationSelection const& selection, std::uint16_t status, Json const& payload)
{
    if (status >= 200 && status <= 299) {
        auto const invalid = error("daemon_selection_result_invalid", "Daemon returned an invalid Application selection result");
        if (!payload.is_object() || !payload.contains("application") || !payload["application"].is_object())
            return invalid;
        auto const& application = payload["application"];
        auto current = application.find("current_app");
        if (current == application.end() || !current->is_string() || current->get<std::string>() != selection.id)
            return invalid;
        auto state = text_member(application, "state");
        if (state != "ended" && state != "exited" && state != "stopped" && state != "not_running")
            return invalid;
        return state;
    }
    auto const reason = text_member(payload, "error");
    if (status == 400 && reason == "invalid_application_launcher")
        return error("invalid_application_launcher", "Daemon rejected the controlled Application launcher");
    if (status == 400 && reason == "invalid_application")
        return error("invalid_application", "Daemon rejected the Application manifest");
    if (status == 409 && reason == "application_occupied")
        return error("application_occupied", "Stop the running Application before selecting another one");
    return error("daemon_selection_failed", "Daemon could not select the Application");
}

SelectionOr<void> publish_application_selection(ApplicationStorePaths const& paths, ApplicationSelection const& selection)
{
    if (selection.id == kDefaultApplicationId) {
        if (!clear_selected_application(paths))
            return error("selection_record_failed", "Application selection record could not be cleared");
        return {};
    }
    SelectedApplicationRecord record;
    record.schema_version = 1;
    record.id = selection.id;
    record.version = selection.version;
    if (!publish_selected_application(paths, record))
        return error("selection_record_failed", "Application selection record could not be published");
    return {};
}

}
