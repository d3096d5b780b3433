#include "modules/distribution/sidecar.h"

#include "desktop_region/desktop_region.h"
#include "modules/distribution/line_channel.h"
#include "shared/log.h"
#include "shared/paths.h"
#include "shared/spawn.h"
#include "shared/text.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace kestrin::modules::distribution {

namespace fs = std::filesystem;
using shared::json::Json;

namespace {

using shared::paths::regular_file_exists;
using shared::text::is_blank;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A line may be this long with its line end; the drain then holds it to 4 MiB without.
constexpr std::size_t kReaderLineLimit = 4 * 1024 * 1024 + 2;

bool installed_entry_ok(SdkInstalledApplication const& entry, fs::path const& store_root, std::set<std::string>& seen)
{
    if (!is_safe_application_id(entry.id) || !seen.insert(entry.id).second)
        return false;
    auto root = shared::paths::canonical_or_none(entry.application_root);
    auto expected_root = shared::paths::canonical_or_none(store_root / "apps" / entry.id);
    if (!root || !expected_root || !shared::paths::same_entry(*root, *expected_root))
        return false;
    if (entry.status == "broken")
        return true;
    if (entry.status != "installed")
        return false;
    if (is_blank(entry.name) || is_blank(entry.version) || is_blank(entry.space_id) || !is_commit_hash(entry.commit))
        return false;
    if (entry.launcher.kind != "python")
        return false;
    auto directory = shared::paths::canonical_or_none(entry.application_directory);
    if (!directory)
        return false;
    auto expected_interpreter = entry.application_root / ".venv" / "bin" / "python";
    if (!shared::paths::same_entry(entry.launcher.executable, expected_interpreter))
        return false;
    auto interpreter = shared::paths::canonical_or_none(entry.launcher.executable);
    auto canonical_expected_interpreter = shared::paths::canonical_or_none(expected_interpreter);
    if (!interpreter || !canonical_expected_interpreter)
        return false;
    if (!shared::paths::same_entry(*directory, *root / "source"))
        return false;
    if (!shared::paths::same_entry(*interpreter, *canonical_expected_interpreter))
        return false;
    return regular_file_exists(*directory / "app.json") && regular_file_exists(*directory / "app.py") && regular_file_exists(*interpreter);
}

CommandSpec collecting_spec(DistributionSidecar const& sidecar, std::vector<std::string> arguments)
{
    return CommandSpec { sidecar.sidecar_path(), std::move(arguments), sidecar.working_directory(),
        DistributionSidecar::command_environment_for(std::nullopt), DistributionSidecar::removed_environment() };
}

}

ErrorOr<DistributionSidecar> DistributionSidecar::create(fs::path const& sidecar, std::optional<std::chrono::nanoseconds> timeout, CancelFlag cancel)
{
    struct stat entry;
    if (::lstat(sidecar.c_str(), &entry) != 0)
        return Error::from_message(fmt::format("cannot inspect distribution sidecar: {}", std::strerror(errno)));
    if (!S_ISREG(entry.st_mode))
        return Error::from_message("distribution sidecar must be a regular file");
    std::error_code error;
    auto resolved = fs::canonical(sidecar, error);
    if (error)
        return Error::from_message(fmt::format("cannot resolve distribution sidecar: {}", error.message()));
    if (!resolved.has_parent_path() || resolved.parent_path() == resolved)
        return Error::from_message("distribution sidecar has no parent directory");
    DistributionSidecar result;
    result.m_sidecar = resolved;
    result.m_working_directory = resolved.parent_path();
    result.m_timeout = timeout;
    result.m_cancel = cancel ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false);
    return result;
}

EnvironmentPairs DistributionSidecar::command_environment_for(std::optional<fs::path> const& store_root)
{
    EnvironmentPairs pairs {
        { "PYTHONIOENCODING", "utf-8" },
        { "PYTHONUTF8", "1" },
        { "PYTHONDONTWRITEBYTECODE", "1" },
        { "HF_HUB_DISABLE_PROGRESS_BARS", "1" },
        { "HF_HUB_VERBOSITY", "error" },
    };
    if (store_root)
        pairs.emplace_back("PYTHONPYCACHEPREFIX", shared::text::decode_lossy_utf8((*store_root / "cache" / "python-bytecode").native()));
    return pairs;
}

