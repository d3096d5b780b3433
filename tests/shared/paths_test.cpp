#include "shared/paths.h"

#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kestrin::shared::paths {
namespace {

namespace fs = std::filesystem;
using env::MapEnvironment;
using kestrin::testing::ErrorIs;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::IsOkAndHolds;
using kestrin::testing::TempDir;
using kestrin::testing::write_file;
using ::testing::_;
using ::testing::ElementsAreArray;

// The system tool directories that exist on this machine, in their fixed order.
PathList system_tool_dirs()
{
    PathList existing;
    for (fs::path directory : { "/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin" }) {
        if (fs::is_directory(directory))
            existing.push_back(directory);
    }
    return existing;
}

std::string joined(PathList const& list)
{
    std::string text;
    for (auto const& entry : list)
        text += (text.empty() ? "" : ":") + entry.string();
    return text;
}

TEST(Paths, entries_are_the_same_when_their_components_are)
{
    struct Case {
        char const* first;
        char const* second;
        bool same;
    } const cases[] = {
        { "/usr//bin/", "/usr/bin", true },
        { "/usr/./bin/.", "/usr/bin", true },
        { "./bin", "bin", false },
        { "bin/./", "bin", true },
        { "/usr/lib/../bin", "/usr/bin", false },
        { "", "", true },
        { "", ".", false },
        { "/", "", false },
        { "/usr/bin", "usr/bin", false },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(std::string(test.first) + " | " + test.second);
        PathList list { test.first };
        push_unique_path(list, test.second);
        EXPECT_EQ(list.size(), test.same ? 1u : 2u);
        EXPECT_EQ(list.front(), test.first);
    }
}

TEST(Paths, push_existing_dir_follows_links_and_drops_the_rest)
{
    TempDir directory;
    fs::create_directories(directory / "real");
    fs::create_directory_symlink(directory / "real", directory / "link");
    write_file(directory / "file", "");
    PathList list;
    push_existing_dir(list, directory / "link");
    push_existing_dir(list, directory / "file");
    push_existing_dir(list, directory / "absent");
    push_existing_dir(list, directory / "link/");
    EXPECT_EQ(list, PathList { directory / "link" });
}

TEST(Paths, tool_directories_come_in_their_fixed_order)
{
    TempDir home;
    TempDir prefix;
    // Created out of order: the order must come from the rules, not from the file system.
    for (auto relative : { ".nvm/versions/node/v22.1.0/bin", ".local/share/pnpm", "Library/pnpm", ".volta/bin",
             ".bun/bin", ".cargo/bin", ".local/bin", ".openclaw/bin" })
        fs::create_directories(home / relative);
    write_file(home / ".nvm/alias/default", "22\n");
    fs::create_directories(prefix / "bin");

    MapEnvironment environment { { "OPENCLAW_PREFIX", "  " + prefix.path().string() + "\t" } };
    PathList expected { home / ".openclaw/bin", home / ".local/bin", home / ".cargo/bin", home / ".bun/bin",
        home / ".volta/bin", home / "Library/pnpm", home / ".local/share/pnpm", home / ".nvm/versions/node/v22.1.0/bin",
        prefix / "bin" };
    for (auto const& directory : system_tool_dirs())
        expected.push_back(directory);
    EXPECT_EQ(tool_path_candidates({ environment, home.path() }), expected);
}

TEST(Paths, nvm_version_comes_from_the_default_alias_or_the_greatest_name)
{
    struct Case {
        char const* name;
        std::optional<std::string> alias;
        std::vector<std::string> versions; // a trailing "!" means the version has no bin directory
        std::optional<std::string> chosen;
    } const cases[] = {
        { "alias without v", "22\n", { "v22", "v9" }, "v22" },
        { "alias with v", " v20.11.1 ", { "20.11.1", "v9" }, "20.11.1" },
        { "unknown alias", "lts/iron", { "v18.20.0", "v22.3.0" }, "v22.3.0" },
        { "byte order, not version order", std::nullopt, { "v18.20.0", "v9.0.0" }, "v9.0.0" },
        { "blank alias", " \n", { "v1.0.0" }, "v1.0.0" },
        { "alias names a version without bin", "v1", { "v1!", "v2" }, "v2" },
        { "greatest version without bin adds nothing", std::nullopt, { "v18.0.0", "v9.0.0!" }, std::nullopt },
        { "no versions", "22", {}, std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        TempDir home;
        auto node = home / ".nvm/versions/node";
        fs::create_directories(node);
        write_file(node / "v99-not-a-directory", "");
        for (auto version : test.versions) {
            if (version.ends_with('!'))
                fs::create_directories(node / version.substr(0, version.size() - 1));
            else
                fs::create_directories(node / version / "bin");
        }
        if (test.alias)
            write_file(home / ".nvm/alias/default", *test.alias);

        MapEnvironment environment;
        auto candidates = tool_path_candidates({ environment, home.path() });
        PathList expected;
        if (test.chosen)
            expected.push_back(node / *test.chosen / "bin");
        for (auto const& directory : system_tool_dirs())
            expected.push_back(directory);
        EXPECT_EQ(candidates, expected);
    }
}

TEST(Paths, a_prefix_equal_to_a_system_directory_keeps_its_own_position)
{
    if (!fs::is_directory("/usr/local/bin"))
        GTEST_SKIP() << "needs /usr/local/bin";
    MapEnvironment environment { { "OPENCLAW_PREFIX", "  /usr/local  " } };
    PathList expected { "/usr/local/bin" };
    for (auto const& directory : system_tool_dirs()) {
        if (directory != "/usr/local/bin")
            expected.push_back(directory);
    }
    EXPECT_EQ(tool_path_candidates({ environment, std::nullopt }), expected);
}

TEST(Paths, augmented_path_puts_tool_directories_before_the_inherited_entries)
{
    TempDir home;
    fs::create_directories(home / ".local/bin");
    auto tools = joined(system_tool_dirs());
    auto with_tools = [&](std::string const& rest) { return tools.empty() ? rest : tools + ":" + rest; };
    auto home_bin = (home / ".local/bin").string();

    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> expected;
    } const cases[] = {
        { "/usr/bin:/bin:/usr/bin/", with_tools("/usr/bin:/bin") },
        { "/usr/bin::/bin:", with_tools("/usr/bin::/bin") },
        { std::nullopt, tools.empty() ? std::nullopt : std::optional(tools) },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.path.value_or("(unset)"));
        MapEnvironment environment;
        if (test.path)
            environment.set("PATH", *test.path);
        EXPECT_EQ(augmented_path({ environment, std::nullopt }), test.expected);
    }

