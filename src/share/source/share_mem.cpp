/*
 * Creates, attaches and removes System V shared-memory segments found through keys made from
 * names. CShareMem holds one segment id and its mapping; CShareMemory puts a size-and-counter
 * header over such a segment and validates it under a named mutex, which the locker and guard
 * classes release at scope exit. CGuardedShareMem attaches a raw segment on demand inside Lock. A
 * segment id other than -1 is removed on destruction, so code that must leave a segment in place
 * sets the id to -1 first.
 */
#include "share/source/share_mem.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void* const kAttachFailed = reinterpret_cast<void*>(-1);

// Attach at an address of the system's choice. Some environments (user-mode emulators of another
// architecture) cannot always find a slot aligned to the segment boundary by themselves and report
// ENOMEM; then look for room ourselves and attach at an aligned address inside it.
void* AttachSegment(int id) {
    void* address = shmat(id, nullptr, 0);
    if (address != kAttachFailed || errno != ENOMEM) return address;
    struct shmid_ds ds;
    std::memset(&ds, 0, sizeof ds);
    if (shmctl(id, IPC_STAT, &ds) < 0) return kAttachFailed;
    const uintptr_t align = static_cast<uintptr_t>(SHMLBA) > 0x40000u ? static_cast<uintptr_t>(SHMLBA) : 0x40000u;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Whole pages plus one alignment unit, so that an aligned start with enough room behind it
    // exists wherever the mapping lands. A 5000-byte segment with 4096-byte pages and align
    // 0x40000 needs 8192 + 262144 = 270336 bytes.
    const size_t span = (ds.shm_segsz + page - 1) / page * page + align;
    for (int attempt = 0; attempt < 4; ++attempt) {
        void* room = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (room == MAP_FAILED) break;
        // Rounds up to a multiple of align, a power of two: with 0x40000, 0x12000 becomes 0x40000.
        uintptr_t aligned = (reinterpret_cast<uintptr_t>(room) + align - 1) & ~(align - 1);
        // shmat does not attach over an existing mapping, so the room is given back first. Another
        // thread may take the range in between, hence the repeated attempts.
        munmap(room, span);
        address = shmat(id, reinterpret_cast<void*>(aligned), 0);
        if (address != kAttachFailed) return address;
    }
    errno = ENOMEM;
    return kAttachFailed;
}

const char kMutexSuffix[] = "_mtx";
const char kSegmentSuffix[] = "_shm";

}  // namespace

CShareMem::CShareMem() : m_id(-1), m_key(-1), m_denied(false), m_address(nullptr), m_segmentSize(0), m_cleared(false) {}

CShareMem::~CShareMem() {
    Destroy();
}

int CShareMem::Create(const char* name, uint32_t size, int mode) {
    if (m_address) return QV_PLAT_EXISTS;
    if (!name || !*name || size == 0) return QV_PLAT_BAD_ARG;
    int32_t key = IpcKeyFromName(name);
    if (key == -1) return QV_PLAT_BAD_ARG;
    // IPC_EXCL makes an existing segment fail here, so the error paths below remove only a segment
    // that this call made.
    int id = shmget(static_cast<key_t>(key), size, IPC_CREAT | IPC_EXCL | (mode & 0777));
    if (id < 0) return errno == EEXIST ? QV_PLAT_EXISTS : QV_PLAT_SYS_ERROR;
    void* address = AttachSegment(id);
    if (address == kAttachFailed) {
        shmctl(id, IPC_RMID, nullptr);
        m_id = -1;
        return QV_PLAT_SYS_ERROR;
    }
    struct shmid_ds ds;
    std::memset(&ds, 0, sizeof ds);
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        shmdt(address);
        shmctl(id, IPC_RMID, nullptr);
        m_id = -1;
        return QV_PLAT_SYS_ERROR;
    }
    // A count of 1 is this attachment alone. Another process may have opened the segment since
    // shmget, and its data must not be wiped.
    if (ds.shm_nattch == 1) std::memset(address, 0, ds.shm_segsz);
    m_id = id;
    m_key = key;
    m_address = address;
    m_segmentSize = ds.shm_segsz;
    m_cleared = false;
    return QV_PLAT_OK;
}

