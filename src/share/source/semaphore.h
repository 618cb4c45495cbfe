/*
 * Event semaphores. Each process owns one System V semaphore, named "_%08lx" of its process id, that wakes
 * its slot-event waiters; these functions create, post, wait, reset and remove such sets by name or id.
 * CSemaphore wraps an unnamed in-process POSIX semaphore.
 */
#ifndef QV_SHARE_SEMAPHORE_H
#define QV_SHARE_SEMAPHORE_H

#include <semaphore.h>

#include <cstdint>

#include "share/source/platform_result.h"

// Name of a process's event semaphore: an underscore and the pid as 8 lower-case hex digits.
// buffer must hold at least 10 bytes; returns buffer.
char* EventSemaphoreName(char* buffer, unsigned long size, unsigned long pid);

// Set id, or -1 for an empty name, no usable key, an existing set or a failed call. The flags are unused.
int32_t SemCreate(int flags1, int flags2, const char* name);
inline int32_t SemCreate(const char* name) {
    return SemCreate(0, 0, name);
}
// Existing set of the name (waits briefly for its first use), or -1.
int32_t SemOpen(const char* name);
int SemPost(int32_t id);                          // 0 or 5
int SemWait(int32_t id);                          // 0 or 5; blocks, survives signals
int SemWaitAll(const int32_t* ids, int count);    // 0, 3 bad arguments, 5 at the first failure
int SemReset(int32_t id);                         // 0 or 5
int SemRemove(int32_t id);                        // 0 for -1 or success, 5
int SemClose();                                   // does nothing: 0
int SemGetValue(int32_t id);                      // the member's value, -1 on failure

class CSemaphore {
public:
    CSemaphore();
    ~CSemaphore();
    int Init();     // 0 or 4
    int Destroy();  // 0 (also when never initialised), 1 waiters still block, 4
    int Post();     // 0 or 4 (also when not initialised)
    int Wait();     // 0 or 4; an interrupting signal does not end the wait

private:
    sem_t m_sem;
    bool m_initialised;
};

#endif
