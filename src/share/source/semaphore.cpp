/*
 * Wraps two kinds of counting semaphore, both starting at zero. The free functions work on System
 * V sets of one semaphore, found by a key derived from a name and passed around as an id, so
 * separate processes can share them. CSemaphore holds an unnamed POSIX semaphore for the threads
 * of one process and must be initialised before it is posted or waited on.
 */
#include "share/source/semaphore.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "share/source/process_mutex.h"
#include "share/source/tsan_sync.h"

namespace {

// semctl takes this union as its fourth argument, and on Linux the caller has to define it.
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// SEM_UNDO makes the kernel reverse the process's net adjustment when it exits. A wait interrupted
// by a signal starts again.
int SemopOne(int32_t id, short delta) {
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    for (;;) {
        if (semop(id, &op, 1) == 0) return QV_PLAT_OK;
        if (errno != EINTR) return QV_PLAT_SYS_ERROR;
    }
}

}  // namespace

char* EventSemaphoreName(char* buffer, unsigned long size, unsigned long pid) {
    if (buffer && size) std::snprintf(buffer, size, "_%08lx", pid);
    return buffer;
}

int32_t SemCreate(int, int, const char* name) {
    if (!name || !*name) return -1;
    int32_t key = IpcKeyFromName(name);
    if (key == -1) return -1;
    // IPC_EXCL makes creation fail with -1 when the key is already in use, so an existing count is
    // never reset here.
    int id = semget(static_cast<key_t>(key), 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) return -1;
    SemArg arg;
    arg.val = 0;
    if (semctl(id, 0, SETVAL, arg) < 0) {
        semctl(id, 0, IPC_RMID);
        return -1;
    }
    return id;
}

int32_t SemOpen(const char* name) {
    if (!name || !*name) return -1;
    int32_t key = IpcKeyFromName(name);
    if (key == -1) return -1;
    int id = semget(static_cast<key_t>(key), 0, 0666);
    if (id < 0) return -1;
    // sem_otime stays 0 until the first semop, as SETVAL does not touch it. The wait is bounded at
    // 100 pauses of 20 microseconds, after which the id is returned anyway.
    for (int i = 0; i < 100; ++i) {
        struct semid_ds ds;
        std::memset(&ds, 0, sizeof ds);
        SemArg arg;
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) < 0) return -1;
        if (ds.sem_otime != 0) break;
        usleep(20);
    }
    return id;
}

int SemPost(int32_t id) {
    // Announced before the count rises, since a waiter may wake at once.
    qvsync::SemReleasing(id);
    return SemopOne(id, 1);
}

int SemWait(int32_t id) {
    int rc = SemopOne(id, -1);
    if (rc == QV_PLAT_OK) qvsync::SemAcquired(id);
    return rc;
}

// Waits one after another; units taken before a failure are not given back.
int SemWaitAll(const int32_t* ids, int count) {
    if (count < 0 || (count > 0 && !ids)) return QV_PLAT_BAD_ARG;
    for (int i = 0; i < count; ++i)
        if (SemWait(ids[i]) != QV_PLAT_OK) return QV_PLAT_SYS_ERROR;
    return QV_PLAT_OK;
}

int SemReset(int32_t id) {
    SemArg arg;
    arg.val = 0;
    return semctl(id, 0, SETVAL, arg) < 0 ? QV_PLAT_SYS_ERROR : QV_PLAT_OK;
}

int SemRemove(int32_t id) {
    if (id == -1) return QV_PLAT_OK;
    return semctl(id, 0, IPC_RMID) < 0 ? QV_PLAT_SYS_ERROR : QV_PLAT_OK;
}

int SemClose() {
    return QV_PLAT_OK;
}

int SemGetValue(int32_t id) {
    return semctl(id, 0, GETVAL);
}

CSemaphore::CSemaphore() : m_initialised(false) {
    std::memset(&m_sem, 0, sizeof m_sem);
}

CSemaphore::~CSemaphore() = default;

int CSemaphore::Init() {
    if (sem_init(&m_sem, 0, 0) != 0) return QV_PLAT_LOCK_FAILED;
    m_initialised = true;
    return QV_PLAT_OK;
}

int CSemaphore::Destroy() {
    // The owners destroy semaphores they never initialised; that is a success, not a call on garbage.
    if (!m_initialised) return QV_PLAT_OK;
    // On failure the flag stays set, so Destroy can be called again.
    if (sem_destroy(&m_sem) != 0) return errno == EBUSY ? QV_PLAT_EXISTS : QV_PLAT_LOCK_FAILED;
    m_initialised = false;
    return QV_PLAT_OK;
}

int CSemaphore::Post() {
    if (!m_initialised) return QV_PLAT_LOCK_FAILED;
    return sem_post(&m_sem) == 0 ? QV_PLAT_OK : QV_PLAT_LOCK_FAILED;
}

int CSemaphore::Wait() {
    if (!m_initialised) return QV_PLAT_LOCK_FAILED;
    for (;;) {
        if (sem_wait(&m_sem) == 0) return QV_PLAT_OK;
        if (errno != EINTR) return QV_PLAT_LOCK_FAILED;
    }
}
