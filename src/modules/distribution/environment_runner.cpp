#include "modules/distribution/environment_runner.h"

#include "shared/env.h"
#include "shared/spawn.h"

#include <mutex>
#include <thread>

namespace kestrin::modules::distribution {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One pipe's kept bytes; the shared flag tells the runner that some pipe passed the limit.
struct CappedPipe {
    std::mutex mutex;
    std::string bytes;
    bool truncated { false };
    bool failed { false };
    bool ended { false };

    void keep(std::string_view chunk, std::atomic<bool>& overflow)
    {
        std::lock_guard lock(mutex);
        auto room = kCollectedPipeLimit - bytes.size();
        if (chunk.size() > room) {
            truncated = true;
            overflow.store(true);
        }
        bytes.append(chunk.substr(0, std::min(room, chunk.size())));
    }
};

}

std::map<std::string, std::string> child_environment(EnvironmentPairs const& set, std::vector<std::string> const& remove)
{
    auto environment = shared::env::process_variables();
    for (auto const& name : remove)
        environment.erase(name);
    for (auto const& [name, value] : set)
        environment[name] = value;
    return environment;
}

ErrorOr<CollectedOutput, RunFailure> run_command(CommandSpec const& spec, std::optional<std::chrono::nanoseconds> timeout, CancelFlag const& cancel)
{
    std::vector<std::string> argv { spec.program.string() };
    argv.insert(argv.end(), spec.arguments.begin(), spec.arguments.end());
    // Both pipes are read below under one shared overflow flag.
    shared::process::Command command(std::move(argv), shared::process::ProcessGroup::Supervised, shared::process::StreamPolicy::read_by_caller(),
        shared::process::StreamPolicy::read_by_caller());
    command.environment = child_environment(spec.set_environment, spec.remove_environment);
    command.working_directory = spec.working_directory;
    auto child = shared::process::Child::start(command);
    if (!child)
        return RunFailure::StartFailed;

    auto overflow = std::make_shared<std::atomic<bool>>(false);
    auto out = std::make_shared<CappedPipe>();
    auto err = std::make_shared<CappedPipe>();
    for (auto const& [pipe, is_stdout] : { std::pair { out, true }, std::pair { err, false } }) {
        auto on_chunk = [pipe, overflow](std::string_view chunk) { pipe->keep(chunk, *overflow); };
        auto on_end = [pipe](shared::process::StreamEnd end) {
            std::lock_guard lock(pipe->mutex);
            pipe->ended = true;
            pipe->failed = end == shared::process::StreamEnd::ReadError;
        };
        if (is_stdout)
            (*child)->read_stdout_chunks(on_chunk, on_end);
        else
            (*child)->read_stderr_chunks(on_chunk, on_end);
    }

    auto const start = Clock::now();
    std::optional<RunFailure> outcome;
    for (;;) {
        if (overflow->load()) {
            outcome = RunFailure::OutputOverLimit;
            break;
        }
        if (cancel && cancel->load(std::memory_order_acquire)) {
            outcome = RunFailure::Cancelled;
            break;
        }
        if (timeout && Clock::now() - start >= *timeout) {
            outcome = RunFailure::TimedOut;
            break;
        }
        auto exited = (*child)->has_exited();
        if (!exited) {
            outcome = RunFailure::WaitFailed;
            break;
        }
        if (*exited)
            break;
        std::this_thread::sleep_for(20ms);
    }
    if (outcome)
        (*child)->kill();
    // Kills the group (a process the child left behind must not keep our pipes), reaps, then joins the readers.
    auto ended = (*child)->wait();

    for (auto const& pipe : { out, err }) {
        std::lock_guard lock(pipe->mutex);
        if (pipe->failed)
            return RunFailure::WaitFailed;
    }
    if (outcome)
        return *outcome;
    if (overflow->load())
        return RunFailure::OutputOverLimit;
    CollectedOutput result;
    result.stdout_bytes = std::move(out->bytes);
    result.stderr_bytes = std::move(err->bytes);
    result.exit_success = ended.success();
    return result;
}

}