std::vector<std::string> DistributionSidecar::removed_environment() { return { "PYTHONHOME", "PYTHONPATH" }; }

DistributionResult<StreamOutput> DistributionSidecar::run_sdk_store_command_with_progress(std::vector<std::string> arguments,
    ProgressSink const& sink) const
{
    std::string group = "app";
    if (!arguments.empty() && arguments.front() == kFirmwareMarker) {
        arguments.erase(arguments.begin());
        group = "firmware";
    }
    std::optional<fs::path> store_root;
    auto flag = std::ranges::find(arguments, "--store-root");
    if (flag != arguments.end() && std::next(flag) != arguments.end())
        store_root = fs::path(*std::next(flag));

    std::vector<std::string> argv { m_sidecar.string(), group };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back("--jsonl");
    shared::process::Command command(std::move(argv), shared::process::ProcessGroup::Supervised, shared::process::StreamPolicy::read_by_caller(),
        shared::process::StreamPolicy::read_by_caller());
    command.environment = child_environment(command_environment_for(store_root), removed_environment());
    command.working_directory = m_working_directory;
    auto started = shared::process::Child::start(command);
    if (!started)
        return process_error(RunFailure::StartFailed);
    auto& child = **started;

    auto channel = std::make_shared<LineChannel>(kReaderLineLimit);
    LineChannelRelease const release_channel { *channel };
    auto stderr_failed = std::make_shared<std::atomic<bool>>(false);
    child.read_stdout_chunks([channel](std::string_view chunk) { channel->feed(chunk); },
        [channel](shared::process::StreamEnd end) { channel->finish(end); });
    // Standard error is read only so that the child never blocks on it; its bytes go nowhere.
    child.read_stderr_chunks([](std::string_view) { },
        [stderr_failed](shared::process::StreamEnd end) { stderr_failed->store(end == shared::process::StreamEnd::ReadError); });

    auto const start = Clock::now();
    DrainState drain;
    std::deque<ReaderItem> pending;
    bool violation = false;
    bool terminated = false;
    std::optional<RunFailure> outcome;
    auto terminate = [&] {
        if (!terminated)
            child.kill();
        terminated = true;
    };
    auto drain_now = [&] {
        std::ranges::move(channel->take(), std::back_inserter(pending));
        if (drain_install_progress(pending, drain, sink)) {
            violation = true;
            pending.clear();
            terminate();
        }
    };
    for (;;) {
        drain_now();
        if (m_cancel->load(std::memory_order_acquire)) {
            terminate();
            outcome = RunFailure::Cancelled;
        } else if (m_timeout && Clock::now() - start >= *m_timeout) {
            terminate();
            outcome = RunFailure::TimedOut;
        }
        auto exited = child.has_exited();
        if (!exited) {
            terminate();
            channel->release();
            (void)child.wait();
            return process_error(RunFailure::WaitFailed);
        }
        if (*exited)
            break;
        std::this_thread::sleep_for(25ms);
    }
    // The group goes before the readers are joined: a leftover process holding a pipe cannot keep us waiting.
    channel->release();
    auto ended = child.wait();
    drain_now();

    if (outcome)
        return process_error(*outcome);
    shared::log::info("application-store",
        fmt::format("stream_finished success={} sequence={} terminal_bytes={}", ended.success(), drain.sequence, drain.terminal.size()));
    if (violation || stderr_failed->load())
        return invalid_output();
    return StreamOutput { std::move(drain.terminal), ended.success() };
}

DistributionResult<std::vector<SdkInstalledApplication>> DistributionSidecar::list(fs::path const& store_root) const
{
    auto output = run_command(collecting_spec(*this, { "app", "list", "--store-root", store_root.string(), "--jsonl" }), m_timeout, m_cancel);
    if (!output)
        return process_error(output.error());
    auto result = TRY(parse_jsonl_result<SdkListResult>(output->stdout_bytes, output->exit_success));
    std::set<std::string> seen;
    for (auto const& entry : result.applications) {
        if (!installed_entry_ok(entry, store_root, seen))
            return invalid_output();
    }
    return std::move(result.applications);
}

