/*
 * Implements a recursive lock between processes on a System V semaphore set whose single value is
 * 0 when free and 1 when held, and counters changed under such a lock. A name is hashed to a key,
 * Create or Open turns the key into a set id, and Lock and Unlock then work on that id. Owner and
 * depth live in the object, not in the kernel, so recursion works only through the same object.
 */
#include "share/source/process_mutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "share/source/tsan_sync.h"

namespace {

// Callers must define this union for semctl.
union SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

const CCRC32& Crc32Table() {
    static const CCRC32 table;
    return table;
}

// semop that survives signals: an interrupted wait is not a failure and must not look like one.
int SemopRetry(int id, struct sembuf* ops, size_t count) {
    for (;;) {
        if (semop(id, ops, count) == 0) return 0;
        // Other errors go back to the caller, such as EAGAIN from a no-wait attempt or EIDRM when
        // the set was removed during the wait.
        if (errno != EINTR) return -1;
    }
}

}  // namespace

// Each index is reflected, run through eight steps of the unreflected polynomial and reflected
// back, which gives the table for the right-shifting loop in Compute. Entry 1 becomes 0x77073096.
CCRC32::CCRC32() {
    const uint32_t poly = 0x04C11DB7u;
    for (unsigned i = 0; i < 256; ++i) {
        uint32_t crc = Reflect(i, 8) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ poly : (crc << 1);
        m_table[i] = Reflect(crc, 32);
    }
}

CCRC32::~CCRC32() = default;

// Bit i moves to bit n - 1 - i, so Reflect(1, 8) is 0x80. n must not exceed 32.
uint32_t CCRC32::Reflect(uint32_t value, int n) {
    uint32_t out = 0;
    for (int i = 0; i < n; ++i) {
        if (value & 1u) out |= 1u << (n - 1 - i);
        value >>= 1;
    }
    return out;
}

uint32_t CCRC32::Compute(const uint8_t* data, size_t len) const {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) crc = (crc >> 8) ^ m_table[(crc ^ data[i]) & 0xFF];
    return ~crc;
}

uint32_t Crc32OfName(const char* name) {
    if (!name) return 0;
    return Crc32Table().Compute(reinterpret_cast<const uint8_t*>(name), std::strlen(name));
}

int32_t IpcKeyFromName(const char* name) {
    uint32_t crc = Crc32OfName(name);
    if (crc == 0) return -1;
    // A CRC of 0xFFFFFFFF also becomes -1 here, so callers reject such a name as well.
    return static_cast<int32_t>(crc);
}

uint32_t CurrentThreadTag() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

CProcessMutex::CProcessMutex() : m_id(-1), m_owner(0), m_depth(0), m_created(0) {}

CProcessMutex::~CProcessMutex() {
    m_id = -1;
}

int CProcessMutex::Create(const char* name) {
    int32_t key = IpcKeyFromName(name);
    if (key == -1) return QV_PLAT_BAD_ARG;
    // IPC_EXCL makes creation fail when the set exists, so a set already in use is not reset to 0
    // below.
    int id = semget(static_cast<key_t>(key), 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) return errno == EEXIST ? QV_PLAT_EXISTS : QV_PLAT_SYS_ERROR;
    unsigned short zero[1] = {0};
    SemArg arg;
    arg.array = zero;
    if (semctl(id, 0, SETALL, arg) < 0) {
        // A set we cannot initialise is of no use to anybody; do not leave it behind.
        semctl(id, 0, IPC_RMID);
        return QV_PLAT_SYS_ERROR;
    }
    m_id = id;
    m_owner.store(0);
    m_depth = 0;
    m_created = 1;
    return QV_PLAT_OK;
}

int CProcessMutex::Open(const char* name) {
    if (m_id != -1) return QV_PLAT_OK;
    int32_t key = IpcKeyFromName(name);
    if (key == -1) return QV_PLAT_BAD_ARG;
    // Without IPC_CREAT this only looks the set up, and a size of 0 accepts whatever size it has.
    // Every failure, including denied access, is reported as not found.
    int id = semget(static_cast<key_t>(key), 0, 0666);
    if (id < 0) return QV_PLAT_NOT_FOUND;
    // Give a creator that is still between semget and its first lock a moment to finish; a set that
    // nobody ever locked is usable as it is (value 0), so this only waits, it never fails for that.
    for (int i = 0; i < 100; ++i) {
        struct semid_ds ds;
        std::memset(&ds, 0, sizeof ds);
        SemArg arg;
        arg.buf = &ds;
        if (semctl(id, 0, IPC_STAT, arg) < 0) return QV_PLAT_SYS_ERROR;
        // sem_otime stays 0 until the first semop on the set. The loop sleeps at most 100 times 50
        // microseconds, nominally 5 ms, and then goes on regardless.
        if (ds.sem_otime != 0) break;
        usleep(50);
    }
    m_id = id;
    m_owner.store(0);
    m_depth = 0;
    return QV_PLAT_OK;
}

