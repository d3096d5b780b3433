#pragma once
// The JSON-lines conversation with the distribution sidecar: each standard-output line is one object whose
// "type" is "progress", "result" or "error"; progress lines come first, then exactly one terminal line. While a
// child runs, progress lines become events and every other line goes to the terminal buffer; after its exit the
// buffer and the exit status together give the result or a DistributionError. Every rule broken is
// invalid_output(), never a partial result.

#include "modules/distribution/distribution_error.h"
#include "modules/distribution/records.h"
#include "shared/json.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrin::modules::distribution {

// One valid progress line. Counters are absent when the line did not carry them.
struct SdkApplicationInstallProgress {
    std::string stage;
    std::string message;
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> download_attempt;
    std::optional<std::uint64_t> completed_steps;
    std::optional<std::uint64_t> total_steps;
    std::optional<std::uint64_t> completed_items;
    std::optional<std::uint64_t> total_items;
    std::optional<std::uint64_t> stage_completed;
    std::optional<std::uint64_t> stage_total;

    bool operator==(SdkApplicationInstallProgress const&) const = default;
};

// snake_case keys in declaration order, absent counters as null.
void to_json(shared::json::OrderedJson&, SdkApplicationInstallProgress const&);

struct NotProgressLine {
    bool operator==(NotProgressLine const&) const = default;
};
struct InvalidProgressLine {
    bool operator==(InvalidProgressLine const&) const = default;
};
using ProgressLine = std::variant<SdkApplicationInstallProgress, NotProgressLine, InvalidProgressLine>;

// A line whose "type" is "progress" must keep every progress rule; any other JSON object (or non-object) is
// not a progress line; text that is not JSON is an invalid progress line.
ProgressLine parse_install_progress(std::string_view line);

// Receives each valid progress line with its sequence number (1 for the run's first line). May be empty.
using ProgressSink = std::function<void(std::uint64_t sequence, SdkApplicationInstallProgress const&)>;

// What the standard-output reader hands over: a line without its line end, or a reader error (nothing).
using ReaderItem = std::optional<std::string>;

// The state of one streaming run's drain.
struct DrainState {
    std::string terminal; // every non-progress line, each followed by a line feed
    std::uint64_t sequence { 0 }; // lines taken from the reader so far
};

// Moves every item of `items` into the terminal buffer or the sink. True on a protocol violation, which stops
// the drain at once (the remaining items stay queued).
bool drain_install_progress(std::deque<ReaderItem>& items, DrainState&, ProgressSink const&);

// The "data" of the one terminal result line of `output` (exit status judged with it), the sidecar's own error,
// or invalid_output().
DistributionResult<shared::json::Json> parse_jsonl_data(std::string_view output, bool exit_success);

template<typename Record>
DistributionResult<Record> parse_jsonl_result(std::string_view output, bool exit_success)
{
    auto data = parse_jsonl_data(output, exit_success);
    if (!data)
        return std::unexpected(std::move(data).error());
    auto record = Record::from_json(*data);
    if (!record)
        return invalid_output();
    return std::move(*record);
}

// The marketplace's variant: the result envelope refuses other keys, an error line may carry
// details.http_status (100-599), and only a failed exit may report an error.
DistributionResult<OfficialMarketplaceSnapshot> parse_marketplace_result(std::string_view output, bool exit_success);

// The error of a valid error line (its code and message unchanged), or invalid_output().
DistributionError parse_sdk_error(shared::json::Json const& line);

}