DistributionResult<OfficialMarketplaceSnapshot> DistributionSidecar::marketplace() const
{
    auto output = run_command(collecting_spec(*this, { "app", "marketplace", "--provider", desktop_region::provider(), "--jsonl" }), m_timeout, m_cancel);
    if (!output)
        return process_error(output.error());
    auto snapshot = TRY(parse_marketplace_result(output->stdout_bytes, output->exit_success));
    return validate_marketplace_snapshot(std::move(snapshot));
}

DistributionResult<SdkApplicationInstallation> DistributionSidecar::install_with_progress(std::string const& space_id, std::string const& commit,
    fs::path const& store_root, fs::path const& runtime_root, ProgressSink const& sink) const
{
    auto output = TRY(run_sdk_store_command_with_progress({ "install", "--provider", desktop_region::provider(), "--repo-id", space_id, "--commit",
                                                              commit, "--store-root", store_root.string(), "--runtime-root", runtime_root.string() },
        sink));
    auto installation = parse_jsonl_result<SdkApplicationInstallation>(output.terminal, output.exit_success);
    if (!installation) {
        shared::log::info("application-store",
            fmt::format("sdk_install_result_failed phase=jsonl code={} process_success={}", installation.error().code, output.exit_success));
        return installation;
    }
    auto validated = validate_sdk_installation(std::move(*installation), space_id, commit, store_root);
    if (!validated)
        shared::log::info("application-store", fmt::format("sdk_install_result_failed phase=identity_or_path code={}", validated.error().code));
    return validated;
}

DistributionResult<SdkApplicationUninstallation> DistributionSidecar::uninstall_with_progress(fs::path const& store_root,
    std::string const& application_id, ProgressSink const& sink) const
{
    auto output = TRY(run_sdk_store_command_with_progress({ "uninstall", "--store-root", store_root.string(), "--app-id", application_id }, sink));
    auto removal = TRY(parse_jsonl_result<SdkApplicationUninstallation>(output.terminal, output.exit_success));
    if (removal.id != application_id || !is_safe_application_id(removal.id))
        return invalid_output();
    auto trash = shared::paths::canonical_or_none(store_root / "trash");
    auto trash_parent = removal.trash_root.has_parent_path() ? shared::paths::canonical_or_none(removal.trash_root.parent_path()) : std::nullopt;
    if (!trash || !trash_parent || !shared::paths::same_entry(*trash, *trash_parent))
        return invalid_output();
    if (!TRY(path_removed(removal.trash_root)) || !TRY(path_removed(store_root / "apps" / application_id)))
        return invalid_output();
    return removal;
}

DistributionResult<Json> DistributionSidecar::firmware_operation(std::string const& action, Json const& request, fs::path const& cache_root,
    fs::path const& store_root, ProgressSink const& sink) const
{
    std::optional<std::string_view> required;
    if (action == "inspect")
        required = "firmware_preparation_v3";
    else if (action == "project_inspect")
        required = "development_projects_v1";
    if (required) {
        auto output = TRY(run_sdk_store_command_with_progress({ std::string(kFirmwareMarker), "capabilities" }, {}));
        auto capabilities = TRY(parse_jsonl_data(output.terminal, output.exit_success));
        TRY(require_preparation_capability(capabilities, *required));
    }
    auto output = TRY(run_sdk_store_command_with_progress({ std::string(kFirmwareMarker), "execute", "--action", action, "--provider",
                                                              desktop_region::provider(), "--request-json", shared::json::dump_compact(request),
                                                              "--cache-root", cache_root.string(), "--store-root", store_root.string() },
        sink));
    return parse_jsonl_data(output.terminal, output.exit_success);
}

DistributionResult<bool> path_removed(fs::path const& path)
{
    struct stat entry;
    if (::lstat(path.c_str(), &entry) == 0)
        return false;
    if (errno == ENOENT)
        return true;
    return invalid_output();
}

DistributionResult<void> require_preparation_capability(Json const& capabilities, std::string_view required)
{
    if (capabilities.is_object()) {
        auto list = capabilities.find("capabilities");
        if (list != capabilities.end() && list->is_array()) {
            for (auto const& entry : *list) {
                if (entry.is_string() && entry.get_ref<std::string const&>() == required)
                    return {};
            }
        }
    }
    return DistributionError { "sdk_upgrade_required",
        fmt::format("SDK upgrade required: this Desktop operation needs {}. Update Desktop with its coordinated SDK runtime.", required), std::nullopt };
}

}
