#include "modules/maintenance/runner.h"

#include "desktop_region/desktop_region.h"
#include "shared/json.h"
#include "shared/log.h"
#include "shared/platform.h"
#include "shared/process.h"
#include "shared/spawn.h"
#include "shared/text.h"

#include <fmt/format.h>
#include <functional>
#include <optional>
#include <vector>

namespace kestrin::modules::maintenance::commands {

namespace {

namespace fs = std::filesystem;
namespace process = shared::process;

constexpr std::string_view kWorkerName = "kestrin-maintenance";
constexpr std::string_view kCannotStart = "无法启动桌面维护执行器：";
constexpr std::string_view kUnsupportedQuery = "不支持的桌面维护查询操作。";
constexpr std::string_view kInvalidQueryPayload = "桌面维护查询参数无效。";

// Cuts a stream into lines at "\n". A line longer than the cap is dropped whole (and counted), so a worker that
// prints without end costs no more than the cap.
class LineSplitter {
public:
    explicit LineSplitter(std::function<void(std::string_view)> on_line)
        : m_on_line(std::move(on_line))
    {
    }

    void feed(std::string_view chunk)
    {
        while (!chunk.empty()) {
            auto end = chunk.find('\n');
            keep(chunk.substr(0, end));
            if (end == std::string_view::npos)
                return;
            finish_line();
            chunk.remove_prefix(end + 1);
        }
    }

    void finish()
    {
        if (!m_line.empty() || m_overlong)
            finish_line();
    }

    std::size_t dropped() const { return m_dropped; }

private:
    void keep(std::string_view part)
    {
        if (m_overlong)
            return;
        if (m_line.size() + part.size() > kWorkerLineCap) {
            m_overlong = true;
            m_line.clear();
            m_line.shrink_to_fit();
            return;
        }
        m_line.append(part);
    }

    void finish_line()
    {
        if (!m_overlong)
            m_on_line(m_line);
        else
            ++m_dropped;
        m_line.clear();
        m_overlong = false;
    }

