/*
 * What ThreadSanitizer cannot see for itself: a System V semaphore orders the threads of one process as a
 * mutex or an event does, but the tool knows only the pthread, C++ and file-descriptor primitives. The locks
 * and event semaphores built on semop tell it, so that the data they guard is not taken for a race.
 * Outside a ThreadSanitizer build these are empty.
 */
#ifndef QV_SHARE_TSAN_SYNC_H
#define QV_SHARE_TSAN_SYNC_H

#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define QV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_UNDER_TSAN 1
#endif
#endif

#ifdef QV_UNDER_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace qvsync {

#ifdef QV_UNDER_TSAN
// One synchronisation address per semaphore set, so that two objects over one set (one name) order each
// other's threads too. Sets whose ids share a slot only hide races from the tool, never invent one.
inline void* SemTag(int32_t setId) {
    static char tags[1024];
    return &tags[static_cast<uint32_t>(setId) % sizeof tags];
}
inline void SemAcquired(int32_t setId) { __tsan_acquire(SemTag(setId)); }
inline void SemReleasing(int32_t setId) { __tsan_release(SemTag(setId)); }
#else
inline void SemAcquired(int32_t) {}
inline void SemReleasing(int32_t) {}
#endif

}  // namespace qvsync

#endif
