#include "modules/daemon/seeding.h"

#include "support/test_support.h"

#include <cstring>
#include <sys/stat.h>

namespace kestrin::modules::daemon::service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using kestrin::testing::ErrorMessage;
using kestrin::testing::IsOk;
using kestrin::testing::read_file;
using kestrin::testing::TempDir;
using kestrin::testing::write_file;

char const* const kMerged[] = { "system", "asr", "tts", "llm", "scheduler", "accessory_modes", "ai_status_map" };

// A packaged runtime root with the default Application marker, every template and the weather tool.
struct Seeding {
    Seeding()
    {
        write_file(root / "default-application" / "app.py", "");
        for (auto const* name : kMerged)
            write_file(root / "config" / (std::string(name) + ".example.json"), R"({"template": ")" + std::string(name) + R"(", "nested": {"a": 1}})");
        write_file(root / "config" / "mcp.example.json", "{\"servers\": {}}\n");
        write_file(root / "config" / "mcp.secrets.example.json", "{\"key\": \"\"}\n");
        write_file(root / "kestrin-weather-mcp", "#!/bin/sh\n", 0755);
    }

    fs::path runtime_file(std::string const& name) const { return data / "kestrin-server-runtime" / "config" / "runtime" / name; }
    fs::path config_file(std::string const& name) const { return data / "kestrin-server-runtime" / "config" / name; }

    TempDir scratch;
    fs::path root = scratch / "bundle";
    fs::path data = scratch / "data";
};

TEST(Seeding, fills_a_fresh_area_and_returns_the_runtime_environment)
{
    Seeding seeding;
    auto environment = seed_default_application_config(seeding.root, seeding.data);
    ASSERT_THAT(environment, IsOk());
    auto const root = seeding.root.string();
    auto const base = (seeding.data / "kestrin-server-runtime").string();
    EXPECT_THAT(*environment,
        ElementsAre(Pair("KESTRIN_SERVER_PROJECT_ROOT", root), Pair("KESTRIN_SERVER_ROOT", root), Pair("KESTRIN_SERVER_SOURCE_ROOT", root),
            Pair("KESTRIN_SERVER_SOURCE_KIND", "binary"), Pair("KESTRIN_SERVER_CONFIG_ROOT", base + "/config"),
            Pair("KESTRIN_SERVER_DATA_DIR", base + "/data"), Pair("KESTRIN_SERVER_LOG_DIR", base + "/logs"),
            Pair("KESTRIN_WEATHER_MCP_COMMAND", root + "/kestrin-weather-mcp"), Pair("PYTHONIOENCODING", "utf-8"), Pair("PYTHONUTF8", "1")));
    EXPECT_TRUE(fs::is_directory(seeding.data / "kestrin-server-runtime" / "data"));
    EXPECT_TRUE(fs::is_directory(seeding.data / "kestrin-server-runtime" / "logs"));
    EXPECT_EQ(read_file(seeding.runtime_file("llm.json")), "{\n  \"nested\": {\n    \"a\": 1\n  },\n  \"template\": \"llm\"\n}\n");
    EXPECT_EQ(read_file(seeding.config_file("mcp.secrets.example.json")), "{\"key\": \"\"}\n");
    EXPECT_EQ(read_file(seeding.config_file("asr.example.json")), read_file(seeding.root / "config" / "asr.example.json"));
    // Nothing but the targets: no temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto const& entry : fs::directory_iterator(seeding.data / "kestrin-server-runtime" / "config" / "runtime"))
        ++entries;
    EXPECT_EQ(entries, 7u);
}

TEST(Seeding, without_a_default_application_marker_touches_nothing)
{
    Seeding seeding;
    fs::remove_all(seeding.root / "default-application");
    auto environment = seed_default_application_config(seeding.root, seeding.data);
    ASSERT_THAT(environment, IsOk());
    EXPECT_TRUE(environment->empty());
    EXPECT_FALSE(fs::exists(seeding.data));

    // The other marker, of any kind, counts.
    fs::create_symlink("nowhere", seeding.root / "kestrin-default-app");
    ASSERT_THAT(seed_default_application_config(seeding.root, seeding.data), IsOk());
    EXPECT_TRUE(fs::exists(seeding.runtime_file("system.json")));
}