int CShareMem::Open(const char* name, uint32_t /*size*/) {
    if (m_address) return QV_PLAT_EXISTS;
    if (!name || !*name) return QV_PLAT_BAD_ARG;
    int32_t key = IpcKeyFromName(name);
    if (key == -1) return QV_PLAT_BAD_ARG;
    // Size 0 accepts a segment of whatever size. Asking for 0666 makes one that this user may not
    // both read and write fail with EACCES, which m_denied keeps apart from a missing segment.
    int id = shmget(static_cast<key_t>(key), 0, 0666);
    m_denied = id < 0 && errno == EACCES;
    if (id < 0) return QV_PLAT_SYS_ERROR;
    void* address = AttachSegment(id);
    if (address == kAttachFailed) {
        m_id = -1;
        return QV_PLAT_SYS_ERROR;
    }
    struct shmid_ds ds;
    std::memset(&ds, 0, sizeof ds);
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        shmdt(address);
        m_id = -1;
        return QV_PLAT_SYS_ERROR;
    }
    // Nobody else is attached: whatever the segment holds was left by processes that are gone.
    m_cleared = false;
    if (ds.shm_nattch == 1 && ds.shm_segsz > 1) {
        // Byte 0 survives: of a 1008-byte segment, bytes 1 to 1007 are zeroed. A header at the
        // start is left damaged, so CShareMemory rewrites it when WasCleared is true.
        std::memset(static_cast<uint8_t*>(address) + 1, 0, ds.shm_segsz - 1);
        m_cleared = true;
    }
    m_id = id;
    m_key = key;
    m_address = address;
    m_segmentSize = ds.shm_segsz;
    return QV_PLAT_OK;
}

bool CShareMem::IsOwnerOnly() const {
    if (!m_address) return false;
    struct shmid_ds ds;
    std::memset(&ds, 0, sizeof ds);
    if (shmctl(m_id, IPC_STAT, &ds) < 0) return false;
    // IPC_SET can change the owner but not the creator, so both are compared. The mode must be
    // exactly 0600: 0640 and 0400 give false.
    const uid_t me = geteuid();
    return ds.shm_perm.uid == me && ds.shm_perm.cuid == me && (ds.shm_perm.mode & 0777) == 0600;
}

bool CShareMem::IsRemoved() const {
    if (!m_address) return false;
    struct shmid_ds ds;
    std::memset(&ds, 0, sizeof ds);
    // A failed query counts as removed. SHM_DEST marks a segment whose removal waits for the last
    // detach, and the final lookup tells whether the key now leads to nothing (-1) or to another
    // id.
    if (shmctl(m_id, IPC_STAT, &ds) < 0) return true;
    if (ds.shm_perm.mode & SHM_DEST) return true;
    return shmget(static_cast<key_t>(m_key), 0, 0) != m_id;
}

int CShareMem::Detach() {
    if (m_address) {
        if (shmdt(m_address) < 0) return QV_PLAT_SYS_ERROR;
        m_address = nullptr;
        m_segmentSize = 0;
    }
    return QV_PLAT_OK;
}

// Works after an earlier Detach too, because that keeps m_id. Other processes still attached keep
// their mapping after IPC_RMID, and the memory goes with the last of them.
int CShareMem::Destroy() {
    if (Detach() != QV_PLAT_OK) return QV_PLAT_SYS_ERROR;
    if (m_id != -1) {
        if (shmctl(m_id, IPC_RMID, nullptr) < 0) return QV_PLAT_SYS_ERROR;
        m_id = -1;
    }
    return QV_PLAT_OK;
}

void CShareMem::SetId(int32_t id) {
    m_id = id;
}

CShareMemory::CShareMemory() : m_header(nullptr), m_data(nullptr), m_size(0), m_counter(0) {}

CShareMemory::~CShareMemory() {
    Close();
}

// m_header and m_data point into the mapping; left set after a detach, they would keep IsOpen true
// over unmapped memory.
void CShareMemory::_Clear() {
    m_header = nullptr;
    m_data = nullptr;
    m_size = 0;
    m_counter = 0;
    m_name.clear();
}

