#include "shared/paths.h"

#include "shared/file.h"
#include "shared/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::shared::paths {

namespace fs = std::filesystem;

namespace {

// The components that decide whether two entries are the same: the root, then every non-empty component
// except "." (which counts only at the very start of a relative path).
std::vector<std::string_view> entry_components(std::string const& text)
{
    std::vector<std::string_view> components;
    std::string_view rest(text);
    if (rest.starts_with('/'))
        components.push_back("/");
    std::size_t index = 0;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto component = rest.substr(0, slash);
        bool leading_dot = index == 0 && component == "." && !text.starts_with('/');
        if (!component.empty() && (component != "." || leading_dot))
            components.push_back(component);
        ++index;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return components;
}

bool is_existing_directory(fs::path const& path)
{
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

std::optional<std::string> read_utf8_file(fs::path const& path)
{
    auto read = file::read_whole(path);
    if (!read)
        return std::nullopt;
    auto contents = std::move(*read);
    if (!text::is_valid_utf8(contents))
        return std::nullopt;
    return contents;
}

// The node version that nvm would use: the default alias when it names an installed version, else the
// greatest installed version name in byte order.
std::optional<fs::path> nvm_node_version(fs::path const& home)
{
    auto versions = home / ".nvm" / "versions" / "node";
    if (!is_existing_directory(versions))
        return std::nullopt;

    if (auto alias = read_utf8_file(home / ".nvm" / "alias" / "default")) {
        std::string name(text::trim(*alias));
        if (!name.empty()) {
            std::vector<std::string> names { name };
            if (!name.starts_with('v'))
                names.push_back("v" + name);
            else if (name.size() > 1)
                names.push_back(name.substr(1));
            for (auto const& candidate : names) {
                if (is_existing_directory(versions / candidate / "bin"))
                    return versions / candidate;
            }
        }
    }

    std::error_code error;
    fs::directory_iterator entries(versions, error);
    if (error)
        return std::nullopt;
    std::vector<fs::path> installed;
    for (auto const& entry : entries) {
        std::error_code entry_error;
        if (entry.is_directory(entry_error))
            installed.push_back(entry.path());
    }
    if (installed.empty())
        return std::nullopt;
    return *std::max_element(installed.begin(), installed.end(),
        [](fs::path const& a, fs::path const& b) { return a.native() < b.native(); });
}

std::optional<fs::path> absolute_variable(Context const& context, std::string_view name)
{
    auto value = context.environment.get(name);
    if (!value || value->empty() || !value->starts_with('/'))
        return std::nullopt;
    return fs::path(*value);
}

ErrorOr<fs::path> xdg_base(Context const& context, std::string_view variable, fs::path const& under_home)
{
    if (auto base = absolute_variable(context, variable))
        return *base;
    if (!context.home)
        return Error::with_code("no_home", "the home directory cannot be determined");
    return *context.home / under_home;
}

ErrorOr<void> check_private_directory(fs::path const& directory)
{
    // Opened without following a link, and judged by what was opened rather than by the name again.
    int const fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP))
        return Error::with_code("unsafe_directory", fmt::format("{} is not a directory", directory.native()));
    if (fd < 0)
        return Error::with_code("unsafe_directory", fmt::format("{}: {}", directory.native(), std::strerror(errno)));
    struct stat info;
    int const examined = ::fstat(fd, &info);
    int const examine_error = errno;
    ::close(fd);
    if (examined != 0)
        return Error::with_code("unsafe_directory", fmt::format("{}: {}", directory.native(), std::strerror(examine_error)));
    if (info.st_uid != ::geteuid())
        return Error::with_code("unsafe_directory", fmt::format("{} belongs to another user", directory.native()));
    if ((info.st_mode & 077) != 0)
        return Error::with_code("unsafe_directory", fmt::format("{} is open to other users", directory.native()));
    return {};
}

}

Context process_context()
{
    auto const& environment = env::process_environment();
    if (auto home = environment.raw("HOME"); home && !home->empty())
        return Context { environment, fs::path(*home) };

    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] != '\0')
        return Context { environment, fs::path(found->pw_dir) };
    return Context { environment, std::nullopt };
}

