/*
 * Result codes of the platform services (locks, shared memory, semaphores, the notification channel).
 * Callers translate them into their own results.
 */
#ifndef QV_SHARE_PLATFORM_RESULT_H
#define QV_SHARE_PLATFORM_RESULT_H

enum QvPlatformResult : int {
    QV_PLAT_OK = 0,           // success
    QV_PLAT_EXISTS = 1,       // already exists, already attached, or already listening
    QV_PLAT_NOT_FOUND = 2,    // the named object does not exist
    QV_PLAT_BAD_ARG = 3,      // empty name, name without a usable key, zero size, null pointer, bad length
    QV_PLAT_LOCK_FAILED = 4,  // a lock could not be taken, or the object is not open
    QV_PLAT_SYS_ERROR = 5,    // a system call failed
    QV_PLAT_FULL = 6,         // a table is full
};

#endif
