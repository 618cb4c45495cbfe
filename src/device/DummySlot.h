// One inserted token as this process sees it: its driver, the device mutex that serialises every use of the
// token across processes, its applications with one PKCS#11 slot each, and the default slot that answers for
// the device's other slot ids.
//
// Only the selected application's slot id reaches that application's slot; every other id of the device
// reaches the default slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "device/qvdev.h"
#include "pkcs11.h"
#include "share/source/ddlist.h"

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
    // Takes the device out of use: process count - 1, mutex forgotten (or removed by the last user), driver
    // and applications deleted, number 0. 0.
    CK_RV Reset();

    int EnumApplication(QVDev* aDev, bool reread);
    int EnumApplication_with_repair(QVDev* aDev);
    uint64_t SelectApplication(QVDev* aDev, const char* name);
    QVApplication* FindApplication(const char* name);
    CK_RV FindTokenBySlotID(CK_SLOT_ID slotId, CSlot** slot);
    CSlot* GetCurrentSlot();
    CK_RV Lock();
    CK_RV Unlock();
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
    DList<QVApplication>& GetApplications() { return m_apps; }

protected:
    void _SetReaderName(const char* name);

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
};
