#pragma once
// The lifecycle helper (lifecycle_helper.cpp) as a child process: commands go to its standard input, its
// output lines are collected as they come.

#include "shared/spawn.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::lib::testing {

// Variables to set (a value) or to remove (nullopt) in the child's environment.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

class Program {
public:
    explicit Program(std::vector<std::string> arguments, EnvironmentChanges const& = {});
    ~Program();
    Program(Program const&) = delete;
    Program& operator=(Program const&) = delete;

    void send(std::string const& line);
    // The next line, after the last one `next` returned, that starts with `prefix`; empty when none comes in time
    // (the test has failed then).
    std::string next(std::string_view prefix);
    // Sends `command` and returns its answer lines up to "end" that start with `prefix`.
    std::vector<std::string> ask(std::string const& command, std::string_view prefix);
    // Whether a line starting with `prefix` came or comes in time, wherever it stands.
    bool saw(std::string_view prefix);
    // Every line so far that starts with `prefix`.
    std::vector<std::string> lines(std::string_view prefix) const;

    // Waits for the end of the program.
    shared::process::Output finish();
    void kill();

private:
    std::optional<std::size_t> wait_for(std::size_t from, std::string_view prefix);

    std::unique_ptr<shared::process::Child> m_child;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::string> m_lines;
    std::size_t m_cursor { 0 };
    std::optional<shared::process::Output> m_output;
};

// The test's own environment with `changes` made.
std::map<std::string, std::string> environment_with(EnvironmentChanges const& changes);

// A desktop program on the instance root `root`, with `changes` on top.
EnvironmentChanges program_environment(std::filesystem::path const& root, EnvironmentChanges changes = {});

// The names in `directory`, sorted; one that cannot be listed fails the test and gives none.
std::vector<std::string> names_in(std::filesystem::path const& directory);

}