TEST(Seeding, keeps_user_values_and_adds_only_missing_keys)
{
    struct Case {
        char const* user;
        char const* merged;
    };
    Case const cases[] = {
        { R"({"model": "mine"})", "{\n  \"model\": \"mine\",\n  \"nested\": {\n    \"a\": 1\n  },\n  \"template\": \"llm\"\n}\n" },
        { R"({"nested": {"b": 2}, "template": 7})", "{\n  \"nested\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"template\": 7\n}\n" },
        { R"({"nested": [1]})", "{\n  \"nested\": [\n    1\n  ],\n  \"template\": \"llm\"\n}\n" },
        { R"([1, 2])", "[\n  1,\n  2\n]\n" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.user);
        Seeding seeding;
        write_file(seeding.runtime_file("llm.json"), each.user);
        ASSERT_THAT(seed_default_application_config(seeding.root, seeding.data), IsOk());
        EXPECT_EQ(read_file(seeding.runtime_file("llm.json")), each.merged);
    }
}

TEST(Seeding, leaves_unchanged_files_and_existing_examples_alone_and_keeps_a_files_mode)
{
    Seeding seeding;
    ASSERT_THAT(seed_default_application_config(seeding.root, seeding.data), IsOk());
    auto const system = seeding.runtime_file("system.json");
    auto const inode_before = [&] { struct stat status {}; ::stat(system.c_str(), &status); return status.st_ino; }();
    write_file(seeding.config_file("mcp.secrets.example.json"), "{\"key\": \"user secret\"}\n");
    write_file(seeding.runtime_file("tts.json"), "{\"voice\": \"mine\"}", 0600);

    ASSERT_THAT(seed_default_application_config(seeding.root, seeding.data), IsOk());
    struct stat status {};
    ASSERT_EQ(::stat(system.c_str(), &status), 0);
    EXPECT_EQ(status.st_ino, inode_before) << "an unchanged file is not rewritten";
    EXPECT_EQ(read_file(seeding.config_file("mcp.secrets.example.json")), "{\"key\": \"user secret\"}\n");
    auto const tts = seeding.runtime_file("tts.json");
    EXPECT_EQ(read_file(tts), "{\n  \"nested\": {\n    \"a\": 1\n  },\n  \"template\": \"tts\",\n  \"voice\": \"mine\"\n}\n");
    ASSERT_EQ(::stat(tts.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(Seeding, writes_through_the_links_of_a_dotfiles_set_up)
{
    Seeding seeding;
    auto const dotfiles = seeding.scratch / "dotfiles";
    write_file(dotfiles / "llm.json", R"({"model": "mine"})", 0600);
    write_file(dotfiles / "tts.json", R"({"voice": "mine"})");
    fs::create_directories(seeding.runtime_file("").parent_path());
    // A relative link, and a chain of two links ending in an absolute one.
    fs::create_symlink("../../../../dotfiles/llm.json", seeding.runtime_file("llm.json"));
    fs::create_symlink(dotfiles / "tts.json", dotfiles / "tts-link.json");
    fs::create_symlink(dotfiles / "tts-link.json", seeding.runtime_file("tts.json"));
    // An example file whose link points at a file not made yet.
    fs::create_symlink(dotfiles / "secrets.json", seeding.config_file("mcp.secrets.example.json"));

    ASSERT_THAT(seed_default_application_config(seeding.root, seeding.data), IsOk());
    EXPECT_TRUE(fs::is_symlink(seeding.runtime_file("llm.json")));
    EXPECT_TRUE(fs::is_symlink(seeding.runtime_file("tts.json")));
    EXPECT_TRUE(fs::is_symlink(dotfiles / "tts-link.json"));
    EXPECT_TRUE(fs::is_symlink(seeding.config_file("mcp.secrets.example.json")));
    EXPECT_EQ(read_file(dotfiles / "llm.json"), "{\n  \"model\": \"mine\",\n  \"nested\": {\n    \"a\": 1\n  },\n  \"template\": \"llm\"\n}\n");
    EXPECT_EQ(read_file(dotfiles / "tts.json"), "{\n  \"nested\": {\n    \"a\": 1\n  },\n  \"template\": \"tts\",\n  \"voice\": \"mine\"\n}\n");
    EXPECT_EQ(read_file(dotfiles / "secrets.json"), "{\"key\": \"\"}\n");
    struct stat status {};
    ASSERT_EQ(::stat((dotfiles / "llm.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the target keeps its mode";
    // Nothing but the links in the configuration directory: no temporary file was left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 4);

    // A loop of links is refused with the system's text.
    fs::remove(seeding.runtime_file("system.json"));
    fs::create_symlink("system.json", seeding.runtime_file("system.json"));
    EXPECT_THAT(seed_default_application_config(seeding.root, seeding.data),
        ErrorMessage("写入配置失败 " + seeding.runtime_file("system.json").string() + ": " + std::strerror(ELOOP)));
}

TEST(Seeding, stops_at_the_first_failure_with_its_text)
{
    Seeding invalid_user;
    write_file(invalid_user.runtime_file("asr.json"), "{oops");
    auto result = seed_default_application_config(invalid_user.root, invalid_user.data);
    EXPECT_THAT(result, ErrorMessage(::testing::StartsWith("解析配置失败 " + invalid_user.runtime_file("asr.json").string() + ": ")));
    EXPECT_EQ(read_file(invalid_user.runtime_file("asr.json")), "{oops");
    EXPECT_TRUE(fs::exists(invalid_user.runtime_file("system.json")));
    EXPECT_FALSE(fs::exists(invalid_user.runtime_file("tts.json"))) << "later files are not merged";

    Seeding missing_template;
    fs::remove(missing_template.root / "config" / "scheduler.example.json");
    EXPECT_THAT(seed_default_application_config(missing_template.root, missing_template.data),
        ErrorMessage(::testing::StartsWith("读取配置失败 " + (missing_template.root / "config" / "scheduler.example.json").string() + ": ")));

    Seeding missing_example;
    fs::remove(missing_example.root / "config" / "mcp.example.json");
    EXPECT_THAT(seed_default_application_config(missing_example.root, missing_example.data),
        ErrorMessage("缺少内置配置模板: " + (missing_example.root / "config" / "mcp.example.json").string()));

    Seeding missing_weather;
    fs::remove(missing_weather.root / "kestrin-weather-mcp");
    EXPECT_THAT(seed_default_application_config(missing_weather.root, missing_weather.data),
        ErrorMessage("内置天气 MCP 运行时不存在: " + (missing_weather.root / "kestrin-weather-mcp").string()));
    EXPECT_TRUE(fs::exists(missing_weather.config_file("mcp.secrets.example.json"))) << "merged and copied before the check";

    Seeding blocked;
    write_file(blocked.data / "kestrin-server-runtime", "a file where the directory belongs");
    EXPECT_THAT(seed_default_application_config(blocked.root, blocked.data), ErrorMessage(::testing::StartsWith("无法创建默认 Application 配置目录: ")));
    Seeding blocked_logs;
    write_file(blocked_logs.data / "kestrin-server-runtime" / "logs", "a file where the directory belongs");
    EXPECT_THAT(seed_default_application_config(blocked_logs.root, blocked_logs.data), ErrorMessage(::testing::StartsWith("无法创建默认 Application 日志目录: ")));
}

TEST(InheritedServerEnvironment, keeps_the_eight_names_exactly_in_order)
{
    EnvironmentPairs const environment = {
        { "KESTRIN_SERVER_ROOT_EXTRA", "x" },
        { "KESTRIN_WEATHER_MCP_COMMAND", "/w" },
        { "kestrin_server_root", "y" },
        { "KESTRIN_SERVER_ROOT", "/r" },
        { "KESTRIN_SERVER_DATA_DIR", "\xff" },
        { "PATH", "/bin" },
    };
    EXPECT_THAT(inherited_server_environment(environment), ElementsAre(Pair("KESTRIN_WEATHER_MCP_COMMAND", "/w"), Pair("KESTRIN_SERVER_ROOT", "/r")));
}

}
}