    MapEnvironment inherits_a_tool_directory { { "PATH", home_bin + "/:/bin" } };
    EXPECT_EQ(augmented_path({ inherits_a_tool_directory, home.path() }), home_bin + ":" + with_tools("/bin"));
}

TEST(Paths, augmented_path_is_none_when_an_entry_cannot_be_joined)
{
    TempDir prefix;
    fs::create_directories(prefix / "a:b" / "bin");
    MapEnvironment environment { { "OPENCLAW_PREFIX", (prefix / "a:b").string() }, { "PATH", "/usr/bin" } };
    EXPECT_EQ(augmented_path({ environment, std::nullopt }), std::nullopt);
}

TEST(Paths, env_path_or_app_root_takes_the_value_unchanged)
{
    MapEnvironment environment { { "EMPTY", "" }, { "SET", " /opt/x " }, { "BROKEN", "/opt/\xff" } };
    Context context { environment, std::nullopt };
    EXPECT_EQ(env_path_or_app_root("EMPTY", context), fs::path());
    EXPECT_EQ(env_path_or_app_root("SET", context), fs::path(" /opt/x "));
    EXPECT_EQ(env_path_or_app_root("UNSET", context), app_root());
    EXPECT_EQ(env_path_or_app_root("BROKEN", context), app_root());
}

