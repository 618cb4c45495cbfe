/*
 * Names, System V keys and the recursive inter-process mutex.
 *
 * Every System V object that processes share (semaphore sets, shared-memory segments) is addressed by a text
 * name; the key is the CRC-32 of the name. CProcessMutex is the lock that serialises all cross-process work:
 * a semaphore set of one member, taken with SEM_UNDO so that the kernel releases it when its holder dies.
 */
#ifndef QV_SHARE_PROCESS_MUTEX_H
#define QV_SHARE_PROCESS_MUTEX_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "share/source/platform_result.h"

// Reflected CRC-32 of polynomial 0x04C11DB7 (the checksum of zlib and PNG).
class CCRC32 {
public:
    CCRC32();
    virtual ~CCRC32();

    // Reverses the low n bits of value.
    static uint32_t Reflect(uint32_t value, int n);
    // CRC-32 of the bytes: initial 0xFFFFFFFF, final complement; empty input gives 0.
    uint32_t Compute(const uint8_t* data, size_t len) const;
    uint32_t TableEntry(unsigned i) const { return m_table[i & 0xFF]; }

private:
    uint32_t m_table[256];
};

// CRC-32 of a string's bytes (no terminating zero).
uint32_t Crc32OfName(const char* name);

// System V key of a name: its CRC-32 as a signed 32-bit key; -1 when the CRC is 0 (the empty name, a null
// name, or a name that happens to hash to 0), because key 0 is the system's private key.
int32_t IpcKeyFromName(const char* name);

// The calling thread's identifier as the locks record it (the kernel thread id: unique across processes,
// never 0, and different in a forked child).
uint32_t CurrentThreadTag();

// Recursive inter-process mutex. Keep one object per name in a process: two objects of one name in one
// thread would wait on each other.
class CProcessMutex {
public:
    CProcessMutex();
    virtual ~CProcessMutex();  // forgets the set, never removes it

    int Create(const char* name);  // 0, 1 exists (object stays closed), 3 no usable key, 5
    int Open(const char* name);    // 0 (also when already open), 2 no such set, 3, 5
    int Lock();                    // 0, 4 not open, 5
    int TryLock();                 // as Lock but never waits: 5 when someone else holds it
    int Unlock();                  // 0 (also when the caller is not the owner), 4 not open, 5
    int Close();                   // remove the set from the system: 0, 5 (the id is then kept)
    int Destroy();                 // same as Close
    void SetId(int32_t id);        // -1 forgets the set so that nothing later removes it
    int32_t GetId() const { return m_id; }
    bool IsCreator() const { return m_created != 0; }
    static int RemoveByName(const char* name);  // 3 no usable key, 2 none, else 0

private:
    int _Remove();
    int _Acquire(bool wait);

    int32_t m_id;
    std::atomic<uint32_t> m_owner;
    uint32_t m_depth;
    uint8_t m_created;
};

// Scope guard: the caller locks the mutex, the guard unlocks it on every return path.
class ProcessMutexHolder {
public:
    explicit ProcessMutexHolder(CProcessMutex* mutex) : m_mutex(mutex) {}
    ~ProcessMutexHolder() {
        if (m_mutex) m_mutex->Unlock();
    }
    ProcessMutexHolder(const ProcessMutexHolder&) = delete;
    ProcessMutexHolder& operator=(const ProcessMutexHolder&) = delete;

private:
    CProcessMutex* m_mutex;
};

// Add or subtract 1 from *counter under the named mutex (opened or created for the call). The decrement
// removes the mutex's set when the counter reaches 0.
bool NamedCounterIncrement(const char* name, int32_t* counter);
bool NamedCounterDecrement(const char* name, int32_t* counter);

#endif
