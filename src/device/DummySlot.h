// One inserted token as this process sees it: its driver, the device mutex that serialises every use of the
// token across processes, its applications with one PKCS#11 slot each, and the default slot that answers for
// the device's other slot ids.
//
// Only the selected application's slot id reaches that application's slot; every other id of the device
// reaches the default slot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "device/qvdev.h"
#include "pkcs11.h"
#include "share/source/ddlist.h"

class CDummySlot;
class CProcessMutex;
class CSlot;
class CTokenBase;

// One entry of the token's application directory.
struct QVApplication {
    static constexpr size_t kNameField = 32;

    QVApplication();
    ~QVApplication();  // deletes the slot
    QVApplication(const QVApplication&) = delete;
    QVApplication& operator=(const QVApplication&) = delete;

    char m_pin[64];             // empty: nothing writes it
    char m_name[kNameField];    // as stored: no terminator when all 32 bytes are used
    uint8_t m_flag;             // the entry's last byte, kept and never acted on
    uint64_t m_index;           // 0 for a free entry, else 1 to 6
    CSlot* m_slot;              // owned; null for a free entry
    QV_DLIST_LINKS(QVApplication);
};

// The application directory (elementary file 0x2FEE of the master file): six entries of 34 bytes, the index
// byte (0 for a free entry), 32 name bytes padded with zeros, and a flag byte.
namespace appdir {
constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kFileId = 0x2FEE;
constexpr uint32_t kEntries = 6;
constexpr uint32_t kEntrySize = 34;
constexpr uint32_t kFileSize = kEntries * kEntrySize;  // 204
constexpr uint16_t kFolderBase = 0x2000;                // an application's folder: 0x2000 + its index
// The master file's listing: 6-byte records, byte 0 0x20 for a folder and byte 1 its number.
constexpr uint32_t kListingSize = 300;
constexpr uint32_t kListingRecord = 6;
constexpr uint8_t kListingFolder = 0x20;
}  // namespace appdir

// The device lock's holder: it locks the device as it is made and releases only a lock it was granted, so a
// failed nested lock never gives away a level an outer holder owns.
//
//     SlotLockHolder hold(device);
//     if (hold.rv() != CKR_OK) return hold.rv();
class SlotLockHolder {
public:
    explicit SlotLockHolder(CDummySlot* device);
    ~SlotLockHolder();
    SlotLockHolder(const SlotLockHolder&) = delete;
    SlotLockHolder& operator=(const SlotLockHolder&) = delete;
    CK_RV rv() const { return m_rv; }

private:
    CDummySlot* m_device;
    CK_RV m_rv;
};

class CDummySlot {
public:
    static constexpr uint64_t kNoApplication = 255;

    CDummySlot(uint32_t number, const char* readerName);
    virtual ~CDummySlot();
    CDummySlot(const CDummySlot&) = delete;
    CDummySlot& operator=(const CDummySlot&) = delete;

    // New number and reader name; forgets applications, selection and flags, makes a new default slot. Keeps
    // the driver, the mutex, the process count, the connected marker and the idle watch.
    void Reinit(uint32_t number, const char* readerName);
    // Device mutex, driver and an open device. The caller holds the environment mutex. 0; 0xA; 0x2; 0x30.
    CK_RV Initialize(const char* szAccessPath, CK_ULONG deviceType);
    // The device mutex's name: the MD5 of the identifier's characters as 32 lower-case hex digits.
    static std::string MutexName(const char* pIdentifier);
    // Takes the device out of use: process count - 1, driver and applications deleted, number 0. The mutex
    // object stays; its set is forgotten (or removed by the last user) once the threads of this process that
    // waited for it have let go of it. A thread of this process that holds the device lock (the removal)
    // gives it up here. 0.
    CK_RV Reset();