// Takes over an attached segment: checks its header against the segment's real size before trusting it.
int CShareMemory::_AttachExisting(const char* name, bool publish, bool ownerOnly) {
    size_t segmentSize = m_segment.GetSegmentSize();
    if (segmentSize < sizeof(ShareMemoryHeader)) {
        m_segment.Detach();
        return QV_PLAT_LOCK_FAILED;
    }
    // A segment that others may read or write (or that another user made) must not carry what is meant
    // for this user alone; it is left, with its mutex, to whoever made it.
    if (ownerOnly && !m_segment.IsOwnerOnly()) {
        m_segment.Detach();
        m_segment.SetId(-1);
        m_mutex.SetId(-1);
        return QV_PLAT_LOCK_FAILED;
    }
    if (m_mutex.Lock() != QV_PLAT_OK) {
        m_segment.Detach();
        return QV_PLAT_LOCK_FAILED;
    }
    ProcessMutexHolder hold(&m_mutex);
    auto* header = static_cast<ShareMemoryHeader*>(m_segment.GetAddress());
    uint64_t room = segmentSize - sizeof(ShareMemoryHeader);
    // An orphaned segment was cleared on attach (its old header with it); a header whose size does not fit
    // the segment was not written by us. Either way the segment's own size is the truth.
    if (m_segment.WasCleared() || uint64_t(header->size) > room) {
        // After a clear the old size can be wrong and still fit: on a little-endian machine 1000
        // (0x3E8) keeps only its first byte and reads 232 (0xE8). In a 1008-byte segment room is
        // 1000, which restores the value.
        header->size = room > UINT32_MAX ? UINT32_MAX : uint32_t(room);
        header->counter = 0;
    }
    m_header = header;
    m_data = reinterpret_cast<uint8_t*>(header) + sizeof(ShareMemoryHeader);
    m_size = header->size;
    m_name = name;
    // Publishing overwrites the shared counter with this object's own. Otherwise the object starts
    // level with the header, and a later difference between GetSharedCounter and GetCounter shows
    // a change by someone else.
    if (publish)
        header->counter = m_counter;
    else
        m_counter = header->counter;
    return QV_PLAT_OK;
}

int CShareMemory::Create(const char* name, uint32_t size, bool publish, bool ownerOnly) {
    if (!name || !*name || size == 0) return QV_PLAT_BAD_ARG;
    // Keeps size plus the 8-byte header within 32 bits: the largest size accepted is 4294967287.
    if (size > UINT32_MAX - sizeof(ShareMemoryHeader)) return QV_PLAT_BAD_ARG;
    if (IsOpen()) return QV_PLAT_OK;
    std::string mutexName = std::string(name) + kMutexSuffix;
    std::string segmentName = std::string(name) + kSegmentSuffix;
    // The second Open covers another process creating the mutex between the first Open and Create.
    if (m_mutex.Open(mutexName.c_str()) != QV_PLAT_OK && m_mutex.Create(mutexName.c_str()) != QV_PLAT_OK &&
        m_mutex.Open(mutexName.c_str()) != QV_PLAT_OK)
        return QV_PLAT_LOCK_FAILED;
    // An existing segment keeps its own data size, so GetSize may differ from the size asked for.
    if (m_segment.Open(segmentName.c_str()) == QV_PLAT_OK) return _AttachExisting(name, publish, ownerOnly);
    int rc = m_segment.Create(segmentName.c_str(), size + uint32_t(sizeof(ShareMemoryHeader)),
                              ownerOnly ? 0600 : 0666);
    if (rc == QV_PLAT_EXISTS && m_segment.Open(segmentName.c_str()) == QV_PLAT_OK)
        return _AttachExisting(name, publish, ownerOnly);  // another process created it meanwhile
    if (rc != QV_PLAT_OK) {
        if (m_segment.WasDenied()) m_mutex.SetId(-1);  // another user's pair: leave its mutex alone
        return QV_PLAT_LOCK_FAILED;
    }
    if (m_mutex.Lock() != QV_PLAT_OK) {
        m_segment.Destroy();
        return QV_PLAT_LOCK_FAILED;
    }
    ProcessMutexHolder hold(&m_mutex);
    auto* header = static_cast<ShareMemoryHeader*>(m_segment.GetAddress());
    header->size = size;
    header->counter = m_counter;
    m_header = header;
    m_data = reinterpret_cast<uint8_t*>(header) + sizeof(ShareMemoryHeader);
    m_size = header->size;
    m_name = name;
    return QV_PLAT_OK;
}

int CShareMemory::Open(const char* name, bool publish, int /*size*/, bool ownerOnly) {
    if (!name || !*name) return QV_PLAT_BAD_ARG;
    if (IsOpen()) return QV_PLAT_OK;
    std::string mutexName = std::string(name) + kMutexSuffix;
    std::string segmentName = std::string(name) + kSegmentSuffix;
    if (m_mutex.Open(mutexName.c_str()) != QV_PLAT_OK) return QV_PLAT_LOCK_FAILED;
    if (m_segment.Open(segmentName.c_str()) != QV_PLAT_OK) {
        // A mutex without its segment is a broken pair: remove it so that a later Create starts clean. A
        // segment this process may not attach is another user's: its pair stays.
        if (m_segment.WasDenied())
            m_mutex.SetId(-1);
        else
            m_mutex.Destroy();
        return QV_PLAT_LOCK_FAILED;
    }
    return _AttachExisting(name, publish, ownerOnly);
}

