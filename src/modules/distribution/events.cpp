#include "modules/distribution/events.h"

#include "shell/app_handle.h"

namespace kestrin::modules::distribution {

using shared::json::OrderedJson;

OrderedJson install_event_payload(std::string const& operation_id, std::uint64_t sequence, SdkApplicationInstallProgress const& progress)
{
    auto counter = [](std::optional<std::uint64_t> value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); };
    OrderedJson payload = OrderedJson::object();
    payload["operationId"] = operation_id;
    payload["sequence"] = sequence;
    payload["stage"] = progress.stage;
    payload["message"] = progress.message;
    payload["downloadedBytes"] = counter(progress.downloaded_bytes);
    payload["totalBytes"] = counter(progress.total_bytes);
    payload["downloadAttempt"] = counter(progress.download_attempt);
    payload["completedSteps"] = counter(progress.completed_steps);
    payload["totalSteps"] = counter(progress.total_steps);
    payload["completedItems"] = counter(progress.completed_items);
    payload["totalItems"] = counter(progress.total_items);
    payload["stageCompleted"] = counter(progress.stage_completed);
    payload["stageTotal"] = counter(progress.stage_total);
    return payload;
}

OrderedJson firmware_event_payload(std::string const& operation_id, std::uint64_t sequence, SdkApplicationInstallProgress const& progress)
{
    OrderedJson payload = OrderedJson::object();
    payload["operationId"] = operation_id;
    payload["sequence"] = sequence;
    payload["progress"] = OrderedJson(progress);
    return payload;
}

ProgressSink install_event_sink(shell::AppHandle& app, std::string operation_id)
{
    return [&app, operation_id = std::move(operation_id)](std::uint64_t sequence, SdkApplicationInstallProgress const& progress) {
        app.emit(kInstallEvent, install_event_payload(operation_id, sequence, progress));
    };
}

ProgressSink firmware_event_sink(shell::AppHandle& app, std::string operation_id)
{
    return [&app, operation_id = std::move(operation_id)](std::uint64_t sequence, SdkApplicationInstallProgress const& progress) {
        app.emit(kFirmwareEvent, firmware_event_payload(operation_id, sequence, progress));
    };
}

}