fs::path app_root()
{
    std::error_code error;
    auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return ".";
    auto parent = executable.parent_path();
    if (parent.empty())
        return ".";
    return parent;
}

fs::path env_path_or_app_root(std::string_view variable, Context const& context)
{
    if (auto value = context.environment.get(variable))
        return fs::path(*value);
    return app_root();
}

PathList tool_path_candidates(Context const& context)
{
    PathList list;
    if (context.home) {
        auto const& home = *context.home;
        push_existing_dir(list, home / ".openclaw" / "bin");
        push_existing_dir(list, home / ".local" / "bin");
        push_existing_dir(list, home / ".cargo" / "bin");
        push_existing_dir(list, home / ".bun" / "bin");
        push_existing_dir(list, home / ".volta" / "bin");
        push_existing_dir(list, home / "Library" / "pnpm");
        push_existing_dir(list, home / ".local" / "share" / "pnpm");
        if (auto node = nvm_node_version(home))
            push_existing_dir(list, *node / "bin");
    }
    if (auto prefix = context.environment.get("OPENCLAW_PREFIX")) {
        auto trimmed = text::trim(*prefix);
        if (!trimmed.empty())
            push_existing_dir(list, fs::path(trimmed) / "bin");
    }
    push_existing_dir(list, "/opt/homebrew/bin");
    push_existing_dir(list, "/usr/local/bin");
    push_existing_dir(list, "/opt/local/bin");
    return list;
}

std::optional<std::string> augmented_path(Context const& context)
{
    PathList list;
    for (auto const& candidate : tool_path_candidates(context))
        push_unique_path(list, candidate);
    if (auto inherited = context.environment.raw("PATH")) {
        std::string_view rest(*inherited);
        for (;;) {
            auto colon = rest.find(':');
            push_unique_path(list, fs::path(rest.substr(0, colon)));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (list.empty())
        return std::nullopt;

    std::string joined;
    for (std::size_t index = 0; index < list.size(); ++index) {
        if (list[index].native().find(':') != std::string::npos)
            return std::nullopt;
        if (index > 0)
            joined += ':';
        joined += list[index].native();
    }
    return joined;
}

std::optional<fs::path> canonical_or_none(fs::path const& path)
{
    std::error_code error;
    auto result = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return result;
}

bool regular_file_exists(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool same_entry(fs::path const& left, fs::path const& right)
{
    return entry_components(left.native()) == entry_components(right.native());
}

void push_unique_path(PathList& list, fs::path const& path)
{
    bool present = std::any_of(list.begin(), list.end(), [&](fs::path const& entry) { return same_entry(entry, path); });
    if (!present)
        list.push_back(path);
}

void push_existing_dir(PathList& list, fs::path const& path)
{
    if (is_existing_directory(path))
        push_unique_path(list, path);
}

ErrorOr<fs::path> app_data_dir(std::string_view identifier, Context const& context)
{
    auto base = TRY(xdg_base(context, "XDG_DATA_HOME", fs::path(".local") / "share"));
    return base / identifier;
}

ErrorOr<fs::path> app_log_dir(std::string_view identifier, Context const& context)
{
    auto base = TRY(xdg_base(context, "XDG_STATE_HOME", fs::path(".local") / "state"));
    return base / identifier / "logs";
}

ErrorOr<fs::path> private_temp_dir(std::function<ErrorOr<fs::path>()> const& fallback_parent, Context const& context)
{
    if (auto runtime = absolute_variable(context, "XDG_RUNTIME_DIR"); runtime && check_private_directory(*runtime).has_value())
        return *runtime;

    auto const parent = TRY(fallback_parent());
    std::error_code error;
    fs::create_directories(parent, error);
    auto directory = parent / "private";
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::with_code("unsafe_directory", fmt::format("{}: {}", directory.native(), std::strerror(errno)));
    TRY(check_private_directory(directory));
    return directory;
}

}