int CShareMemory::Close() {
    m_segment.Detach();
    _Clear();
    // Removing the mutex reaches other processes too: those still attached learn of it through
    // IsRemoved, whose GETVAL then fails.
    m_mutex.Destroy();
    return QV_PLAT_OK;
}

int CShareMemory::Destroy() {
    m_segment.Destroy();
    _Clear();
    m_mutex.Close();
    return QV_PLAT_OK;
}

int CShareMemory::Lock() {
    return m_mutex.Lock() == QV_PLAT_OK ? QV_PLAT_OK : QV_PLAT_LOCK_FAILED;
}

int CShareMemory::Unlock() {
    return m_mutex.Unlock() == QV_PLAT_OK ? QV_PLAT_OK : QV_PLAT_LOCK_FAILED;
}

uint32_t CShareMemory::GetSharedCounter() const {
    return m_header ? m_header->counter : 0;
}

uint32_t CShareMemory::IncrementCounter() {
    if (!m_header) return 0;
    // Counts on from the shared value, not from this object's: with 7 in the header and 5 here,
    // both become 8. After UINT32_MAX it wraps to 0.
    m_counter = ++m_header->counter;
    return m_counter;
}

void CShareMemory::ResetCounter() {
    if (m_header) m_header->counter = 0;
    m_counter = 0;
}

void CShareMemory::Forget() {
    m_mutex.SetId(-1);
    m_segment.SetId(-1);
}

bool CShareMemory::IsRemoved() const {
    if (!IsOpen()) return false;
    if (m_segment.IsRemoved()) return true;
    // GETVAL serves only as a probe: it fails once the semaphore set is gone, and the value itself
    // is ignored.
    const int32_t semId = m_mutex.GetId();
    return semId < 0 || semctl(semId, 0, GETVAL) < 0;
}

ShareMemoryLocker::~ShareMemoryLocker() {
    if (m_memory) m_memory->Unlock();
}

int ShareMemoryLocker::Lock(CShareMemory* memory) {
    // The old lock is released first, even when the new pointer is null or its lock then fails.
    if (m_memory) {
        m_memory->Unlock();
        m_memory = nullptr;
    }
    if (!memory) return QV_PLAT_BAD_ARG;
    int rc = memory->Lock();
    if (rc == QV_PLAT_OK) m_memory = memory;
    return rc;
}

ShareMemoryGuard::~ShareMemoryGuard() {
    if (!m_memory) return;
    // Unlock has to precede Close, which removes the mutex.
    m_memory->Unlock();
    if (m_closeOnExit) {
        m_memory->Close();
        m_memory = nullptr;
    }
}

CGuardedShareMem::CGuardedShareMem(const char* segmentName, const char* mutexName, uint32_t size)
    : m_segmentName(segmentName ? segmentName : ""),
      m_mutexName(mutexName ? mutexName : ""),
      m_size(size),
      m_holds(0) {}

CGuardedShareMem::~CGuardedShareMem() {
    // Each successful mutex lock added one hold, so each is undone here. The destructor of
    // m_segment then removes the segment itself.
    if (m_holds) {
        Flush();
        while (m_holds) {
            --m_holds;
            m_mutex.Unlock();
        }
    }
}

void* CGuardedShareMem::Lock() {
    if (m_mutex.Open(m_mutexName.c_str()) != QV_PLAT_OK && m_mutex.Create(m_mutexName.c_str()) != QV_PLAT_OK &&
        m_mutex.Open(m_mutexName.c_str()) != QV_PLAT_OK)
        return nullptr;
    if (m_mutex.Lock() != QV_PLAT_OK) return nullptr;
    ++m_holds;
    return Map();
}

void* CGuardedShareMem::LockForWrite() {
    return Lock();
}

void* CGuardedShareMem::Map() {
    // QV_PLAT_EXISTS means already attached, so repeated calls return the same address. Map takes
    // no mutex; Lock calls it with the mutex held, which keeps two processes from creating and
    // zeroing the segment at once.
    int rc = m_segment.Open(m_segmentName.c_str());
    if (rc == QV_PLAT_OK || rc == QV_PLAT_EXISTS) return m_segment.GetAddress();
    if (m_segment.Create(m_segmentName.c_str(), m_size) != QV_PLAT_OK) return nullptr;
    void* address = m_segment.GetAddress();
    if (!address) return nullptr;
    std::memset(address, 0, m_segment.GetSegmentSize());
    return address;
}

void CGuardedShareMem::Unlock() {
    if (!m_holds) return;
    --m_holds;
    m_mutex.Unlock();
}

void CGuardedShareMem::UnlockAndFlush() {
    if (!m_holds) return;
    Flush();
    --m_holds;
    m_mutex.Unlock();
}
