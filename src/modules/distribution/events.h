#pragma once
// The progress sinks that turn a sidecar run's progress lines into page events: "application-install-event" for
// an install or uninstall, "firmware-operation-event" for a firmware action. Each carries the operation id and
// the line's sequence number; a failed emit is ignored.

#include "modules/distribution/protocol.h"

#include <string>

namespace kestrin::shell {
class AppHandle;
}

namespace kestrin::modules::distribution {

inline constexpr char kInstallEvent[] = "application-install-event";
inline constexpr char kFirmwareEvent[] = "firmware-operation-event";

// {operationId, sequence, stage, message, downloadedBytes, ... stageTotal}, absent counters null.
shared::json::OrderedJson install_event_payload(std::string const& operation_id, std::uint64_t sequence, SdkApplicationInstallProgress const&);
// {operationId, sequence, progress} with the progress in its snake_case form.
shared::json::OrderedJson firmware_event_payload(std::string const& operation_id, std::uint64_t sequence, SdkApplicationInstallProgress const&);

// The handle must outlive the run (the application handle lives as long as the program).
ProgressSink install_event_sink(shell::AppHandle&, std::string operation_id);
ProgressSink firmware_event_sink(shell::AppHandle&, std::string operation_id);

}