    int EnumApplication(QVDev* aDev, bool reread);
    int EnumApplication_with_repair(QVDev* aDev);
    uint64_t SelectApplication(QVDev* aDev, const char* name);
    QVApplication* FindApplication(const char* name);
    CK_RV FindTokenBySlotID(CK_SLOT_ID slotId, CSlot** slot);
    CSlot* GetCurrentSlot();
    // The device lock, recursive for the holding thread; it may first log out a slot left idle too long.
    // 0 with the lock held; without it: CKR_CANT_LOCK; CKR_TOKEN_NOT_PRESENT when the device was reset, also
    // while the caller waited for it; 0x3 or 0xE0 when the slot to log out is missing or not ready.
    CK_RV Lock();
    CK_RV Unlock();  // 0; 0xA when the calling thread does not hold the lock
    int CheckIdleTimeout();
    void TouchIdleTime();
    CK_RV GetOEM_ID(uint8_t* _oemid);
    CK_RV GetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO* info);
    uint32_t MatchName(const char* name);
    int GetAppPin(CSlot* slot, char* out64);
    void SetStoreProcessCount(int32_t count);

    uint64_t GetCurAppIndex() const { return m_curApp; }
    void SetCurAppIndex(uint64_t index) { m_curApp = index; }
    CSlot* GetDefaultSlot() const { return m_defaultSlot; }
    const char* GetReaderName() const { return m_readerName; }
    const char* GetAccessPath() const { return m_accessPath; }
    CTokenBase* GetToken() const { return m_pToken; }
    CProcessMutex* GetMutex() const { return m_mutex; }
    bool IsTokenPresent() const { return m_present == 1; }
    bool IsTokenRecognized() const { return m_recognized == 1; }
    bool IsConnected() const { return m_connected == 1; }
    void SetConnected(uint32_t connected) { m_connected = connected; }
    // Whether the device accepted an SKF device authentication in this process since it arrived.
    bool IsDevAuthenticated() const { return m_devAuthenticated.load() != 0; }
    void SetDevAuthenticated(bool accepted) { m_devAuthenticated.store(accepted ? 1 : 0); }
    void SetProcessCount(int32_t count) { m_processCount = count; }
    int32_t GetProcessCount() const { return m_processCount; }
    uint32_t GetDeviceNumber() const { return m_number; }
    uint32_t GetDeviceType() const { return m_type; }
    // Whether the object holds an open driver for that device number and access path.
    bool IsSetUpFor(uint32_t number, const char* accessPath) const;
    DList<QVApplication>& GetApplications() { return m_apps; }

protected:
    void _SetReaderName(const char* name);
    // No applications, none selected, flags 0.
    void _ForgetApplications();
    // Reads the application directory into the list (readLength 0: the size the selection reported), first
    // deleting the folders of the listing that no entry names when a listing is given; the number of
    // applications given a slot, 0 when a folder could not be deleted.
    int _ReadDirectory(QVDev* aDev, bool mfSelected, uint32_t readLength, const uint8_t* listing,
                       uint32_t listingLen);
    // The watched slot's auto-logout time-out in milliseconds, 0 when off.
    CK_ULONG _IdleTimeoutMs(CSlot* slot);
    // Logs the watched slot out and brings every session of it to the public state of its own kind.
    void _IdleLogout(CSlot* slot);
    // The device mutex for the calling thread, counted so that a reset waits for every thread of this
    // process that is waiting for it. 0 with it held; 0xA; 0xE0 without it when the device was reset (with
    // requireLive, also a reset before the call).
    CK_RV _Acquire(bool requireLive);
    CK_RV _Release();
    bool _HoldsLock() const;

    // Gives back one level that _Acquire took, on every way out of a scope; null: nothing was taken.
    class HeldLevel {
    public:
        explicit HeldLevel(CDummySlot* device) : m_device(device) {}
        ~HeldLevel();
        HeldLevel(const HeldLevel&) = delete;
        HeldLevel& operator=(const HeldLevel&) = delete;

    private:
        CDummySlot* m_device;
    };

    uint64_t m_curApp;
    DList<QVApplication> m_apps;
    uint32_t m_number;
    uint32_t m_type;
    char m_readerName[64];
    char m_accessPath[qvdev::kAccessPathField];
    CProcessMutex* m_mutex;
    CK_SLOT_INFO m_slotInfo;
    int32_t m_processCount;
    uint64_t m_recognized;
    uint64_t m_present;
    CTokenBase* m_pToken;
    uint32_t m_connected;
    std::atomic<uint8_t> m_devAuthenticated;
    CSlot* m_defaultSlot;
    uint8_t m_idle;
    time_t m_idleStamp;

    // Who holds the device mutex in this process, and how deep; written only by the holder.
    std::atomic<uint32_t> m_lockOwner;
    uint32_t m_lockDepth;
    // Guards the two below and the device mutex's set id: threads of this process waiting for the device
    // mutex, and the number of resets, by which a waiter sees that the device was reset while it waited.
    std::mutex m_gate;
    std::condition_variable m_gateFree;
    uint32_t m_gateUsers;
    uint64_t m_resets;
};
