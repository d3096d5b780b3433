#pragma once
// Diagnostics: "[component] message" lines on standard error, one write per line so concurrent lines never
// interleave. Debug lines (the warnings nobody is meant to see by default) are silent unless the switch
// KESTRIN_DEBUG_LOG is on when the first line is written. Never pass a secret, an argument or a result.

#include <functional>
#include <string_view>

namespace kestrin::shared::log {

enum class Level { Debug, Info, Warning };

void write(Level, std::string_view component, std::string_view message);
inline void info(std::string_view component, std::string_view message) { write(Level::Info, component, message); }
inline void warning(std::string_view component, std::string_view message) { write(Level::Warning, component, message); }
inline void debug(std::string_view component, std::string_view message) { write(Level::Debug, component, message); }

// Sends every line (debug ones included, each without its final newline) to `sink` instead of standard error
// while alive; for tests that check what was logged.
class CaptureForTesting {
public:
    explicit CaptureForTesting(std::function<void(Level, std::string_view line)> sink);
    ~CaptureForTesting();
    CaptureForTesting(CaptureForTesting const&) = delete;
    CaptureForTesting& operator=(CaptureForTesting const&) = delete;
};

}
