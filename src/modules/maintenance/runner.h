#pragma once
// The packaged maintenance worker and the two ways the program runs it.
//
// A job: the worker gets the job's parameters as eleven options and the start request as compact JSON on
// standard input, and reports JSON lines on standard output ({"type":"job","job":{...}} replaces the job's
// record, {"type":"error","message":"..."} is remembered as its latest error). When it ends, the desktop fails
// the job unless the worker left it "failed" or cleanly "succeeded". The worker shares the program's process
// group, has no deadline and no cancel, and outlives the program.
//
// A query: "--operation <name>" with a JSON payload on standard input, answered by one {"type":"result"} line
// (exit status 0) or one {"type":"error"} line.

#include "modules/maintenance/commands.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::modules::maintenance::commands {

// A line of standard output longer than this is dropped. The worker sends its whole job record, logs included, in
// every report, so the last report is the largest: 32 MiB holds some 200,000 log lines, far more than a job
// writes. Lines are handled one at a time, so this is also the bound on what a job's output holds in memory (the
// line being read, and the record it replaces in the registry). A dropped report means the desktop cannot know
// the job's outcome: unless the worker's own "failed" stands, the job fails, and the text says why.
inline constexpr std::size_t kWorkerLineCap = 32 * 1024 * 1024;
// The end of standard error is kept (where the cause of a failure is), at most this much.
inline constexpr std::size_t kWorkerStderrCap = 64 * 1024;
// Where the jobs' warnings go (the debug logger, silent by default).
inline constexpr std::string_view kLogTarget = "kestrin_desktop_lib::modules::maintenance::commands";

// <resources>/server/<platform>/kestrin-maintenance, then <resources>/resources/server/<platform>/...; the
// first that is a regular file. Failures: "Packaged Desktop resource directory is unavailable: {}" and
// "Packaged Desktop maintenance worker is unavailable: {}" (the candidates joined with ", ").
ErrorOr<std::filesystem::path> locate_maintenance_worker(ErrorOr<std::filesystem::path> const& resource_dir);

// The body of a job's executor thread: runs the worker to its end and records what it reports. The lease in
// `launch` is dropped when it returns.
void run_maintenance_job(std::shared_ptr<DesktopMaintenanceState>, JobLaunch launch);

// The payload the worker gets for `operation`: "list_releases" always asks for the build's region (a null
// payload becomes {"region": ...}); refuses a "list_releases" payload that is neither an object nor null.
ErrorOr<Json> query_payload(std::string_view operation, Json payload);

// Asks the worker one read-only question; blocking. Operations other than lower-case letters, digits and "_",
// and the two job operations, are refused before anything starts.
ErrorOr<Json> worker_query(ErrorOr<std::filesystem::path> const& resource_dir, std::string const& operation, Json const& payload);

}
