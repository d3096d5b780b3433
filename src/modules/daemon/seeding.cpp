#include "modules/daemon/seeding.h"

#include "modules/daemon/files.h"
#include "shared/atomic.h"
#include "shared/paths.h"
#include "shared/text.h"

#include <array>
#include <cstring>
#include <fmt/format.h>
#include <fmt/std.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace kestrin::modules::daemon::service {

namespace fs = std::filesystem;

using files::exists_at_all;
using files::read_bytes;
using shared::paths::regular_file_exists;

namespace {

constexpr std::array<std::string_view, 7> kMergedFiles = {
    "system.json", "asr.json", "tts.json", "llm.json", "scheduler.json", "accessory_modes.json", "ai_status_map.json",
};

constexpr std::array<std::string_view, 9> kExampleFiles = {
    "system.example.json", "asr.example.json", "tts.example.json", "llm.example.json", "scheduler.example.json",
    "accessory_modes.example.json", "ai_status_map.example.json", "mcp.example.json", "mcp.secrets.example.json",
};

constexpr std::array<std::string_view, 8> kServerVariables = {
    "KESTRIN_SERVER_PROJECT_ROOT", "KESTRIN_SERVER_ROOT", "KESTRIN_SERVER_SOURCE_ROOT", "KESTRIN_SERVER_SOURCE_KIND",
    "KESTRIN_SERVER_CONFIG_ROOT", "KESTRIN_SERVER_DATA_DIR", "KESTRIN_SERVER_LOG_DIR", "KESTRIN_WEATHER_MCP_COMMAND",
};

std::string path_text(fs::path const& path) { return path.string(); }

ErrorOr<void> make_directory(fs::path const& path, std::string_view failure)
{
    auto created = create_directory_tree(path);
    if (!created)
        return Error::from_message(fmt::format("{}{}", failure, created.error().message));
    return {};
}

// Where a write to `path` lands: a symbolic link (a dotfiles set-up) is followed to its final target, as a
// plain write would follow it, so the link stays and its target gets the text.
ErrorOr<fs::path> write_destination(fs::path path)
{
    constexpr int kMaxLinks = 40;
    for (int followed = 0; followed < kMaxLinks; ++followed) {
        std::error_code error;
        if (fs::symlink_status(path, error).type() != fs::file_type::symlink)
            return path;
        auto target = fs::read_symlink(path, error);
        if (error)
            return Error::from_message(error.message());
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return Error::from_message(std::strerror(ELOOP));
}

// Replaces what `target` names with `contents` unless it already holds exactly these bytes. A rename rather
// than a truncating write, so a crash midway never leaves the user's configuration (which may hold keys) cut
// short; the file keeps its mode.
ErrorOr<void> replace_if_changed(fs::path const& target, std::string const& contents)
{
    auto const destination = TRY(write_destination(target));
    std::optional<mode_t> mode;
    struct stat status {};
    if (::stat(destination.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        if (auto current = read_bytes(destination); current && *current == contents)
            return {};
        mode = status.st_mode & 07777;
    }
    return shared::atomic::write_text_atomic(destination, contents, shared::atomic::Clobber::Replace, mode);
}

}

ErrorOr<void> create_directory_tree(fs::path const& path)
{
    std::error_code error;
    fs::create_directories(path, error);
    if (error)
        return Error::from_message(error.message());
    // libstdc++ reports nothing when the last component exists as something else.
    if (!fs::is_directory(path, error))
        return Error::from_message(std::make_error_code(std::errc::file_exists).message());
    return {};
}

void merge_json_defaults(shared::json::Json& target, shared::json::Json const& defaults)
{
    if (!target.is_object() || !defaults.is_object())
        return;
    for (auto const& [key, value] : defaults.items()) {
        auto found = target.find(key);
        if (found == target.end())
            target[key] = value;
        else
            merge_json_defaults(*found, value);
    }
}

ErrorOr<shared::json::Json> read_json_file(fs::path const& path)
{
    auto bytes = read_bytes(path);
    if (!bytes)
        return Error::from_message(fmt::format("读取配置失败 {}: {}", path_text(path), bytes.error().message));
    if (!shared::text::is_valid_utf8(*bytes))
        return Error::from_message(fmt::format("读取配置失败 {}: {}", path_text(path), "stream did not contain valid UTF-8"));
    auto value = shared::json::parse(*bytes);
    if (!value)
        return Error::from_message(fmt::format("解析配置失败 {}: {}", path_text(path), value.error().message));
    return std::move(*value);
}

ErrorOr<EnvironmentPairs> seed_default_application_config(fs::path const& runtime_root, fs::path const& data_dir)
{
    if (!exists_at_all(runtime_root / "default-application") && !exists_at_all(runtime_root / "kestrin-default-app"))
        return EnvironmentPairs {};

    auto const base = data_dir / "kestrin-server-runtime";
    auto const config_root = base / "config";
    auto const runtime_config = config_root / "runtime";
    auto const data = base / "data";
    auto const logs = base / "logs";
    TRY(make_directory(runtime_config, "无法创建默认 Application 配置目录: "));
    TRY(make_directory(data, "无法创建默认 Application 数据目录: "));
    TRY(make_directory(logs, "无法创建默认 Application 日志目录: "));

    auto const templates = runtime_root / "config";
    for (auto name : kMergedFiles) {
        auto template_name = std::string(name.substr(0, name.size() - 5)) + ".example.json";
        auto defaults = TRY(read_json_file(templates / template_name));
        auto target = runtime_config / std::string(name);
        auto value = regular_file_exists(target) ? TRY(read_json_file(target)) : shared::json::Json::object();
        merge_json_defaults(value, defaults);
        auto written = replace_if_changed(target, shared::json::dump_pretty(value));
        if (!written)
            return Error::from_message(fmt::format("写入配置失败 {}: {}", path_text(target), written.error().message));
    }

    for (auto name : kExampleFiles) {
        auto source = templates / std::string(name);
        if (!regular_file_exists(source))
            return Error::from_message(fmt::format("缺少内置配置模板: {}", path_text(source)));
        auto destination = config_root / std::string(name);
        if (regular_file_exists(destination))
            continue;
        auto bytes = read_bytes(source);
        auto copied = bytes ? replace_if_changed(destination, *bytes) : ErrorOr<void>(bytes.error());
        if (!copied)
            return Error::from_message(fmt::format("复制配置模板失败 {}: {}", path_text(destination), copied.error().message));
    }

    auto weather = runtime_root / "kestrin-weather-mcp";
    if (!regular_file_exists(weather))
        return Error::from_message(fmt::format("内置天气 MCP 运行时不存在: {}", path_text(weather)));

    auto root = path_text(runtime_root);
    return EnvironmentPairs {
        { "KESTRIN_SERVER_PROJECT_ROOT", root },
        { "KESTRIN_SERVER_ROOT", root },
        { "KESTRIN_SERVER_SOURCE_ROOT", root },
        { "KESTRIN_SERVER_SOURCE_KIND", "binary" },
        { "KESTRIN_SERVER_CONFIG_ROOT", path_text(config_root) },
        { "KESTRIN_SERVER_DATA_DIR", path_text(data) },
        { "KESTRIN_SERVER_LOG_DIR", path_text(logs) },
        { "KESTRIN_WEATHER_MCP_COMMAND", path_text(weather) },
        { "PYTHONIOENCODING", "utf-8" },
        { "PYTHONUTF8", "1" },
    };
}

EnvironmentPairs inherited_server_environment(EnvironmentPairs const& environment)
{
    EnvironmentPairs kept;
    for (auto const& [name, value] : environment) {
        bool const known = std::find(kServerVariables.begin(), kServerVariables.end(), name) != kServerVariables.end();
        if (known && shared::text::is_valid_utf8(value))
            kept.emplace_back(name, value);
    }
    return kept;
}

EnvironmentPairs inherited_server_environment()
{
    EnvironmentPairs environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        environment.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return inherited_server_environment(environment);
}

}
