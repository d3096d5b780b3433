#include "shell/gtk/main_thread.h"

#include "shared/tsan_annotations.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <glib.h>
#include <thread>

namespace kestrin::shell::gtk {

namespace {

std::atomic<std::thread::id> g_main_thread;

void run_guarded(std::function<void()> const& job)
{
    try {
        job();
    } catch (std::exception const& failure) {
        fmt::print(stderr, "[shell] main-thread job failed: {}\n", failure.what());
    } catch (...) {
        fmt::print(stderr, "[shell] main-thread job failed\n");
    }
}

gboolean run_queued(gpointer data)
{
    shared::tsan_acquire_after_handover(data);
    run_guarded(*static_cast<std::function<void()>*>(data));
    return G_SOURCE_REMOVE;
}

void delete_queued(gpointer data)
{
    shared::tsan_acquire_after_handover(data);
    delete static_cast<std::function<void()>*>(data);
}

// GLib's queue hands `job` over; its locks are invisible to the thread sanitizer.
std::function<void()>* handed_over(std::function<void()> job)
{
    auto* queued = new std::function<void()>(std::move(job));
    shared::tsan_release_before_handover(queued);
    return queued;
}

}

void adopt_main_thread()
{
    g_main_thread = std::this_thread::get_id();
    // Without this, g_main_context_invoke from a thread that finds the context free runs the job right there.
    g_main_context_acquire(g_main_context_default());
}

void release_main_thread() { g_main_context_release(g_main_context_default()); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void expect_main_thread(std::string_view what)
{
    if (on_main_thread())
        return;
    fmt::print(stderr, "[shell] {} off the main thread\n", what);
    std::abort();
}

void post_to_main(std::function<void()> job)
{
    if (on_main_thread()) {
        run_guarded(job);
        return;
    }
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT, run_queued, handed_over(std::move(job)), delete_queued);
}

void queue_on_main(std::function<void()> job)
{
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_queued, handed_over(std::move(job)), delete_queued);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}