    std::function<void(std::string_view)> m_on_line;
    std::string m_line;
    bool m_overlong { false };
    std::size_t m_dropped { 0 };
};

// A line of worker output as a JSON object; nothing for lines that are not valid UTF-8, not JSON or not objects.
std::optional<Json> parse_line(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (!shared::text::is_valid_utf8(line))
        return std::nullopt;
    auto value = shared::json::parse(line);
    if (!value || !value->is_object())
        return std::nullopt;
    return std::move(*value);
}

std::string_view line_type(Json const& line) { return shared::json::string_member(line, "type").value_or(""); }

// The end of standard error as text: empty when it is not UTF-8, except for a first character cut at the cap.
std::string stderr_text(process::Output const& output)
{
    auto kept = process::whole_characters_of_tail(output.stderr_bytes, output.stderr_truncated);
    if (!shared::text::is_valid_utf8(kept))
        return {};
    return std::string(kept);
}

// Why the exit status could not be taken; nothing when it was.
std::optional<std::string> wait_failure(process::Output const& output)
{
    if (output.ending != process::Ending::WaitFailed)
        return std::nullopt;
    return output.wait_failure ? output.wait_failure->message : std::string();
}

std::string exit_text(process::Output const& output)
{
    if (output.ending == process::Ending::Exited)
        return fmt::format("exit code {}", output.exit_code);
    return fmt::format("signal {}", output.signal);
}

bool is_query_operation(std::string_view operation)
{
    if (operation.empty() || operation == "install" || operation == "install_work")
        return false;
    return std::ranges::all_of(operation, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::vector<std::string> job_arguments(fs::path const& worker, JobLaunch const& launch)
{
    auto const& request = launch.request;
    return {
        worker.string(),
        "--operation", launch.operation,
        "--kind", launch.kind,
        "--package-path", request.package_path,
        "--port", request.port,
        "--vision-port", request.vision_port,
        "--slot-id", std::to_string(request.slot_id),
        "--transport", request.transport,
        "--volume-id", request.volume_id,
        "--release-version", request.release_version,
        "--release-asset", request.release_asset,
        "--release-region", std::string(desktop_region::build_region()),
    };
}

ErrorOr<std::unique_ptr<process::Child>> start_worker(JobLaunch const& launch)
{
    auto const& region = launch.request.release_region;
    if (!region.empty() && shared::text::ascii_lower(region) != desktop_region::build_region())
        return Error::from_message("官方资源与桌面发行区域不符");
    auto worker = TRY(locate_maintenance_worker(launch.resource_dir));
    // The worker shares our group and outlives us; its reports are read line by line below.
    process::Command command(job_arguments(worker, launch), process::ProcessGroup::Inherit, process::StreamPolicy::read_by_caller(),
        process::StreamPolicy::keep_tail(kWorkerStderrCap));
    command.stdin_mode = process::Stdin::Pipe;
    return process::Child::start(command);
}

void run_job(DesktopMaintenanceState& state, JobLaunch const& launch)
{
    // Declared before the worker: its readers use them until it is gone.
    std::optional<std::string> latest_error;
    LineSplitter lines([&](std::string_view text) {
        auto line = parse_line(text);
        if (!line)
            return;
        auto type = line_type(*line);
        if (type == "job") {
            if (auto job = line->find("job"); job != line->end())
                record_job_update(state, launch.id, std::move(*job), launch.kind);
        } else if (type == "error") {
            latest_error = shared::json::string_member(*line, "message");
        }
    });

    auto started = start_worker(launch);
    if (!started) {
        fail_job(state, launch.id, launch.kind, std::string(kCannotStart) + started.error().message);
        return;
    }
    auto& worker = **started;
    // The reports are read from the start, so a worker that talks before it reads its request cannot stall on a
    // full pipe while the request is being written.
    worker.read_stdout_chunks([&](std::string_view chunk) { lines.feed(chunk); }, [&](process::StreamEnd) { lines.finish(); });
    worker.read_stderr();

    auto written = worker.write_stdin_now(shared::json::dump_compact(start_request_json(launch.request)));
    if (!written) {
        worker.kill();
        (void)worker.wait();
        fail_job(state, launch.id, launch.kind, "无法发送桌面维护请求：" + written.error().message);
        return;
    }

    // Waits for the exit, then for the readers, so every report is recorded before the verdict below.
    auto output = worker.wait();
    auto status = [&]() -> std::string {
        auto registry = state.registry.lock();
        if (!registry)
            return {};
        auto found = (*registry)->jobs.find(launch.id);
        if (found == (*registry)->jobs.end() || !found->second.is_object())
            return {};
        return std::string(shared::json::string_member(found->second, "status").value_or(""));
    }();
    if (status == "failed")
        return;
    // A dropped report may have said anything, so the last one read does not decide.
    if (status == "succeeded" && output.success() && lines.dropped() == 0)
        return;
    if (lines.dropped() > 0)
        shared::log::debug(kLogTarget, fmt::format("job {}: {} report line(s) over {} bytes dropped", launch.id, lines.dropped(), kWorkerLineCap));
    if (latest_error) {
        fail_job(state, launch.id, launch.kind, *latest_error);
        return;
    }
    auto error_output = stderr_text(output);
    auto trimmed = shared::text::trim(error_output);
    if (!trimmed.empty()) {
        fail_job(state, launch.id, launch.kind, std::string(trimmed));
        return;
    }
    if (auto failure = wait_failure(output)) {
        fail_job(state, launch.id, launch.kind, "等待维护执行器失败：" + *failure);
        return;
    }
    auto ending = exit_text(output);
    if (lines.dropped() > 0)
        ending += fmt::format(", a report over {} bytes was dropped", kWorkerLineCap);
    fail_job(state, launch.id, launch.kind, "维护执行器异常退出：" + ending);
}

}

ErrorOr<fs::path> locate_maintenance_worker(ErrorOr<fs::path> const& resource_dir)
{
    if (!resource_dir)
        return Error::from_message("Packaged Desktop resource directory is unavailable: " + resource_dir.error().message);
    auto const platform_dir = fs::path("server") / shared::platform::kRuntimeDirectory / kWorkerName;
    std::vector<fs::path> candidates { *resource_dir / platform_dir, *resource_dir / "resources" / platform_dir };
    std::string tried;
    for (auto const& candidate : candidates) {
        std::error_code not_there;
        if (fs::is_regular_file(candidate, not_there))
            return candidate;
        if (!tried.empty())
            tried += ", ";
        tried += candidate.string();
    }
    return Error::from_message("Packaged Desktop maintenance worker is unavailable: " + tried);
}

void run_maintenance_job(std::shared_ptr<DesktopMaintenanceState> state, JobLaunch launch)
{
    // An escaped exception would end the whole program from this thread; the job fails instead.
    try {
        run_job(*state, launch);
    } catch (std::exception const& error) {
        fail_job(*state, launch.id, launch.kind, std::string("等待维护执行器失败：") + error.what());
    }
}

ErrorOr<Json> query_payload(std::string_view operation, Json payload)
{
    if (operation != "list_releases")
        return payload;
    if (payload.is_null())
        payload = Json::object();
    if (!payload.is_object())
        return Error::from_message(std::string(kInvalidQueryPayload));
    payload["region"] = desktop_region::build_region();
    return payload;
}

ErrorOr<Json> worker_query(ErrorOr<fs::path> const& resource_dir, std::string const& operation, Json const& payload)
{
    if (!is_query_operation(operation))
        return Error::from_message(std::string(kUnsupportedQuery));
    auto worker = TRY(locate_maintenance_worker(resource_dir));
    process::Command command({ worker.string(), "--operation", operation }, process::ProcessGroup::Inherit,
        process::StreamPolicy::keep_head(kWorkerLineCap), process::StreamPolicy::keep_tail(kWorkerStderrCap));
    command.stdin_mode = process::Stdin::Pipe;
    command.stdin_data = shared::json::dump_compact(payload);
    auto output = process::run(command);
    if (!output)
        return Error::from_message(std::string(kCannotStart) + output.error().message);
    if (auto failure = wait_failure(*output))
        return Error::from_message("等待桌面维护执行器失败：" + *failure);

    std::vector<Json> lines;
    LineSplitter splitter([&](std::string_view text) {
        if (auto line = parse_line(text))
            lines.push_back(std::move(*line));
    });
    splitter.feed(output->stdout_bytes);
    splitter.finish();

    if (output->success()) {
        for (auto const& line : lines) {
            if (line_type(line) != "result")
                continue;
            if (auto const* result = shared::json::find_member(line, "result"))
                return *result;
        }
        return Error::from_message("桌面维护执行器没有返回有效查询结果。");
    }
    std::optional<std::string> message;
    for (auto const& line : lines) {
        if (line_type(line) == "error" && (message = shared::json::string_member(line, "message")))
            break;
    }
    if (!message)
        message = std::string(shared::text::trim(stderr_text(*output)));
    return Error::from_message("桌面维护执行器查询失败：" + *message);
}

}
