#include "modules/daemon/runtime.h"

#include "modules/daemon/files.h"
#include "modules/daemon/service.h"
#include "modules/distribution/paths.h"
#include "modules/distribution/resource_location.h"
#include "shared/env.h"
#include "shared/paths.h"
#include "shared/platform.h"
#include "shared/process.h"
#include "shared/redact.h"
#include "shared/spawn.h"
#include "shared/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <unistd.h>

namespace kestrin::modules::daemon::service {

namespace fs = std::filesystem;
namespace process = shared::process;

using files::exists_at_all;
using shared::paths::regular_file_exists;

namespace {

constexpr std::string_view kPlaceholder = "--ensure-shared";
constexpr std::string_view kModuleEntry = "src/lumivox/runtime/daemon/__main__.py";
// The management commands leave what the runtime started (its daemon may stay in the command's group); a
// command that is cancelled or times out still takes its group along.
constexpr auto kManagementGroup = process::ProcessGroup::LeftAfterExit;
// Bytes of "--prepare-bundle"'s standard output: one path.
constexpr std::size_t kPrintedPathCap = 64 * 1024;
// Bytes kept of the end of each stream a failure text quotes: the text shows all of them.
constexpr std::size_t kShownOutputCap = 64 * 1024;

std::optional<fs::path> resource_dir_of(shell::AppHandle& app)
{
    auto directory = app.resource_dir();
    if (!directory)
        return std::nullopt;
    return *directory;
}

std::optional<PreparedBundle> locate_packaged_resources(fs::path const& app_root, std::optional<fs::path> const& resource_dir)
{
    auto resources = distribution::locate_application_store_resources(app_root, resource_dir);
    if (!resources)
        return std::nullopt;
    return PreparedBundle { resources->resource_root, resources->runtime_root, resources->sidecar };
}

std::optional<fs::path> trimmed_variable_path(std::string_view name)
{
    auto value = shared::env::process_environment().get(name);
    if (!value)
        return std::nullopt;
    auto trimmed = shared::text::trimmed_or_none(*value);
    if (!trimmed)
        return std::nullopt;
    return fs::path(*trimmed);
}

std::optional<fs::path> recorded_cancel_file(DaemonState const& state)
{
    auto cell = state.activation_cancel_file->lock("Daemon activation cancel file");
    if (!cell)
        return std::nullopt;
    return **cell;
}

std::map<std::string, std::string> child_environment(EnvironmentPairs const& additions)
{
    auto environment = shared::env::process_variables();
    for (auto const& [name, value] : additions)
        environment.insert_or_assign(name, value);
    return environment;
}

std::string exit_status_text(process::Output const& output, std::chrono::milliseconds limit)
{
    switch (output.ending) {
    case process::Ending::Exited:
        return fmt::format("exit status: {}", output.exit_code);
    case process::Ending::Signaled:
        return fmt::format("signal: {}", output.signal);
    case process::Ending::TimedOut:
        return fmt::format("timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    case process::Ending::Cancelled:
        return "cancelled";
    case process::Ending::WaitFailed:
        return fmt::format("unknown status ({})", output.wait_failure ? output.wait_failure->message : std::string());
    }
    return "unknown";
}

// What the runtime printed, as it may appear in a message to the page: all that was kept of it (its end, where the
// cause of a failure is), redacted as one text so that no line break parts a secret from the key that marks it.
std::string shown_output(std::string_view bytes, bool truncated, bool trim)
{
    auto const kept = shared::redact::from_first_whole_line(process::whole_characters_of_tail(bytes, truncated), truncated);
    auto text = shared::text::decode_lossy_utf8(kept);
    return shared::redact::redact_detail(trim ? shared::text::trim(text) : std::string_view(text), std::numeric_limits<std::size_t>::max());
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ErrorOr<fs::path> relocate(fs::path const& path, fs::path const& from, fs::path const& onto)
{
    auto relative = path.lexically_relative(from);
    if (relative.empty() || *relative.begin() == "..")
        return Error::from_message("prefix not found");
    if (relative == ".")
        return onto;
    return onto / relative;
}

}

RuntimeSettings RuntimeSettings::for_this_program()
{
    RuntimeSettings settings;
    settings.app_root = shared::paths::app_root();
    return settings;
}

ErrorOr<EnvironmentPairs> default_application_environment()
{
    auto environment = DEFAULT_APPLICATION_ENVIRONMENT.lock();
    if (!environment)
        return Error::from_message(std::string(kPoisonedLock));
    return **environment;
}

ErrorOr<void> replace_default_application_environment(EnvironmentPairs pairs)
{
    auto environment = DEFAULT_APPLICATION_ENVIRONMENT.lock();
    if (!environment)
        return Error::from_message(std::string(kPoisonedLock));
    **environment = std::move(pairs);
    return {};
}

std::optional<fs::path> find_daemon_executable(fs::path const& directory)
{
    for (auto const* name : { "kestrin-runtime", "kestrin-runtime.exe" }) {
        if (regular_file_exists(directory / name))
            return directory / name;
    }
    return std::nullopt;
}

std::optional<fs::path> locate_runtime_root(shell::AppHandle& app, RuntimeSettings const& settings)
{
    shared::paths::PathList candidates;
    for (auto name : { "KESTRIN_SDK_PROJECT_ROOT", "KESTRIN_RUNTIME_RESOURCE_ROOT" }) {
        if (auto path = trimmed_variable_path(name))
            candidates.push_back(*path);
    }
    if (auto resources = resource_dir_of(app)) {
        auto const platform = std::string(shared::platform::kRuntimeDirectory);
        candidates.push_back(*resources / "server" / platform);
        candidates.push_back(*resources / "server");
        candidates.push_back(*resources / "resources" / "server" / platform);
        candidates.push_back(*resources / "resources" / "server");
    }
    auto const parent = settings.app_root.parent_path();
    if (!parent.empty() && parent != settings.app_root && parent.has_parent_path() && parent.parent_path() != parent)
        candidates.push_back(parent.parent_path() / "Lumivox_python_sdk");
    for (auto const& candidate : candidates) {
        if (exists_at_all(candidate / kModuleEntry) || find_daemon_executable(candidate))
            return candidate;
    }
    return std::nullopt;
}

ErrorOr<fs::path> parse_prepared_bundle_path(std::string_view output)
{
    if (!shared::text::is_valid_utf8(output))
        return Error::from_message("Runtime 输出编码错误：共享目录路径必须为 UTF-8 (invalid utf-8 sequence)");
    while (!output.empty() && (output.back() == '\r' || output.back() == '\n'))
        output.remove_suffix(1);
    if (output.empty() || output.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return Error::from_message("Runtime 返回路径无效：要求单行非空绝对路径");
    if (output.front() != '/')
        return Error::from_message("Runtime 返回路径无效：要求绝对路径");
    return fs::path(output);
}

ErrorOr<PreparedBundle> prepare_runtime_bundle(shell::AppHandle& app, DaemonState const& state, RuntimeSettings const& settings)
{
    auto resources = locate_packaged_resources(settings.app_root, resource_dir_of(app));
    if (!resources)
        return Error::from_message("Packaged Application resources are unavailable");
    if (dev_source_runtime_enabled())
        return *resources;

    // Held while the runtime prepares, so a second caller waits and then uses this preparation.
    auto cache = state.prepared_bundle->lock();
    if (!cache)
        return Error::from_message(std::string(kPoisonedLock));
    if (auto const& cached = **cache; cached && find_daemon_executable(cached->bundle_dir))
        return *cached;

    auto executable = find_daemon_executable(resources->bundle_dir);
    if (!executable)
        return Error::from_message("Bundled SDK Runtime is unavailable");
    EnvironmentPairs additions;
    if (auto cancel_file = recorded_cancel_file(state))
        additions.emplace_back("KESTRIN_RUNTIME_CANCEL_FILE", cancel_file->string());
    process::Command command({ executable->string(), "--prepare-bundle", resources->bundle_dir.string() }, kManagementGroup,
        process::StreamPolicy::keep_head(kPrintedPathCap), process::StreamPolicy::keep_tail(kShownOutputCap));
    command.environment = child_environment(additions);
    command.deadline = std::chrono::steady_clock::now() + settings.bundle_time_limit;
    auto output = process::run(command);
    if (!output)
        return Error::from_message("无法启动 Runtime 共享目录准备进程: " + output.error().message);
    if (!output->success())
        return Error::from_message(fmt::format("Runtime 共享目录准备失败 ({}): {}", exit_status_text(*output, settings.bundle_time_limit),
            shown_output(output->stderr_bytes, output->stderr_truncated, false)));
    if (output->stdout_truncated)
        return Error::from_message("Runtime 返回路径无效：要求单行非空绝对路径");

    auto bundle_dir = TRY(parse_prepared_bundle_path(output->stdout_bytes));
    if (!find_daemon_executable(bundle_dir))
        return Error::from_message(fmt::format("Runtime 返回路径无效：目录中缺少 Daemon 可执行文件 ({})", bundle_dir.string()));
    PreparedBundle bundle {
        bundle_dir,
        TRY(relocate(resources->runtime_dir, resources->bundle_dir, bundle_dir)),
        TRY(relocate(resources->sidecar_path, resources->bundle_dir, bundle_dir)),
    };
    auto data_dir = TRY(desktop_data_dir(app));
    auto environment = TRY(seed_default_application_config(bundle_dir, data_dir));
    TRY(replace_default_application_environment(std::move(environment)));
    **cache = bundle;
    return bundle;
}

LaunchCandidate python_runtime_candidate(std::string interpreter, std::vector<std::string> const& arguments, fs::path const& runtime_root)
{
    LaunchCandidate candidate;
    candidate.argv = { std::move(interpreter), "-m", "lumivox.runtime.daemon" };
    candidate.argv.insert(candidate.argv.end(), arguments.begin(), arguments.end());
    candidate.environment = { { "PYTHONPATH", (runtime_root / "src").string() } };
    candidate.working_directory = runtime_root;
    return candidate;
}

ErrorOr<void> run_runtime_management_command(shell::AppHandle& app, DaemonState const& state, std::string_view mode, RuntimeSettings const& settings)
{
    auto const prepare_start = std::chrono::steady_clock::now();
    push_daemon_log_text(app, state, "[启动] 正在准备 Runtime 资源");
    auto runtime_root = locate_runtime_root(app, settings);
    if (!runtime_root)
        return Error::from_message("未找到可用的 Kestrin Daemon 源码目录或打包运行时");
    auto const data_dir = TRY(desktop_data_dir(app));
    auto const state_root = data_dir / "runtime";
    if (auto created = create_directory_tree(state_root); !created)
        return Error::from_message("无法创建 SDK Runtime 数据目录: " + created.error().message);
    auto const store_root = distribution::ApplicationStorePaths(TRY(desktop_data_dir(app))).store_root();

    bool const source_mode = dev_source_runtime_enabled();
    fs::path resource_root = *runtime_root;
    std::optional<std::pair<fs::path, fs::path>> source_default;
    if (source_mode) {
        if (auto root = source_default_application_root(); root && regular_file_exists(*root / "app.json") && regular_file_exists(*root / "app.py")) {
            source_default.emplace(*root, TRY(source_runtime_python()));
            resource_root = *root;
        }
    } else {
        auto bundle = TRY(prepare_runtime_bundle(app, state, settings));
        runtime_root = bundle.bundle_dir;
        resource_root = bundle.bundle_dir;
    }

    std::vector<std::string> arguments = {
        std::string(kPlaceholder),
        "--state-root", state_root.string(),
        "--external-port", std::to_string(external_port()),
        "--control-port", std::to_string(control_port()),
        "--pairing-port", std::to_string(pairing_port()),
        "--managed-app-root", store_root.string(),
        "--bundled-resource-root", resource_root.string(),
    };
    if (source_default) {
        arguments.insert(arguments.end(), { "--source-default-application-root", source_default->first.string() });
        arguments.insert(arguments.end(), { "--source-default-launcher", source_default->second.string() });
    }

    std::vector<LaunchCandidate> candidates;
    if (auto executable = find_daemon_executable(*runtime_root)) {
        LaunchCandidate candidate;
        candidate.argv = { executable->string() };
        candidate.argv.insert(candidate.argv.end(), arguments.begin(), arguments.end());
        candidate.environment = TRY(seed_default_application_config(*runtime_root, data_dir));
        candidate.working_directory = *runtime_root;
        candidates.push_back(std::move(candidate));
    }
    if (exists_at_all(*runtime_root / kModuleEntry)) {
        if (source_mode) {
            candidates.push_back(python_runtime_candidate(TRY(source_runtime_python()).string(), arguments, *runtime_root));
        } else {
            for (auto name : { "KESTRIN_RUNTIME_PYTHON_BIN", "KESTRIN_SDK_PYTHON_BIN" }) {
                if (auto interpreter = trimmed_variable_path(name))
                    candidates.push_back(python_runtime_candidate(interpreter->string(), arguments, *runtime_root));
            }
            for (auto const* relative : { ".venv/bin/python", "venv/bin/python", "env/bin/python" }) {
                if (exists_at_all(*runtime_root / relative)) {
                    candidates.push_back(python_runtime_candidate((*runtime_root / relative).string(), arguments, *runtime_root));
                    break;
                }
            }
            candidates.push_back(python_runtime_candidate("python3", arguments, *runtime_root));
            candidates.push_back(python_runtime_candidate("python", arguments, *runtime_root));
        }
    }
    if (candidates.empty())
        return Error::from_message("No SDK Runtime candidate is available");
    // Only the first candidate runs; the others are never tried.
    auto& candidate = candidates.front();

    push_daemon_log(app, state, fmt::format("[启动] Runtime 资源已准备，耗时 {:.2f} 秒；正在等待服务就绪", seconds_since(prepare_start)));
    auto const run_start = std::chrono::steady_clock::now();
    for (auto& argument : candidate.argv) {
        if (argument == kPlaceholder)
            argument = std::string(mode);
    }
    if (mode == kActivateShared) {
        if (auto cancel_file = recorded_cancel_file(state))
            candidate.environment.emplace_back("KESTRIN_RUNTIME_CANCEL_FILE", cancel_file->string());
    }
    process::Command command(candidate.argv, kManagementGroup, process::StreamPolicy::keep_tail(kShownOutputCap),
        process::StreamPolicy::keep_tail(kShownOutputCap));
    command.environment = child_environment(candidate.environment);
    command.working_directory = candidate.working_directory;
    std::chrono::milliseconds const limit = settings.stop_time_limit;
    if (mode == kStopShared)
        command.deadline = run_start + limit;
    auto output = process::run(command);
    if (!output)
        return Error::from_message(output.error().message);
    auto const status = exit_status_text(*output, limit);
    push_daemon_log(app, state, fmt::format("[启动] Runtime 管理命令结束，耗时 {:.2f} 秒，退出状态 {}", seconds_since(run_start), status));
    if (!output->success())
        return Error::from_message(fmt::format("Runtime {} 失败（{}）；stderr: {}；stdout: {}", mode, status,
            shown_output(output->stderr_bytes, output->stderr_truncated, true),
            shown_output(output->stdout_bytes, output->stdout_truncated, true)));
    return {};
}

ErrorOr<void> activate_runtime(shell::AppHandle& app, DaemonState const& state, RuntimeSettings const& settings)
{
    auto directory = shared::paths::private_temp_dir([] { return runtime_instance_root(); });
    if (!directory)
        return Error::from_message(directory.error().message);
    auto const nanoseconds = std::max<std::int64_t>(0,
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto const cancel_file = *directory / fmt::format("kestrin-activation-{}-{}.cancel", ::getpid(), nanoseconds);
    {
        auto cell = state.activation_cancel_file->lock("Daemon activation cancel file");
        if (!cell)
            return Error::from_message(cell.error().message);
        auto stop_requested = state.stop_requested->lock("Daemon stop request");
        if (EXITING.load() || !stop_requested || **stop_requested)
            return Error::from_message("Desktop is exiting");
        **cell = cancel_file;
    }
    auto outcome = run_runtime_management_command(app, state, kActivateShared, settings);
    if (auto cell = state.activation_cancel_file->lock("Daemon activation cancel file"))
        **cell = std::nullopt;
    ::unlink(cancel_file.c_str());
    return outcome;
}

ErrorOr<void> request_daemon_cancel(DaemonState const& state)
{
    if (auto stop_requested = state.stop_requested->lock("Daemon stop request"))
        **stop_requested = true;
    auto cancel_file = recorded_cancel_file(state);
    if (!cancel_file)
        return {};
    int fd = ::open(cancel_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error::from_message(std::strerror(errno));
    constexpr std::string_view kCancel = "cancel";
    auto written = ::write(fd, kCancel.data(), kCancel.size());
    int const write_error = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(kCancel.size()))
        return Error::from_message(written < 0 ? std::strerror(write_error) : "short write");
    return {};
}

}
