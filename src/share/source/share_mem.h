/*
 * System V shared-memory segments addressed by name.
 *
 * CShareMem is one segment. CShareMemory builds a guarded data area on a segment named base + "_shm":
 * an 8-byte header {data size, change counter} followed by the data, and a CProcessMutex named base + "_mtx"
 * that every reader and writer holds while touching header or data.
 */
#ifndef QV_SHARE_SHARE_MEM_H
#define QV_SHARE_SHARE_MEM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "share/source/platform_result.h"
#include "share/source/process_mutex.h"

class CShareMem {
public:
    CShareMem();
    virtual ~CShareMem();  // Destroy: removes the segment unless SetId(-1) was called

    // Create the segment exclusively and attach it: 0; 1 already attached or the segment exists;
    // 3 empty name, size 0 or no usable key; 5. mode: the permission bits (read-write for all users, or
    // 0600 for a segment that only its owner may use).
    int Create(const char* name, uint32_t size, int mode = 0666);
    // Attach the existing segment (size is not used): 0; 1 already attached; 3; 5 missing or failed.
    // When nobody else has it attached its content is stale: every byte but the first is cleared.
    int Open(const char* name, uint32_t size = 0);
    int Detach();   // the segment stays in the system, the id is kept
    int Destroy();  // detach and remove the segment from the system
    void SetId(int32_t id);
    int32_t GetId() const { return m_id; }
    void* GetAddress() const { return m_address; }
    // Size of the attached segment as the system reports it; 0 when not attached.
    size_t GetSegmentSize() const { return m_segmentSize; }
    // True when the last Open found the segment orphaned and cleared it.
    bool WasCleared() const { return m_cleared; }
    // True when the last Open failed because the segment exists but this process may not attach it.
    bool WasDenied() const { return m_denied; }
    // The attached segment belongs to this process's user and only that user may read or write it.
    bool IsOwnerOnly() const;
    // The attached segment is no longer the one its name names: it was removed (it lives on only for the
    // processes still attached) or its name now names another segment.
    bool IsRemoved() const;

private:
    int32_t m_id;
    int32_t m_key;
    bool m_denied;
    void* m_address;
    size_t m_segmentSize;
    bool m_cleared;
};

struct ShareMemoryHeader {
    uint32_t size;     // data size in bytes
    uint32_t counter;  // change counter, raised by every write-back
};

class CShareMemory {
public:
    CShareMemory();
    virtual ~CShareMemory();  // Close; the segment member then removes the segment unless Forget was called

    // Open the pair, creating what is missing. publish: write this object's counter into the header,
    // otherwise adopt the header's counter. 0; 3 empty name or size 0; 4 any failure of mutex or segment.
    // ownerOnly: the segment is created for this process's user alone (mode 0600), and an existing one is
    // taken only when it is such a segment of this user (4 otherwise, and nothing is removed).
    int Create(const char* name, uint32_t size, bool publish, bool ownerOnly = false);
    // Open an existing pair only (size is ignored; -1 = any). 0; 3; 4.
    int Open(const char* name, bool publish, int size = -1, bool ownerOnly = false);
    int Close();    // detach (segment stays), remove the mutex's set; 0
    int Destroy();  // remove the segment and the mutex's set; 0
    int Lock();     // 0 or 4
    int Unlock();   // 0 or 4

    uint32_t GetSize() const { return m_size; }
    uint8_t* GetData() const { return m_data; }
    bool IsOpen() const { return m_header && m_data && !m_name.empty(); }
    const std::string& GetName() const { return m_name; }

    // Counter operations touch the header: call them under Lock.
    uint32_t GetSharedCounter() const;
    uint32_t IncrementCounter();
    void ResetCounter();
    uint32_t GetCounter() const { return m_counter; }

    void Forget();  // neither Close nor destruction will remove anything
    // The pair this object holds was removed from the system (segment or mutex): its data is no longer what
    // the name's users share.
    bool IsRemoved() const;

private:
    int _AttachExisting(const char* name, bool publish, bool ownerOnly);
    void _Clear();

    CProcessMutex m_mutex;
    CShareMem m_segment;
    std::string m_name;
    ShareMemoryHeader* m_header;
    uint8_t* m_data;
    uint32_t m_size;
    uint32_t m_counter;
};

// Scoped lock of a CShareMemory.
class ShareMemoryLocker {
public:
    ShareMemoryLocker() : m_memory(nullptr) {}
    ~ShareMemoryLocker();
    int Lock(CShareMemory* memory);  // CShareMemory::Lock's code; remembered only when locked
    uint8_t* GetData() const { return m_memory ? m_memory->GetData() : nullptr; }
    ShareMemoryLocker(const ShareMemoryLocker&) = delete;
    ShareMemoryLocker& operator=(const ShareMemoryLocker&) = delete;

private:
    CShareMemory* m_memory;
};

// Unlocks a CShareMemory that the caller locked; closes it as well when the close-on-exit flag is set.
class ShareMemoryGuard {
public:
    explicit ShareMemoryGuard(CShareMemory* memory) : m_memory(memory), m_closeOnExit(0) {}
    ~ShareMemoryGuard();
    void Dismiss() { m_closeOnExit = 0; }
    void CloseOnExit() { m_closeOnExit = 1; }
    ShareMemoryGuard(const ShareMemoryGuard&) = delete;
    ShareMemoryGuard& operator=(const ShareMemoryGuard&) = delete;

private:
    CShareMemory* m_memory;
    int m_closeOnExit;
};

// A segment paired with a named mutex; Lock gives the segment, created zero-filled on first use.
class CGuardedShareMem {
public:
    CGuardedShareMem(const char* segmentName, const char* mutexName, uint32_t size);
    ~CGuardedShareMem();
    void* Lock();          // null when the mutex cannot be taken (no hold) or the segment is unusable (hold kept)
    void* LockForWrite();  // same as Lock
    void* Map();
    void Unlock();
    void UnlockAndFlush();
    bool Flush() { return true; }
    uint32_t HoldCount() const { return m_holds; }

private:
    std::string m_segmentName;
    CShareMem m_segment;
    std::string m_mutexName;
    CProcessMutex m_mutex;
    uint32_t m_size;
    uint32_t m_holds;
};

#endif