TEST(Paths, app_root_is_the_directory_of_the_running_executable)
{
    EXPECT_TRUE(fs::equivalent(app_root(), KESTRIN_TEST_BINARY_DIR));
}

TEST(Paths, data_and_log_directories_follow_the_xdg_variables)
{
    struct Case {
        std::optional<std::string> data_home;
        std::optional<std::string> state_home;
        std::optional<fs::path> home;
        std::optional<fs::path> data;
        std::optional<fs::path> logs;
    } const cases[] = {
        { "/xdg/data", "/xdg/state", "/home/u", "/xdg/data/id.app", "/xdg/state/id.app/logs" },
        { std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/id.app", "/home/u/.local/state/id.app/logs" },
        // Empty and relative values are not valid base directories.
        { "", "relative", "/home/u", "/home/u/.local/share/id.app", "/home/u/.local/state/id.app/logs" },
        { "/xdg/data", std::nullopt, std::nullopt, "/xdg/data/id.app", std::nullopt },
    };
    for (auto const& test : cases) {
        MapEnvironment environment;
        if (test.data_home)
            environment.set("XDG_DATA_HOME", *test.data_home);
        if (test.state_home)
            environment.set("XDG_STATE_HOME", *test.state_home);
        Context context { environment, test.home };
        if (test.data)
            EXPECT_THAT(app_data_dir("id.app", context), IsOkAndHolds(*test.data));
        else
            EXPECT_THAT(app_data_dir("id.app", context), ErrorIs("no_home", _));
        if (test.logs)
            EXPECT_THAT(app_log_dir("id.app", context), IsOkAndHolds(*test.logs));
        else
            EXPECT_THAT(app_log_dir("id.app", context), ErrorIs("no_home", _));
    }
}

mode_t mode_of(fs::path const& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(Paths, private_temp_dir_is_the_runtime_dir_when_it_is_private)
{
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    MapEnvironment environment { { "XDG_RUNTIME_DIR", runtime.path().string() } };
    bool asked = false;
    auto fallback = [&]() -> ErrorOr<fs::path> {
        asked = true;
        return Error::from_message("no fallback");
    };
    EXPECT_THAT(private_temp_dir(fallback, { environment, std::nullopt }), IsOkAndHolds(runtime.path()));
    EXPECT_FALSE(asked);
}

TEST(Paths, private_temp_dir_otherwise_makes_its_own_and_refuses_one_it_cannot_trust)
{
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0755);
    TempDir temporary;
    // The name every user could guess in the shared temporary directory, taken first by someone else.
    fs::create_directory(temporary / ("kestrin-desktop-" + std::to_string(::geteuid())));
    ::chmod((temporary / ("kestrin-desktop-" + std::to_string(::geteuid()))).c_str(), 0777);
    TempDir instance;
    MapEnvironment environment { { "XDG_RUNTIME_DIR", runtime.path().string() }, { "TMPDIR", temporary.path().string() } };
    Context context { environment, std::nullopt };
    auto const parent = instance / "not" / "yet";
    auto fallback = [&]() -> ErrorOr<fs::path> { return parent; };
    auto own = parent / "private";

    EXPECT_THAT(private_temp_dir(fallback, context), IsOkAndHolds(own));
    EXPECT_EQ(mode_of(own), 0700u);
    EXPECT_THAT(private_temp_dir(fallback, context), IsOkAndHolds(own));
    EXPECT_THAT(private_temp_dir([]() -> ErrorOr<fs::path> { return Error::from_message("HOME is unavailable"); }, context),
        ErrorMessage("HOME is unavailable"));

    ::chmod(own.c_str(), 0755);
    EXPECT_THAT(private_temp_dir(fallback, context), ErrorIs("unsafe_directory", ::testing::HasSubstr("open to other users")));

    fs::remove(own);
    fs::create_directory_symlink(runtime.path(), own);
    EXPECT_THAT(private_temp_dir(fallback, context), ErrorIs("unsafe_directory", ::testing::HasSubstr("not a directory")));
}

}
}
