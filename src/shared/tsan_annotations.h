#pragma once
// Work handed to another thread through a library the thread sanitizer cannot see into (GLib's main loop) carries
// no happens-before edge the sanitizer knows of. The sender releases the handed-over object just before the
// handover and the receiver acquires it first thing, so what the sender did before is ordered before the
// receiver's run. Nothing happens in other builds.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRIN_THREAD_SANITIZER 1
#endif
#endif
#if !defined(KESTRIN_THREAD_SANITIZER) && defined(__SANITIZE_THREAD__)
#define KESTRIN_THREAD_SANITIZER 1
#endif

#ifdef KESTRIN_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace kestrin::shared {

// Called by the sender just before the handover; `token` is an address both sides know (the handed-over object).
inline void tsan_release_before_handover([[maybe_unused]] void const* token)
{
#ifdef KESTRIN_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(token));
#endif
}

// Called by the receiver before it touches what was handed over.
inline void tsan_acquire_after_handover([[maybe_unused]] void const* token)
{
#ifdef KESTRIN_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(token));
#endif
}

}