int CProcessMutex::_Acquire(bool wait) {
    if (m_id == -1) return QV_PLAT_LOCK_FAILED;
    uint32_t self = CurrentThreadTag();
    // A thread stores only its own tag, so a match means that the caller already holds the lock
    // and may change m_depth.
    if (m_owner.load(std::memory_order_relaxed) == self) {
        ++m_depth;
        return QV_PLAT_OK;
    }
    // The kernel applies both operations as one step: wait for 0, then add 1. In two calls, two
    // waiters could both see 0 and both enter. Only the first operation can block, so only it
    // needs IPC_NOWAIT.
    struct sembuf ops[2];
    ops[0].sem_num = 0;
    ops[0].sem_op = 0;
    ops[0].sem_flg = wait ? 0 : IPC_NOWAIT;
    ops[1].sem_num = 0;
    ops[1].sem_op = 1;
    ops[1].sem_flg = SEM_UNDO;
    if (SemopRetry(m_id, ops, 2) != 0) return QV_PLAT_SYS_ERROR;
    qvsync::SemAcquired(m_id);
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return QV_PLAT_OK;
}

int CProcessMutex::Lock() {
    return _Acquire(true);
}

int CProcessMutex::TryLock() {
    return _Acquire(false);
}

int CProcessMutex::Unlock() {
    if (m_id == -1) return QV_PLAT_LOCK_FAILED;
    if (m_owner.load(std::memory_order_relaxed) != CurrentThreadTag() || m_depth == 0) return QV_PLAT_OK;
    if (--m_depth > 0) return QV_PLAT_OK;
    // Cleared before the release, because afterwards the next holder may have stored its own tag
    // here, and a late clear would wipe it.
    m_owner.store(0, std::memory_order_relaxed);
    // Nothing of this object is read once the set is released: the next holder may close it at once.
    const int id = m_id;
    int value = semctl(id, 0, GETVAL);
    if (value < 0) return QV_PLAT_SYS_ERROR;
    // Subtracting 1 from a value of 0 would block, so a set that is already free is left alone.
    if (value == 0) return QV_PLAT_OK;
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = -1;
    // Cancels the undo entry recorded by the acquiring operation; without it the kernel would
    // subtract 1 once more when the process exits.
    op.sem_flg = SEM_UNDO;
    qvsync::SemReleasing(id);
    if (SemopRetry(id, &op, 1) != 0) return QV_PLAT_SYS_ERROR;
    usleep(50);
    return QV_PLAT_OK;
}

// Needs no lock held. Threads waiting in semop wake with an error, so their Lock returns
// QV_PLAT_SYS_ERROR. If the removal fails, the object keeps its id and state.
int CProcessMutex::_Remove() {
    if (m_id == -1) return QV_PLAT_OK;
    if (semctl(m_id, 0, IPC_RMID) < 0) return QV_PLAT_SYS_ERROR;
    m_id = -1;
    m_owner.store(0);
    m_depth = 0;
    m_created = 0;
    return QV_PLAT_OK;
}

int CProcessMutex::Close() {
    return _Remove();
}

int CProcessMutex::Destroy() {
    return _Remove();
}

// Taking over another id leaves owner and depth as they are; only -1 resets them.
void CProcessMutex::SetId(int32_t id) {
    m_id = id;
    if (id == -1) {
        m_owner.store(0);
        m_depth = 0;
    }
}

int CProcessMutex::RemoveByName(const char* name) {
    int32_t key = IpcKeyFromName(name);
    if (key == -1) return QV_PLAT_BAD_ARG;
    int id = semget(static_cast<key_t>(key), 0, 0666);
    if (id < 0) return QV_PLAT_NOT_FOUND;
    semctl(id, 0, IPC_RMID);
    return QV_PLAT_OK;
}

namespace {

bool NamedCounterAdd(const char* name, int32_t* counter, int32_t delta) {
    if (!counter) return false;
    CProcessMutex mutex;
    // An existing set is preferred and one is created only if opening fails. If neither works, the
    // counter stays untouched.
    if (mutex.Open(name) != QV_PLAT_OK && mutex.Create(name) != QV_PLAT_OK) return false;
    bool ok = false;
    if (mutex.Lock() == QV_PLAT_OK) {
        *counter += delta;
        ok = mutex.Unlock() == QV_PLAT_OK;
        // Only a decrement that lands on 0, such as 1 to 0, removes the set; an increment from -1
        // to 0 keeps it.
        if (ok && delta < 0 && *counter == 0) mutex.Destroy();
    }
    mutex.SetId(-1);
    return ok;
}

}  // namespace

bool NamedCounterIncrement(const char* name, int32_t* counter) {
    return NamedCounterAdd(name, counter, 1);
}

bool NamedCounterDecrement(const char* name, int32_t* counter) {
    return NamedCounterAdd(name, counter, -1);
}
