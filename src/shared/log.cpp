#include "shared/log.h"

#include "shared/env.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace kestrin::shared::log {

namespace {

std::mutex g_sink_mutex;
std::function<void(Level, std::string_view)> g_sink;

bool debug_enabled()
{
    static bool const enabled = env::switch_enabled(env::process_environment(), "KESTRIN_DEBUG_LOG");
    return enabled;
}

void write_all(std::string_view text)
{
    while (!text.empty()) {
        auto const written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}

void write(Level level, std::string_view component, std::string_view message)
{
    std::string line;
    line.reserve(component.size() + message.size() + 4);
    line += '[';
    line += component;
    line += "] ";
    line += message;
    {
        std::lock_guard lock(g_sink_mutex);
        if (g_sink) {
            g_sink(level, line);
            return;
        }
    }
    if (level == Level::Debug && !debug_enabled())
        return;
    line += '\n';
    std::fflush(stderr);
    write_all(line);
}

CaptureForTesting::CaptureForTesting(std::function<void(Level, std::string_view)> sink)
{
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

CaptureForTesting::~CaptureForTesting()
{
    std::lock_guard lock(g_sink_mutex);
    g_sink = nullptr;
}

}
